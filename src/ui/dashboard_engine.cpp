#include "ui/dashboard_engine.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>

// Qt's own setter of the context every other one shares with; the
// application object calls it at start when asked to share contexts.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace obrisk::ui {

namespace {

// On Linux the engine builds the page's accessibility tree only when asked
// (it costs time on every page); it is asked once assistive technology is in
// use, which must happen before the engine starts.
class WebAccessibility final : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override {
        if (active && !qEnvironmentVariableIsSet(kVariable)) qputenv(kVariable, "1");
    }

private:
    static constexpr const char* kVariable = "QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY";
};

}  // namespace

void prepareWebEngine() {
    if (QOpenGLContext::globalShareContext()) return;
    static WebAccessibility webAccessibility;
    QAccessible::installActivationObserver(&webAccessibility);
    webAccessibility.accessibilityActiveChanged(QAccessible::isActive());
    // The engine composites through OpenGL and finds the shared context
    // Qt-wide; asking for the attribute after start only earns a warning.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    context->create();
    qt_gl_set_global_share_context(context);
}

}  // namespace obrisk::ui
