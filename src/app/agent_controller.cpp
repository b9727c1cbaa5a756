/*
 * Keeps the paired device's settings, its status and its running agent, and drives them from the
 * window. init loads the settings and starts a runner when folders are shared and the agent is not
 * paused; start waits for the stored token, builds an AgentApi and a runner through the factory,
 * and lets it run without being awaited. Two counters keep late work from acting. _epoch goes up
 * with each start, stop and unpair, so an older start gives up after its next await. _runnerSerial
 * tags the current runner, so status and failures from a replaced runner are dropped. The request
 * methods return a ticket and later emit operationFinished with it.
 */
#include "app/agent_controller.h"

#include "app/server_address.h"
#include "core/base/detached.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/net/connection_errors.h"
#include "platform/device_identity.h"

#include <QMetaObject>
#include <QNetworkReply>

#include <chrono>
#include <unordered_set>

namespace obrisk {

namespace {

// Thrown by pair and pairFromDashboard whenever settings are already loaded.
constexpr const char* kAlreadyPaired = "This computer is already connected. Unpair it first.";

QString qt(const std::string& text) { return QString::fromStdString(text); }

QStringList qtList(const std::vector<std::string>& texts) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(texts.size()));
    for (const auto& text : texts) list.push_back(qt(text));
    return list;
}

// Trims through QString, so Qt's idea of whitespace applies, not just ASCII spaces.
std::string trimmed(const std::string& text) { return qt(text).trimmed().toStdString(); }

// A default status that carries only the text; used for "Paused" and for a runner's failure.
AgentStatus stoppedWith(std::optional<std::string> message) {
    AgentStatus status;
    status.message = std::move(message);
    return status;
}

}  // namespace

AgentController::AgentController(std::shared_ptr<ConfigStore> store, std::shared_ptr<Autostart> autostart,
                                 RunnerFactory runnerFactory, Timing timing, QObject* parent)
    : QObject(parent), _store(std::move(store)), _autostart(std::move(autostart)),
      _runnerFactory(std::move(runnerFactory)), _timing(std::move(timing)),
      _fallbackServerUrl(obrisk::defaultServerUrl()) {}

// Zeroing the serial first makes _onRunnerStatus ignore anything the runner reports while it
// stops.
AgentController::~AgentController() {
    _runnerSerial = 0;
    if (_runner) _runner->stop();
}

// --- Status

void AgentController::_setStatus(AgentStatus status) {
    _status = std::move(status);
    // Dropping the settings on unpaired makes every property below read as empty.
    if (_status.state == AgentState::unpaired) _config.reset();
    Q_EMIT changed();
}

void AgentController::_onRunnerStatus(uint64_t serial, const AgentStatus& status) {
    // A runner replaced by a later start or stopped locally still holds its old serial, so its
    // reports stop here.
    if (serial != _runnerSerial) return;
    // Whatever a failed clear leaves behind is cleared by the next unpair or pairing.
    if (status.state == AgentState::unpaired) startQuietly("clearing the revoked pairing", _store, &ConfigStore::clear);
    _setStatus(status);
}

void AgentController::_stopLocal() {
    if (_runner) {
        // The local copy keeps the runner alive through stop even if something reached from stop
        // resets _runner.
        const auto runner = _runner;
        runner->stop();
    }
    _runner.reset();
    _runnerSerial = 0;
    // An unpaired status is kept so the pairing screen stays up; any other state becomes a default
    // status.
    if (_status.state != AgentState::unpaired) _setStatus(AgentStatus{});
}

QCoro::Task<void> AgentController::_runRunner(QPointer<AgentController> self, std::shared_ptr<RunnerControl> runner,
                                              uint64_t serial) {
    std::exception_ptr failure;
    try {
        co_await runner->run();
    } catch (...) {
        failure = std::current_exception();
    }
    // A runner that fails on its own is gone: show why instead of its last status.
    if (failure && self && self->_runnerSerial == serial) {
        self->_runner.reset();
        self->_runnerSerial = 0;
        self->_setStatus(stoppedWith(errorText(failure)));
    }
}

// --- Operations

