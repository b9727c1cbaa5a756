#include "ui/dashboard_engine.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>

// Qt's own setter of the context every other one shares with; the
// application object calls it at start when asked to share contexts.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace obrisk::ui {

void prepareWebEngine() {
    if (QOpenGLContext::globalShareContext()) return;
    // The engine composites through OpenGL and finds the shared context
    // Qt-wide; asking for the attribute after start only earns a warning.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    context->create();
    qt_gl_set_global_share_context(context);
}

}  // namespace obrisk::ui
