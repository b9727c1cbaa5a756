/*
 * Builds the QML window lazily and brings it forward for callers. show builds it on first use
 * through _build and then restores, raises and activates it. openDashboard and close act on that
 * same window, held by a guarded pointer.
 */
#include "app_window.h"

#include "ui/dashboard_engine.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>

namespace obrisk::host {

QIcon programIcon() {
    if (QGuiApplication::windowIcon().isNull())
        QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Obrisk/assets/icon.png")));
    return QGuiApplication::windowIcon();
}

AppWindow::AppWindow(QUrl source, QObject* parent) : QObject(parent), _source(std::move(source)) {}

AppWindow::~AppWindow() = default;

QQuickWindow* AppWindow::_build() {
    // Once the engine exists the load has been tried, so later calls return the same window, or
    // null when that load gave no window, and never load again.
    if (_engine) return _window;
    // The dashboard's web engine shares the window's OpenGL contexts: the
    // shared one is made now, with the first window, not at start.
    ui::prepareWebEngine();
    programIcon();
    _engine = std::make_unique<QQmlApplicationEngine>();
    _engine->load(_source);
    // Only the first root object is taken, and only when it is a QQuickWindow; otherwise show
    // reports false.
    if (!_engine->rootObjects().isEmpty()) _window = qobject_cast<QQuickWindow*>(_engine->rootObjects().constFirst());
    return _window;
}

bool AppWindow::show() {
    QQuickWindow* window = _build();
    if (!window) return false;
    if (window->visibility() == QWindow::Minimized)
        window->showNormal();
    else
        window->show();
    window->raise();
    window->requestActivate();
    return true;
}

void AppWindow::close() {
    if (_window) _window->close();
}

bool AppWindow::isVisible() const { return _window && _window->isVisible(); }

bool AppWindow::openDashboard() {
    if (!show()) return false;
    // The method is looked up by name on the QML root at run time; the result is false when the
    // root has no such method.
    return QMetaObject::invokeMethod(_window, "openDashboard");
}

}  // namespace obrisk::host
