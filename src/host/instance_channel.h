#pragma once

// The desktop program runs once per user. A second start hands over to the
// running one through a local socket and exits, so there is never a second
// agent. The running instance reads one request per line and answers each
// with its window's visibility after handling it, "visible" or "hidden":
//   show    shows and raises the window (what a second start sends)
//   close   closes the window, as its close button does
//   status  changes nothing

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include "app_window.h"

#include <chrono>
#include <functional>

namespace obrisk::host {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    // `path`: the socket's path; the lock file lies next to it.
    explicit InstanceChannel(QString path, QObject* parent = nullptr);

    // The channel of this user's desktop program, in the user's runtime folder.
    static QString defaultPath();

    // Becomes the one running instance. False when another one runs.
    bool claim();
    // Answers a request the window does not handle (the tray's): its answer
    // line, or empty when it is none of those.
    using MoreRequests = std::function<QByteArray(const QByteArray& request)>;

    // Answers requests for this window from now on: "show" and "close" (each
    // answered "visible" or "hidden", as is any other line), and what `more`
    // answers.
    void serve(AppWindow* window, MoreRequests more = {});

    // For a second start: asks the running instance to show its window.
    // True once it answered that the window is visible, within `limit`.
    static bool askToShow(const QString& path, std::chrono::milliseconds limit);

private:
    void _accept();
    void _read(class QLocalSocket* socket);
    QString _path;
    QLockFile _lock;
    QLocalServer _server;
    QPointer<AppWindow> _window;
    MoreRequests _more;
};

}  // namespace obrisk::host
