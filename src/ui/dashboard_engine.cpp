#include "ui/dashboard_engine.h"

#include <QCoreApplication>
#include <QQuickWindow>

namespace obrisk::ui {

void prepareWebEngine() {
    // What the engine's own initialisation would set, without loading it:
    // its libraries come in with the dashboard's QML import.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

}  // namespace obrisk::ui
