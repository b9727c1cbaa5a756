#pragma once

// The dashboard's web engine needs a word before the application object
// exists; the engine itself (none of its libraries) is loaded only when the
// dashboard first opens.

namespace obrisk::ui {

// Call before creating the QGuiApplication (or QApplication).
void prepareWebEngine();

}  // namespace obrisk::ui
