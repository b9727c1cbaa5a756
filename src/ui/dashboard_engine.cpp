#include "ui/dashboard_engine.h"

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace obrisk::ui {

void prepareWebEngine() {
    // Shares the OpenGL context with the engine; loads no web content yet.
    QtWebEngineQuick::initialize();
}

}  // namespace obrisk::ui