QCoro::Task<void> AgentController::init() {
    // The QPointer tells whether this object was deleted during an await; the store is copied so
    // it outlives that case.
    QPointer<AgentController> self(this);
    const auto store = _store;
    std::optional<AgentConfig> loaded;
    std::exception_ptr failure;
    try {
        loaded = co_await store->load();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Even when the settings cannot be read, the screens leave the spinner.
    _config = std::move(loaded);
    _fallbackServerUrl = obrisk::defaultServerUrl();
    _loading = false;
    Q_EMIT changed();
    // Rethrown only after changed, so the loading flag is already cleared when the caller sees the
    // error.
    if (failure) std::rethrow_exception(failure);
    if (!_config) co_return;
    co_await _readStartAtSignIn();
    if (!self || !_config) co_return;
    // Paired with no shared folders and not paused, nothing starts and the status stays as it was.
    if (!_config->roots.empty() && !_config->paused) {
        co_await start();
    } else if (_config->paused) {
        _setStatus(stoppedWith("Paused"));
    }
}

QCoro::Task<void> AgentController::start() {
    QPointer<AgentController> self(this);
    const auto store = _store;
    // Compared after each await below; a later start, stop or unpair makes this one return
    // quietly.
    const uint64_t epoch = ++_epoch;
    if (!_config) co_return;
    if (_config->paused) {
        // Unpausing is saved before anything stops, so a restart after a crash also runs.
        _config = _config->copyWith(std::nullopt, false);
        co_await store->save(*_config);
        if (!self || epoch != _epoch) co_return;
    }
    // The old runner stops before the token wait, which may take a while.
    _stopLocal();
    if (!_config || _config->roots.empty()) co_return;

    const std::optional<std::string> token = co_await _readTokenWaiting(epoch);
    if (!self || epoch != _epoch || !_config) co_return;
    if (!token) {
        // Going through _setStatus with unpaired also drops _config.
        _setStatus(AgentStatus{.state = AgentState::unpaired});
        co_return;
    }

    auto api = std::make_shared<AgentApi>(serverFor(_config->serverUrl), token, _timing);
    const uint64_t serial = ++_lastSerial;
    // The serial is set before the factory runs, so a status reported during construction already
    // matches.
    _runnerSerial = serial;
    try {
        _runner = _runnerFactory(
            std::move(api),
            [self, serial](const AgentStatus& status) {
                if (self) self->_onRunnerStatus(serial, status);
            },
            _config->roots);
    } catch (...) {
        // The factory threw: no runner exists (_stopLocal reset it), so no serial may match.
        _runnerSerial = 0;
        throw;
    }
    // Not awaited: start returns while the runner runs, and _runRunner handles its end.
    _runRunner(self, _runner, serial);
    // Never turns the entry back on: that is the user's choice since pairing.
    // A failed refresh is tried again at the next start.
    startQuietly("refreshing the sign-in entry", _autostart, &Autostart::refresh);
}

QCoro::Task<std::optional<std::string>> AgentController::_readTokenWaiting(uint64_t epoch) {
    QPointer<AgentController> self(this);
    const auto store = _store;
    const Timing timing = _timing;
    // The whole wait counts, each read's own time limit included.
    const auto giveUpAt = std::chrono::steady_clock::now() + timing.real(timing.credentialWaitMax);
    for (;;) {
        try {
            co_return co_await store->readTokenStrict();
        } catch (const CredentialStoreError& error) {
            // At login the Secret Service may not be up yet: unreachable is
            // not the same as "no token".
            if (std::chrono::steady_clock::now() >= giveUpAt) {
                qCWarning(lcAgent) << "The stored token could not be read; going on without it:" << error.what();
                co_return std::nullopt;
            }
        }
        if (!self || epoch != _epoch) co_return std::nullopt;
        const AgentStatus connecting{.state = AgentState::starting, .message = "Connecting"};
        // Set only when different, so each retry does not emit changed again.
        if (_status != connecting) _setStatus(connecting);
        co_await wait(timing, "credentials", timing.credentialRetryEvery);
        if (!self || epoch != _epoch) co_return std::nullopt;
    }
}

QCoro::Task<void> AgentController::stop() {
    QPointer<AgentController> self(this);
    const auto store = _store;
    // Raising the epoch makes an in-flight start abandon its token wait or runner launch.
    ++_epoch;
    if (_config && !_config->paused) {
        // Paused is saved so init shows "Paused" instead of starting at the next launch.
        _config = _config->copyWith(std::nullopt, true);
        co_await store->save(*_config);
        if (!self) co_return;
    }
    _stopLocal();
    _setStatus(stoppedWith("Paused"));
}

namespace {

// A refused certificate is told as the status line tells it: the sentence
// and why, instead of the TLS library's words.
std::exception_ptr secureConnectionTold(std::exception_ptr failure, const std::string& serverUrl) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& error) {
        // Only handshake failures are rewritten; any other error, TransportError or not, comes
        // back unchanged.
        if (error.code() == QNetworkReply::SslHandshakeFailedError) {
            return std::make_exception_ptr(
                TransportError(error.code(), describeConnectionError(error, serverUrl), error.certificateRefusal()));
        }
    } catch (...) {}
    return failure;
}

}  // namespace

