/*
 * Implements the dashboard bridge behind the QML page. A new bridge first applies the test setup,
 * if one is held in a process-wide slot. setController then fixes the start address once, and
 * every web view request is passed to the navigation policy functions. An error starts a timer
 * that polls the server's health until the error is cleared. Page messages count only while the
 * page is same-site with the start address. Pairing runs as a coroutine and reports back through
 * pageScript, and each coroutine checks through a QPointer that the bridge still exists after it
 * resumes.
 */
#include "ui/dashboard_bridge.h"

#include "app/agent_controller.h"
#include "ui/dashboard_messages.h"
#include "ui/dashboard_opener.h"
#include "ui/dashboard_policy.h"
#include "ui/health_check.h"

#include <QFile>
#include <QTimer>

namespace obrisk::ui {

namespace {
// A function-local static, so every bridge reads the same slot. It stays empty until a
// ScopedBridgeSetup fills it.
DashboardBridge::Setup& bridgeSetup() {
    static DashboardBridge::Setup setup;
    return setup;
}

// If the Qt web channel resource cannot be opened, this gives an empty QString to channelScript.
QString webChannelSource() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}
}  // namespace

DashboardChannel::DashboardChannel(DashboardBridge& bridge) : _bridge(bridge) {}

void DashboardChannel::postMessage(const QString& text) { _bridge.onMessage(text); }

DashboardBridge::DashboardBridge(QObject* parent)
    : QObject(parent), _signInHosts(defaultSignInHosts()), _channel(std::make_unique<DashboardChannel>(*this)),
      _profileFolder(dashboardProfileFolder()), _cacheFolder(dashboardCacheFolder()) {
    // This runs after every member is built, so a test setup can replace the timing or the
    // folders. The check matters because calling an empty std::function throws.
    if (bridgeSetup()) bridgeSetup()(*this);
}

DashboardBridge::~DashboardBridge() = default;

QObject* DashboardBridge::controller() const { return _controller; }

void DashboardBridge::setController(QObject* controller) {
    auto* agent = qobject_cast<AgentController*>(controller);
    // qobject_cast gives null for any object that is not an AgentController, so passing one clears
    // the controller. Passing the same controller again emits nothing.
    if (_controller == agent) return;
    _controller = agent;
    // _base is filled only while it is empty, so a later controller never moves the start address.
    if (_controller && _base.isEmpty()) {
        const std::optional<AgentConfig>& config = _controller->config();
        _base = config ? QUrl(QString::fromStdString(config->serverUrl)) : QUrl(_controller->fallbackServerUrl());
        Q_EMIT baseChanged();
    }
    Q_EMIT controllerChanged();
}

void DashboardBridge::setSignInHosts(const QStringList& hosts) {
    if (_signInHosts == hosts) return;
    _signInHosts = hosts;
    Q_EMIT signInHostsChanged();
}

void DashboardBridge::setPageUrl(const QUrl& url) {
    if (_pageUrl == url) return;
    _pageUrl = url;
    Q_EMIT pageUrlChanged();
}

QString DashboardBridge::profileFolder() const {
    prepareDashboardProfile(_profileFolder);
    return _profileFolder;
}

QString DashboardBridge::cacheFolder() const {
    prepareDashboardProfile(_cacheFolder);
    return _cacheFolder;
}

QString DashboardBridge::channelScript() const { return ui::channelScript(webChannelSource()); }

bool DashboardBridge::allowInside(const QUrl& address, bool mainFrame) {
    const Navigation decision = mainFrame ? decideNavigation(_base, address, _signInHosts)
                                          : decideFrameNavigation(_base, address, _signInHosts);
    switch (decision) {
    case Navigation::Inside: return true;
    // The request is refused here and the page's QML decides whether to continue in the browser.
    case Navigation::OfferBrowser: Q_EMIT offerBrowser(); return false;
    case Navigation::OpenExternally: openInBrowser(address); return false;
    case Navigation::Refuse: return false;
    }
    // Reached only for a value outside the enum, which is then refused.
    return false;
}

bool DashboardBridge::openExternally(const QUrl& address) { return openInBrowser(address); }

