#pragma once

// The program's one window, built the first time it is shown. Until then a
// program started in the background holds no QML scene and no OpenGL
// context: the hidden agent costs the memory of the agent, not of a screen
// nobody has opened.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include <memory>

class QQmlApplicationEngine;

namespace obrisk::host {

// The program's icon, made the application's window icon on first use:
// reading it loads Qt's image plugins, which a hidden program does without.
QIcon programIcon();

class AppWindow : public QObject {
    Q_OBJECT
public:
    // `source`: the QML file whose root object is the window.
    explicit AppWindow(QUrl source, QObject* parent = nullptr);
    ~AppWindow() override;

    // Shows the window, restored and in front, building it first when it
    // was never shown. False when it cannot be loaded.
    bool show();
    // Shows the window with the dashboard open (once loading has ended).
    bool openDashboard();
    // Closes the window as its close button does; nothing when never shown.
    void close();
    bool isVisible() const;

private:
    QQuickWindow* _build();
    QUrl _source;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    QPointer<QQuickWindow> _window;
};

}  // namespace obrisk::host
