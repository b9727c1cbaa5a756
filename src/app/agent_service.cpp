/*
 * Runs the agent headlessly under a service host. onStart launches _start, which loads the stored
 * configuration and ends the service with a reason when it is paused, shares nothing, is unpaired
 * or has no token; otherwise it waits for the token, builds an AgentApi, a network policy and an
 * AgentRunner, and runs that runner in the background. Each runner status passes through _onStatus
 * to the user interface and the notification. An unpaired status clears the stored pairing before
 * the service finishes. The shared _alive flag lets suspended coroutines see that the handler was
 * destroyed.
 */
#include "app/agent_service.h"
#include "app/readable_path.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/timing.h"
#include "core/base/user_text.h"

#include "app/server_address.h"
#include "core/agent/config.h"
#include "core/agent/runner.h"
#include "core/net/api.h"
#include "platform/network_policy.h"

namespace obrisk {

// Marked with QT_TRANSLATE_NOOP in the "Service" context, so these hold the English source text
// and are translated only where translatedText is given that same context.
const char* const kNoSecretServiceMessage =
    QT_TRANSLATE_NOOP("Service",
                      "No Secret Service is reachable, so Obrisk can't read or store its device token "
                      "(it is never kept in plain text). Run obrisk-service inside a D-Bus session with an "
                      "unlocked Secret Service such as gnome-keyring, for example: dbus-run-session -- sh -c "
                      "'gnome-keyring-daemon --unlock --components=secrets && obrisk-service run'");

const char* const kNoUnlockedKeyringMessage =
    QT_TRANSLATE_NOOP("Service",
                      "No unlocked keyring: Obrisk keeps its device token only in the Secret Service (never in plain "
                      "text) and waits until one answers. It goes on by itself once you sign in to the desktop, or "
                      "once a keyring is unlocked in this D-Bus session, for example with "
                      "gnome-keyring-daemon --unlock --components=secrets (it reads the password from standard "
                      "input).");

// _startRunner passes these four to _host.finish: not paired or no token when nothing can connect,
// paused or nothing shared when nothing is to run.
const char* const kNotPairedMessage =
    QT_TRANSLATE_NOOP("Service",
                      "This computer is not paired with Zenthra, so the agent has nothing to run. Pair it and share a "
                      "folder, then start the service again: obrisk-service pair CODE; obrisk-service share PATH...");
const char* const kNoTokenMessage =
    QT_TRANSLATE_NOOP("Service",
                      "This computer's pairing has no device token stored, so the agent cannot connect. Pair it again: "
                      "obrisk-service unpair; obrisk-service pair CODE");
const char* const kPausedMessage = QT_TRANSLATE_NOOP(
    "Service",
    "Sharing is paused, so the agent is not running. Resume it in the Zenthra window, or share a folder "
    "again (obrisk-service share PATH...) and start the service again.");
const char* const kNothingSharedMessage =
    QT_TRANSLATE_NOOP("Service",
                      "Nothing is shared, so the agent is not running. Share a folder, then start the service again: "
                      "obrisk-service share PATH...");
const char* const kRevokedMessage =
    QT_TRANSLATE_NOOP("Service",
                      "This device was disconnected from Zenthra and its pairing is forgotten. Pair it again: "
                      "obrisk-service pair CODE");

std::string stateText(AgentState state) {
    // The English words are the wire names.
    switch (state) {
    case AgentState::stopped: return translatedText("Service", QT_TRANSLATE_NOOP("Service", "stopped"));
    case AgentState::starting: return translatedText("Service", QT_TRANSLATE_NOOP("Service", "starting"));
    case AgentState::online: return translatedText("Service", QT_TRANSLATE_NOOP("Service", "online"));
    case AgentState::offline: return translatedText("Service", QT_TRANSLATE_NOOP("Service", "offline"));
    case AgentState::unpaired: return translatedText("Service", QT_TRANSLATE_NOOP("Service", "unpaired"));
    }
    // Reached only for a value outside the five listed states, and it gives the untranslated name.
    return stateName(state);
}

ServiceNotification serviceNotification(const AgentStatus& status, size_t rootCount) {
    ServiceNotification notification;
    notification.title =
        status.state == AgentState::online
            ? translatedText("Service", QT_TRANSLATE_NOOP("Service", "Zenthra is connected"))
            : translatedText("Service", QT_TRANSLATE_NOOP("Service", "Zenthra: %1"), stateText(status.state));
    // Last activity wins over the message; with neither, a rootCount of 2 picks the plural form
    // "Sharing 2 folder(s)".
    if (status.lastActivity)
        notification.text = *status.lastActivity;
    else if (status.message)
        notification.text = *status.message;
    else
        notification.text =
            translatedQText("Service", QT_TRANSLATE_N_NOOP("Service", "Sharing %n folder(s)"), int(rootCount))
                .toStdString();
    return notification;
}

AgentTaskHandler::AgentTaskHandler(ServiceHost& host, AgentServiceOptions options)
    : _host(host), _options(std::move(options)) {}

// The flag is cleared rather than freed: coroutines that copied the shared_ptr still read it after
// they resume.
AgentTaskHandler::~AgentTaskHandler() { *_alive = false; }

void AgentTaskHandler::onStart() { _start(); }

void AgentTaskHandler::onDestroy() {
    // There is no runner when _startRunner ended early, so there is nothing to stop.
    if (_runner) _runner->stop();
}

// _runner may be null here; _finishWork then calls done at once.
void AgentTaskHandler::onRestart(std::function<void()> done) { _finishWork(_runner, std::move(done)); }

QCoro::Task<void> AgentTaskHandler::_finishWork(std::shared_ptr<AgentRunner> runner, std::function<void()> done) {
    // Started without waiting: nothing may fail out of it.
    try {
        if (runner) co_await runner->finishWork();
    } catch (...) {
        // The runner stops with the task all the same.
    }
    // Reached whether finishWork succeeded, threw, or was never called.
    done();
}

QCoro::Task<void> AgentTaskHandler::_start() {
    // Started without waiting: every failure ends the task here, with its reason.
    try {
        co_await _startRunner();
    } catch (const CredentialStoreError&) {
        // A credential store failure gets the message that names the fix instead of the
        // exception's own text.
        _host.fail(translatedText("Service", kNoSecretServiceMessage));
    } catch (const std::exception& error) {
        _host.fail(error.what());
    } catch (...) {
        _host.fail(translatedText("Service", QT_TRANSLATE_NOOP("Service", "The agent could not start.")));
    }
}

QCoro::Task<void> AgentTaskHandler::_startRunner() {
    // A fresh store from the factory on each start; _readTokenWaiting and _clearAndStop use it
    // later.
    _store = _options.makeStore();
    auto loaded = co_await _store->load();
    _config = std::move(loaded);
    // Paused or sharing nothing: nothing to run, whatever the credential store says.
    if (_config && (_config->paused || _config->roots.empty())) {
        _host.finish(translatedText("Service", _config->paused ? kPausedMessage : kNothingSharedMessage));
        co_return;
    }
    std::optional<std::string> token;
    if (_config) {
        // Copied before the await: if the handler is destroyed during the wait, checking this copy
        // avoids touching freed members.
        const auto alive = _alive;
        auto stored = co_await _readTokenWaiting();
        if (!*alive) co_return;
        token = std::move(stored);
    }
    // A missing configuration and a missing token both report unpaired to the interface; only the
    // finishing message tells them apart.
    if (!_config || !token) {
        _host.sendToUi(toJson(AgentStatus{.state = AgentState::unpaired}));
        _host.finish(translatedText("Service", _config ? kNoTokenMessage : kNotPairedMessage));
        co_return;
    }
    // Called before the AgentApi and runner exist, so its confinement holds before any request is
    // sent.
    if (_options.beforeRunner) _options.beforeRunner(*_config);
    auto api = std::make_shared<AgentApi>(serverFor(_config->serverUrl), *token, _options.runner.timing);
    auto network = std::make_shared<PhoneNetworkPolicy>(_config->allowMobileData, _options.connectivity);
    // A copy, so the per-configuration network policy leaves _options.runner untouched for later
    // starts.
    RunnerOptions options = _options.runner;
    options.network = network;
    // The callback captures this; onDestroy stops the runner, which keeps statuses from reaching a
    // destroyed handler.
    _runner = std::make_shared<AgentRunner>(
        api, [this](const AgentStatus& status) { _onStatus(status); }, _config->roots, std::move(options));
    // Not awaited: _startRunner returns as soon as the runner is launched.
    runInBackground(_runner);
}

QCoro::Task<std::optional<std::string>> AgentTaskHandler::_readTokenWaiting() {
    const auto alive = _alive;
    const auto store = _store;
    const Timing timing = _options.runner.timing;
    // Makes the warning and the log line appear on the first failed read only.
    bool told = false;
    for (;;) {
        // Strict: a credential store that cannot be reached is not "no token".
        try {
            // A successful read ends the loop at once; there is no upper limit on the retries.
            co_return co_await store->readTokenStrict();
        } catch (const CredentialStoreError& error) {
            // Told once, not at every retry.
            if (!told) qCWarning(lcAgent) << "The stored token could not be read:" << error.what();
        }
        // Checked after the failure and again after the wait, since either may outlast the
        // handler.
        if (!*alive) co_return std::nullopt;
        if (!told) {
            _host.warn(translatedText("Service", kNoUnlockedKeyringMessage));
            told = true;
        }
        co_await wait(timing, "credentials", timing.credentialRetryEvery);
        if (!*alive) co_return std::nullopt;
    }
}

void AgentTaskHandler::_onStatus(const AgentStatus& status) {
    _host.sendToUi(toJson(status));
    // Empty when there is no configuration, so readableText then rewrites no folder and the count
    // is 0.
    const std::vector<std::string> roots = _config ? _config->roots : std::vector<std::string>{};
    // The journal and the unit's status line name the folders as the window does ("~/Pictures").
    AgentStatus shown = status;
    // Only the notification's copy is rewritten; the interface already got the raw status.
    if (shown.lastActivity) shown.lastActivity = readableText(*shown.lastActivity, roots);
    const auto notification = serviceNotification(shown, roots.size());
    // The third argument is true only while the status shows progress and has an activity.
    _host.updateNotification(notification.title, notification.text, status.progress && status.lastActivity);
    // Started without awaiting; the returned task runs on by itself.
    if (status.state == AgentState::unpaired) _clearAndStop();
}

QCoro::Task<void> AgentTaskHandler::_clearAndStop() {
    // The service ends only once the revoked token is gone: ending first
    // could leave it stored.
    try {
        // Awaited before finish, so the service cannot end while the revoked token is still
        // stored.
        co_await _store->clear();
    } catch (...) {
        // Nothing more can be done here; the next start finds no valid pairing.
        qCWarning(lcAgent).noquote() << "The revoked pairing could not be cleared:"
                                     << QString::fromStdString(errorText(std::current_exception()));
    }
    _host.finish(translatedText("Service", kRevokedMessage));
}

void agentServiceCallback(ServiceHost& host, AgentServiceOptions options) {
    // The host takes ownership of the new handler through the unique_ptr.
    host.setTaskHandler(std::make_unique<AgentTaskHandler>(host, std::move(options)));
}

}  // namespace obrisk