QCoro::Task<void> AgentController::pair(std::string code, std::string deviceName, std::string serverUrl) {
    QPointer<AgentController> self(this);
    // A second pairing would replace the folders and leave the runner on the old token.
    if (_config) throw Error(kAlreadyPaired);
    const auto store = _store;
    // No token yet; the settings later keep api->baseUrl() rather than the text as typed.
    const auto api = std::make_shared<AgentApi>(serverUrl, std::nullopt, _timing);
    const std::string name = trimmed(deviceName);
    std::exception_ptr failure;
    try {
        const PairResult result = co_await api->pair(trimmed(code), name);
        // The token is stored before the settings. If saving the settings fails, _config is still
        // set in memory and the error is rethrown after changed.
        co_await store->writeToken(result.token);
        if (!self) co_return;
        _config = AgentConfig{.serverUrl = api->baseUrl(),
                              .deviceId = result.deviceId,
                              .deviceName = name,
                              .workspaceName = result.workspaceName};
        try {
            co_await store->save(*_config);
        } catch (...) {
            failure = std::current_exception();
        }
        if (self) Q_EMIT changed();
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed on every path, failed or not, before any rethrow.
    api->close();
    if (failure) std::rethrow_exception(secureConnectionTold(failure, serverUrl));
    if (!self) co_return;
    // On by default; a failure leaves the window's switch off, which says so.
    co_await startQuietly("writing the sign-in entry", _autostart, &Autostart::enable);
    if (!self) co_return;
    co_await _readStartAtSignIn();
}

QCoro::Task<void> AgentController::setStartAtSignIn(bool on) {
    QPointer<AgentController> self(this);
    const auto autostart = _autostart;
    auto change = on ? autostart->enable() : autostart->disable();
    // The error is held until the switch has been read again, so the window shows the real state
    // before the failure surfaces.
    const Failure outcome = co_await failureOf(std::move(change));
    if (!self) co_return;
    co_await _readStartAtSignIn();
    if (outcome.error) std::rethrow_exception(outcome.error);
}

QCoro::Task<void> AgentController::_readStartAtSignIn() {
    QPointer<AgentController> self(this);
    const auto autostart = _autostart;
    bool on = false;
    try {
        on = co_await autostart->enabled();
    } catch (...) {
        // An entry that cannot be read does not start anything either.
        qCWarning(lcAgent).noquote() << "The sign-in entry could not be read:"
                                     << QString::fromStdString(errorText(std::current_exception()));
    }
    // changed is emitted only when the value moves.
    if (!self || on == _startsAtSignIn) co_return;
    _startsAtSignIn = on;
    Q_EMIT changed();
}

void AgentController::setFallbackServerUrl(std::string url) {
    _fallbackServerUrl = std::move(url);
    Q_EMIT changed();
}

QCoro::Task<void> AgentController::pairFromDashboard(std::string code) {
    QPointer<AgentController> self(this);
    // Checked before the device name await, so an already paired device fails at once.
    if (_config) throw Error(kAlreadyPaired);
    // Taken before the await, so a setFallbackServerUrl during it does not change this pairing.
    const std::string serverUrl = _fallbackServerUrl;
    const std::string name = co_await defaultDeviceName();
    if (!self) co_return;
    co_await pair(std::move(code), name, serverUrl);
}

QCoro::Task<void> AgentController::unpair() {
    QPointer<AgentController> self(this);
    const auto store = _store;
    const auto autostart = _autostart;
    ++_epoch;
    _stopLocal();
    // A failed clear throws from here, leaving the settings in memory and the runner stopped.
    co_await store->clear();
    try {
        co_await autostart->disable();
    } catch (...) {
        // A leftover entry starts an unpaired agent, which shows pairing.
        qCWarning(lcAgent).noquote() << "The sign-in entry could not be removed:"
                                     << QString::fromStdString(errorText(std::current_exception()));
    }
    if (!self) co_return;
    _startsAtSignIn = false;
    _config.reset();
    // Set directly, not through _setStatus, so changed fires once for all three fields.
    _status = AgentStatus{};
    Q_EMIT changed();
}

QCoro::Task<void> AgentController::setRoots(std::vector<std::string> roots) {
    QPointer<AgentController> self(this);
    const auto store = _store;
    if (!_config) throw StateError("This device isn't paired.");
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    // Later duplicates are dropped and the first order kept: ["/a", "/b", "/a"] becomes ["/a",
    // "/b"].
    for (auto& root : roots) {
        if (seen.insert(root).second) unique.push_back(std::move(root));
    }
    _config = _config->copyWith(std::move(unique));
    co_await store->save(*_config);
    if (!self) co_return;
    Q_EMIT changed();
    // Restarts the runner with the new folders; with an empty list start stops the runner and
    // starts none.
    co_await start();
}

// Disconnects every receiver of changed at once.
void AgentController::dispose() { disconnect(this, &AgentController::changed, nullptr, nullptr); }

// --- For callers that cannot await

QCoro::Task<QString> AgentController::failureText(QCoro::Task<void> operation) {
    try {
        co_await std::move(operation);
    } catch (...) {
        co_return qt(errorText(std::current_exception()));
    }
    co_return QString();
}

QCoro::Task<void> AgentController::_report(QPointer<AgentController> self, int ticket, QCoro::Task<void> operation) {
    const QString error = co_await failureText(std::move(operation));
    const bool ok = error.isEmpty();
    if (!self) co_return;
    // Queued so operationFinished always arrives after _track has returned the ticket, even when
    // the operation finished without suspending.
    QMetaObject::invokeMethod(
        self.data(), [self, ticket, ok, error] { Q_EMIT self->operationFinished(ticket, ok, error); },
        Qt::QueuedConnection);
}

int AgentController::_track(QCoro::Task<void> operation) {
    // Tickets count up from _lastTicket, one per tracked operation.
    const int ticket = ++_lastTicket;
    _report(QPointer<AgentController>(this), ticket, std::move(operation));
    return ticket;
}

int AgentController::requestInit() { return _track(init()); }
int AgentController::requestStart() { return _track(start()); }
int AgentController::requestStop() { return _track(stop()); }
int AgentController::requestUnpair() { return _track(unpair()); }

int AgentController::requestPair(const QString& code, const QString& deviceName, const QString& serverUrl) {
    return _track(pair(code.toStdString(), deviceName.toStdString(), serverUrl.toStdString()));
}

int AgentController::requestPairFromDashboard(const QString& code) {
    return _track(pairFromDashboard(code.toStdString()));
}

int AgentController::requestSetRoots(const QStringList& roots) {
    std::vector<std::string> list;
    for (const QString& root : roots) list.push_back(root.toStdString());
    return _track(setRoots(std::move(list)));
}

int AgentController::requestStartAtSignIn(bool on) { return _track(setStartAtSignIn(on)); }

QStringList AgentController::suggestedRoots() const { return qtList(obrisk::suggestedRoots()); }

// --- Properties

QString AgentController::serverUrl() const { return _config ? qt(_config->serverUrl) : QString(); }
QString AgentController::deviceName() const { return _config ? qt(_config->deviceName) : QString(); }
QString AgentController::workspaceName() const { return _config ? qt(_config->workspaceName) : QString(); }
QStringList AgentController::roots() const { return _config ? qtList(_config->roots) : QStringList(); }
QString AgentController::defaultServerUrl() const { return qt(obrisk::defaultServerUrl()); }
QString AgentController::message() const { return qt(_status.message.value_or("")); }
QString AgentController::lastActivity() const { return qt(_status.lastActivity.value_or("")); }
QStringList AgentController::missingRoots() const { return qtList(_status.missingRoots); }

}  // namespace obrisk
