#pragma once

#include <QString>

namespace obrisk::test {

// Points HOME and the XDG folders at a fresh temporary folder for this
// process, so no test touches the real user's settings, keyring or trash.
// Call before the Q*Application is created.
void isolateUserFolders();

// The temporary home folder isolateUserFolders() made.
QString testHome();

}  // namespace obrisk::test
