#pragma once

namespace obrisk {

// Installs the program's texts in the user's language (the system locale's
// translation, where one ships), else the English one, which gives counts
// their English plural forms. Qt's own texts follow the same locale where
// its translations are installed. Call once, after the application object.
void installTranslations();

}  // namespace obrisk
