#pragma once

// The dashboard's web engine composites into the window through an OpenGL
// context shared with it. That context is made here, when the first window
// is built, rather than by the application object at start: a program that
// stays hidden never sets up OpenGL. The engine itself (none of its
// libraries) is loaded only when the dashboard first opens; by then it knows
// whether to expose the page to assistive technology.

namespace obrisk::ui {

// Call once the QGuiApplication (or QApplication) exists, before the first
// window; later calls do nothing.
void prepareWebEngine();

}  // namespace obrisk::ui
