#pragma once

// What the screens say about this computer: the name it pairs under unless
// the user types another, and the folders offered as one-tap shares.

#include <QCoroTask>

#include <string>
#include <vector>

namespace obrisk {

// The computer's name (macOS: the computer name; Linux: the pretty host
// name of /etc/machine-info), else the host name. Never fails.
QCoro::Task<std::string> defaultDeviceName();

// HOME when set, then the removable volumes (_subfolders).
std::vector<std::string> suggestedRoots();

// The folders that removable drives are mounted in: /Volumes (macOS), or
// /media/$USER and /run/media/$USER (Linux; none when the user is unknown).
std::vector<std::string> volumeFolders();

}  // namespace obrisk
