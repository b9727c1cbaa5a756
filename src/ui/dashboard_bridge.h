#pragma once

// The dashboard's state behind its QML page: the start address, the
// loading flag, the error panel's text with its health polling, the
// navigation policy applied to the web view's requests, and the page
// bridge (messages from the page, pairing, events back to the page). The
// page creates one per opening and owns it; everything it awaits checks
// that it still exists afterwards.

#include "core/base/timing.h"
#include "ui/dashboard_profile.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace obrisk {
class AgentController;
}

namespace obrisk::ui {

class DashboardBridge;

// The object the page reaches as `window.ObriskApp`. The web channel
// publishes every public member of a registered object, so this one has
// nothing but postMessage.
class DashboardChannel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

public:
    explicit DashboardChannel(DashboardBridge& bridge);
    Q_INVOKABLE void postMessage(const QString& text);

private:
    DashboardBridge& _bridge;
};

class DashboardBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The agent controller: the start address and pairing come from it.
    Q_PROPERTY(QObject* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(QUrl base READ base NOTIFY baseChanged)
    Q_PROPERTY(QStringList signInHosts READ signInHosts WRITE setSignInHosts NOTIFY signInHostsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    // The web view's current address: messages count only from the server's own pages.
    Q_PROPERTY(QUrl pageUrl READ pageUrl WRITE setPageUrl NOTIFY pageUrlChanged)
    Q_PROPERTY(QObject* channel READ channel CONSTANT)
    Q_PROPERTY(QString channelScript READ channelScript CONSTANT)
    // Where the page's web profile keeps cookies and local storage, and its
    // cache; a clearing that had to wait is carried out when first read.
    Q_PROPERTY(QString profileFolder READ profileFolder CONSTANT)
    Q_PROPERTY(QString cacheFolder READ cacheFolder CONSTANT)

public:
    // Tests: called with every new bridge, to scale its timing.
    using Setup = std::function<void(DashboardBridge&)>;

    explicit DashboardBridge(QObject* parent = nullptr);
    ~DashboardBridge() override;

    QObject* controller() const;
    // Takes the start address from the controller: its configured server,
    // else its fallback address. Set once, when the page starts.
    void setController(QObject* controller);
    QUrl base() const { return _base; }
    QStringList signInHosts() const { return _signInHosts; }
    void setSignInHosts(const QStringList& hosts);
    bool loading() const { return _loading; }
    bool hasError() const { return _error.has_value(); }
    QString error() const { return _error.value_or(QString()); }
    bool checking() const { return _checking; }
    QUrl pageUrl() const { return _pageUrl; }
    void setPageUrl(const QUrl& url);
    QObject* channel() const { return _channel.get(); }
    QString channelScript() const;

    void setTiming(Timing timing) { _timing = std::move(timing); }
    QString profileFolder() const;
    void setProfileFolder(QString folder) { _profileFolder = std::move(folder); }
    QString cacheFolder() const;
    void setCacheFolder(QString folder) { _cacheFolder = std::move(folder); }
    // The navigation policy for a request of the web view: true lets it
    // load. A refused web address opens in the external browser; a sign-in
    // page makes `offerBrowser` ask first. Sub-frames never open anything.
    Q_INVOKABLE bool allowInside(const QUrl& address, bool mainFrame);
    Q_INVOKABLE bool openExternally(const QUrl& address);
    Q_INVOKABLE void setLoading(bool loading);
    // Shows the error panel with `text` and polls the server's health until
    // it answers; null or undefined hides the panel and stops polling.
    Q_INVOKABLE void setError(const QVariant& text);
    // The error panel for a web view that could not start: no polling.
    Q_INVOKABLE void setStartError(const QString& text);
    // A main-frame load failed. Loads cut short (a refused navigation, a
    // newer load) and HTTP error pages, which the server itself rendered,
    // are not failures to reach the server.
    // `httpStatus`: the failure is an HTTP status the server answered with.
    Q_INVOKABLE void loadFailed(bool httpStatus, int errorCode, const QString& description);
    // Whether the web view can be pointed at `address`.
    Q_INVOKABLE bool isLoadable(const QUrl& address) const;

    // A message the page posted on the channel.
    void onMessage(const QString& text);

Q_SIGNALS:
    void controllerChanged();
    void baseChanged();
    void signInHostsChanged();
    void loadingChanged();
    void errorChanged();
    void checkingChanged();
    void pageUrlChanged();
    // A sign-in page was refused: ask whether to continue in the browser.
    void offerBrowser();
    // Run this script in the page (an `obrisk-app` event).
    void pageScript(const QString& script);
    // Pairing from the page succeeded: offer to choose folders.
    void pairedFromPage();
    // The health check succeeded while the error panel showed: reopen.
    void serverBack();

private:
    void _tellPage(const boost::json::object& detail);
    QCoro::Task<void> _pairFromPage(QString code);
    QCoro::Task<void> _retryWhenBack();
    void _setChecking(bool checking);

    QPointer<AgentController> _controller;
    Timing _timing;
    QUrl _base;
    QStringList _signInHosts;
    bool _loading = true;
    std::optional<QString> _error;
    bool _checking = false;
    QUrl _pageUrl;
    std::unique_ptr<QTimer> _retryTimer;
    std::unique_ptr<DashboardChannel> _channel;
    QString _profileFolder;
    QString _cacheFolder;
    OpenDashboard _open;
};

// Runs `setup` on every bridge created until destroyed.
class ScopedBridgeSetup {
public:
    explicit ScopedBridgeSetup(DashboardBridge::Setup setup);
    ~ScopedBridgeSetup();
    ScopedBridgeSetup(const ScopedBridgeSetup&) = delete;
    ScopedBridgeSetup& operator=(const ScopedBridgeSetup&) = delete;

private:
    DashboardBridge::Setup _previous;
};

}  // namespace obrisk::ui