void DashboardBridge::setLoading(bool loading) {
    if (_loading == loading) return;
    _loading = loading;
    Q_EMIT loadingChanged();
}

// From QML, undefined arrives as an invalid QVariant and null as a null one, and both clear the
// panel. errorChanged is emitted even when the text is unchanged.
void DashboardBridge::setError(const QVariant& text) {
    if (text.isValid() && !text.isNull())
        _error = text.toString();
    else
        _error.reset();
    Q_EMIT errorChanged();
    // Destroying the old timer also drops its connection, so at most one poll timer runs. A new
    // text restarts the full interval.
    _retryTimer.reset();
    if (!_error) return;
    _retryTimer = std::make_unique<QTimer>();
    _retryTimer->setInterval(_timing.real(_timing.healthEvery));
    connect(_retryTimer.get(), &QTimer::timeout, this, [this] { _retryWhenBack(); });
    _retryTimer->start();
}

void DashboardBridge::setStartError(const QString& text) {
    // Stops any polling that an earlier setError started.
    _retryTimer.reset();
    _error = text;
    Q_EMIT errorChanged();
}

void DashboardBridge::loadFailed(bool httpStatus, int errorCode, const QString& description) {
    constexpr int aborted = -3;  // the engine's ERR_ABORTED
    if (httpStatus || errorCode == aborted) return;
    setError(description);
}

bool DashboardBridge::isLoadable(const QUrl& address) const { return address.isValid() && !address.scheme().isEmpty(); }

void DashboardBridge::onMessage(const QString& text) {
    // The channel lives only in the main frame; the page there must be the
    // server's own, or the message counts as not understood.
    if (!sameSite(_base, _pageUrl)) return;
    // A message that does not parse is dropped without any answer to the page.
    const std::optional<PageMessage> message = parsePageMessage(text);
    if (!message) return;
    switch (message->kind) {
    case PageMessage::Kind::Pair: _pairFromPage(message->code); break;
    case PageMessage::Kind::OpenExternal: openInBrowser(message->url); break;
    }
}

void DashboardBridge::_tellPage(const boost::json::object& detail) { Q_EMIT pageScript(tellPageScript(detail)); }

QCoro::Task<void> DashboardBridge::_pairFromPage(QString code) {
    QPointer<DashboardBridge> self(this);
    std::optional<std::string> failure;
    try {
        // The throw sends a missing controller down the same path as a failed pairing, so the page
        // hears of it.
        if (!_controller) throw std::runtime_error("This computer cannot be paired from here.");
        co_await _controller->pairFromDashboard(code.toStdString());
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "Pairing failed.";
    }
    // The bridge may have been destroyed while pairing was awaited. In that case no member is
    // touched.
    if (!self) co_return;
    if (failure) {
        _tellPage(pairFailedDetail(*failure));
        co_return;
    }
    // If building or sending the success event throws, the page is told of a failure and
    // pairedFromPage is not emitted.
    try {
        _tellPage(pairedDetail());
        Q_EMIT pairedFromPage();
    } catch (const std::exception& error) {
        _tellPage(pairFailedDetail(error.what()));
    }
}

void DashboardBridge::_setChecking(bool checking) {
    if (_checking == checking) return;
    _checking = checking;
    Q_EMIT checkingChanged();
}

QCoro::Task<void> DashboardBridge::_retryWhenBack() {
    // Timer ticks that arrive while a check is still running are skipped, as are ticks after the
    // error has been cleared.
    if (_checking || !_error) co_return;
    _setChecking(true);
    QPointer<DashboardBridge> self(this);
    const bool healthy = co_await checkHealth(_base, _timing);
    if (!self) co_return;
    _setChecking(false);
    // _error is checked again because setError with null may have cleared it during the await, and
    // then no reopen is signalled.
    if (healthy && _error) Q_EMIT serverBack();
}

// The previous setup is kept and put back by the destructor, so nested scopes unwind in reverse
// order.
ScopedBridgeSetup::ScopedBridgeSetup(DashboardBridge::Setup setup)
    : _previous(std::exchange(bridgeSetup(), std::move(setup))) {}

ScopedBridgeSetup::~ScopedBridgeSetup() { bridgeSetup() = std::move(_previous); }

}  // namespace obrisk::ui
