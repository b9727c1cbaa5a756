#pragma once

// The dashboard in a real web engine for tests: one window, one QML engine
// and one web engine for the whole test program (the engine is slow to
// start), a fresh dashboard page per test, and helpers to drive it like a
// user and to read the web page back.

#include "app/agent_controller.h"
#include "app/server_address.h"
#include "core/agent/config.h"
#include "platform/desktop_autostart.h"
#include "ui/agent_controller_qml.h"
#include "ui/dashboard_bridge.h"
#include "ui/dashboard_engine.h"
#include "ui/dashboard_opener.h"

#include "support/dev_server_fixture.h"
#include "support/run_task.h"

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJSValue>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "object_tree.h"
#include "support/memory_stores.h"
#include "support/wait_until.h"
#include "window_input.h"

Q_IMPORT_QML_PLUGIN(ObriskPlugin)

// Readable test failures.
inline void PrintTo(const QUrl& url, std::ostream* out) { *out << url.toString().toStdString(); }
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace obrisk::test {

// Whether any of the web engine's libraries has been loaded into this process.
inline bool webEngineLoaded() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    return maps.readAll().contains("libQt6WebEngine");
}

class DashboardWindow {
public:
    static DashboardWindow& shared() {
        static DashboardWindow* window = new DashboardWindow;  // lives until the program ends
        return *window;
    }

    QQuickWindow* window() const { return _window; }
    // The program's one controller, with its settings and token in memory;
    // pairing never starts a runner, so it has none to build.
    AgentController& controller() { return *_controller; }
    // Its stored settings.
    MemoryPreferences& preferences() { return *_preferences; }
    QQmlApplicationEngine& engine() { return _engine; }

    // Opens a fresh dashboard page; the previous one must be closed.
    QQuickItem* open() {
        QVariant page;
        QMetaObject::invokeMethod(_window, "openDashboard", Q_RETURN_ARG(QVariant, page));
        _page = page.value<QQuickItem*>();
        return _page;
    }
    QQuickItem* page() const { return _page; }
    // Results the pages closed with, oldest first ("none" for no result).
    QStringList results() const {
        QVariant results = _window->property("results");
        if (results.canConvert<QJSValue>()) results = results.value<QJSValue>().toVariant();
        return results.toStringList();
    }
    bool isOpen() const { return _window->property("depth").toInt() > 1; }
    // Pops whatever page is open.
    void closeAll() {
        QMetaObject::invokeMethod(_window, "closeAll");
        waitUntil([this] { return !isOpen(); });
        _page = nullptr;
    }

    ui::DashboardBridge* bridge() const {
        return _page ? _page->findChild<ui::DashboardBridge*>(QStringLiteral("dashboardBridge")) : nullptr;
    }
    QQuickItem* webView() const { return item(QStringLiteral("dashboardWebView"), false); }
    QUrl url() const {
        QQuickItem* view = webView();
        return view ? view->property("url").toUrl() : QUrl();
    }
    // Waits until a page has finished loading in the web view.
    bool waitForPage(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitUntil(
            [this] {
                QQuickItem* view = webView();
                return view && !view->property("loading").toBool() && view->property("loadProgress").toInt() == 100 &&
                       !bridge()->loading();
            },
            timeout);
    }

    // Marks the current document, so that waitForNewPage can tell a new
    // one from it.
    void markPage() { runJs(QStringLiteral("window.previousPage = true")); }
    bool waitForNewPage(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitUntil(
            [this] {
                return runJs(QStringLiteral("window.previousPage === undefined && document.readyState === 'complete'"))
                           .toBool() &&
                       waitForPage(std::chrono::milliseconds(0));
            },
            timeout);
    }

    // Runs a script in the page and gives its result.
    QVariant runJs(const QString& script) {
        QQuickItem* view = webView();
        if (!view) return QStringLiteral("<no web view>");
        QJSValue holder = _engine.newObject();
        QJSValue callback =
            _engine.evaluate(QStringLiteral("(function (h) { return function (r) { h.result = r; h.done = true } })"))
                .call({holder});
        QMetaObject::invokeMethod(view, "runJavaScript", Q_ARG(QString, script), Q_ARG(QJSValue, callback));
        if (!waitUntil([&] { return holder.property(QStringLiteral("done")).toBool(); }, std::chrono::seconds(10)))
            return QStringLiteral("<no answer>");
        return holder.property(QStringLiteral("result")).toVariant();
    }
    // Waits until a script's result is true.
    bool waitForJs(const QString& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return waitUntil([&] { return runJs(condition).toBool(); }, timeout);
    }

    // The item of that name on the open page (or the window): the one
    // visible one when `visibleOnly`, else the first.
    QQuickItem* item(const QString& name, bool visibleOnly = true) const {
        for (QObject* object : objectsNamed(_root(), name)) {
            auto* quickItem = qobject_cast<QQuickItem*>(object);
            if (quickItem && (!visibleOnly || quickItem->isVisible())) return quickItem;
        }
        return nullptr;
    }
    QObject* object(const QString& name) const {
        const std::vector<QObject*> found = objectsNamed(_root(), name);
        return found.empty() ? nullptr : found.front();
    }
    bool shows(const QString& name) const { return item(name) != nullptr; }
    QString text(const QString& name) const {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<not shown: %1>").arg(name);
    }

    void click(QQuickItem* target) const {
        ASSERT_TRUE(target);
        clickAt(_window, target->mapToScene(QPointF(target->width() / 2, target->height() / 2)));
    }
    void click(const QString& name) const { click(item(name)); }

    // Keys go to the web page: it has the keyboard focus.
    bool webViewHasFocus() const {
        QQuickItem* view = webView();
        QQuickItem* focus = _window->activeFocusItem();
        return view && focus && (focus == view || view->isAncestorOf(focus));
    }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const { pressKey(_window, key, modifiers); }
    // A mouse click in the middle of the web view.
    void clickOnWebView(Qt::MouseButton button) const {
        QQuickItem* view = webView();
        ASSERT_TRUE(view);
        clickAt(_window, view->mapToScene(QPointF(view->width() / 2, view->height() / 2)), button);
    }
    bool canGoBack() const {
        QQuickItem* view = webView();
        return view && view->property("canGoBack").toBool();
    }

    // The user switches to another program and back. The platform's
    // notifications are what the screens see; the offscreen platform
    // sends none, so they are sent here.
    void leaveAndReturn() const {
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        QCoreApplication::processEvents();
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QCoreApplication::processEvents();
    }

    // The module was not loaded before the first dashboard opened.
    bool engineLoadedAtStart() const { return _engineLoadedAtStart; }

private:
    DashboardWindow()
        : _preferences(std::make_shared<MemoryPreferences>()),
          _controller(std::make_unique<AgentController>(
              std::make_shared<ConfigStore>(_preferences, std::make_shared<MemoryCredentials>()),
              std::make_shared<NoAutostart>(),
              [](std::shared_ptr<AgentApi>, StatusCallback,
                 std::vector<std::string>) -> std::shared_ptr<RunnerControl> {
                  ADD_FAILURE() << "the dashboard started a runner";
                  return nullptr;
              })) {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        ui::AgentControllerForeign::setInstance(_controller.get());
        _engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&_engine);
        component.setData(windowQml, QUrl(QStringLiteral("qrc:/dashboard-test/Window.qml")));
        QObject* root = component.create();
        if (!root) ADD_FAILURE() << component.errorString().toStdString();
        _window = qobject_cast<QQuickWindow*>(root);
        if (!_window) return;

        _window->show();
        waitUntil([this] { return _window->isExposed(); });
        _engineLoadedAtStart = webEngineLoaded();
    }

    // The open page; closed pages may linger until deleted.
    QObject* _root() const { return _page ? static_cast<QObject*>(_page) : _window->contentItem(); }

    // The opener's side of the dashboard: it pushes the page by address
    // and pops it when it closes, like the start screen; back requests go
    // to the page, like the application window's shortcut.
    static constexpr const char* windowQml = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Obrisk

ApplicationWindow {
    id: window
    width: 900
    height: 760
    property var results: []
    readonly property int depth: stack.depth
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    color: Theme.background

    function openDashboard() {
        const page = stack.push(Qt.resolvedUrl("qrc:/Obrisk/qml/DashboardScreen.qml"), {}, StackView.Immediate)
        page.closed.connect(result => {
            window.results = window.results.concat([result === undefined ? "none" : String(result)])
            stack.pop(null, StackView.Immediate)
        })
        return page
    }
    function closeAll() { stack.pop(null, StackView.Immediate) }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: Item {}
        Shortcut {
            sequences: [StandardKey.Back]
            enabled: stack.depth > 1
            onActivated: {
                const page = stack.currentItem
                if (page && typeof page.handleBack === "function") page.handleBack()
                else stack.pop()
            }
        }
    }
}
)";

    std::shared_ptr<MemoryPreferences> _preferences;
    std::unique_ptr<AgentController> _controller;
    QQmlApplicationEngine _engine;
    QQuickWindow* _window = nullptr;
    QPointer<QQuickItem> _page;
    bool _engineLoadedAtStart = false;
};

// Records what the dashboard would open in the external browser.
class BrowserRecorder {
public:
    BrowserRecorder()
        : _scope([this](const QUrl& url) {
              std::lock_guard lock(_mutex);
              _opened.push_back(url);
              return true;
          }) {}
    std::vector<QUrl> opened() const {
        std::lock_guard lock(_mutex);
        return _opened;
    }

private:
    mutable std::mutex _mutex;
    std::vector<QUrl> _opened;
    ui::ScopedUrlOpener _scope;
};

// Health every 300 ms, 300 ms to connect, 500 ms for the answer.
inline Timing fastTiming() {
    Timing timing;
    timing.scale = 0.1;
    return timing;
}

// The server answers GETs under `path` with this page.
inline devserver::Override htmlPage(const std::string& path, std::string html) {
    devserver::Override override;
    override.method = "GET";
    override.pathPrefix = path;
    override.times = 1000;
    override.status = 200;
    override.body = std::move(html);
    override.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return override;
}

// A dashboard test against its own development server.
class DashboardTest : public DevServerTest {
protected:
    // This computer starts paired with the test's server, so that is the
    // address the dashboard opens and pairs with again.
    void SetUp() override {
        DevServerTest::SetUp();
        ASSERT_TRUE(ui.window());
        runTask(ui.controller().pair(server.issuePairingCode(), "Dashboard test", server.url()));
        ASSERT_EQ(ui.controller().serverUrl(), serverUrl());
        server.clearRequests();
        _setup = std::make_unique<ui::ScopedBridgeSetup>(
            [](ui::DashboardBridge& bridge) { bridge.setTiming(fastTiming()); });
    }
    void TearDown() override {
        ui.closeAll();
        runTask(ui.controller().unpair());
        ui.controller().setFallbackServerUrl(defaultServerUrl());
    }
    // Unpaired, with the test's server as the one an unpaired dashboard opens
    // and pairs with: pairing is refused while this computer is paired.
    void unpairWithTheTestServerAsFallback() {
        runTask(ui.controller().unpair());
        ui.controller().setFallbackServerUrl(server.url());
    }

    // Opens the dashboard and waits for the web app.
    void openDashboard() {
        ASSERT_TRUE(ui.open());
        ASSERT_TRUE(ui.waitForPage()) << ui.url().toString().toStdString();
        ASSERT_EQ(ui.url(), QUrl(serverUrl() + "/"));
        listenForEvents();
    }
    // The server goes away while the dashboard shows, the reload fails into
    // the error panel, and the server comes back failing its health checks.
    void serverBackButUnhealthy() {
        server.stop();
        ui.click("reloadButton");
        ASSERT_TRUE(waitUntil([&] { return ui.shows("errorPanel"); }));
        devserver::Override unhealthy;
        unhealthy.method = "GET";
        unhealthy.pathPrefix = "/api/health";
        unhealthy.times = 1000;
        unhealthy.status = 503;
        server.addOverride(unhealthy);
        server.start();
    }
    // The page keeps every obrisk-app event it receives.
    void listenForEvents() {
        ui.runJs("window.events = []; window.addEventListener('obrisk-app', e => window.events.push(e.detail))");
    }
    QString events() { return ui.runJs("JSON.stringify(window.events)").toString(); }
    // Until the web app's start page shows, loaded completely.
    bool waitForWebApp() {
        return ui.waitForJs(
                   "location.pathname === '/' && document.getElementById('connect-button') !== null && "
                   "document.readyState === 'complete'") &&
               ui.waitForPage();
    }

    void load(const QString& address) {
        QQuickItem* web = ui.item(QStringLiteral("dashboardWeb"), false);
        ASSERT_TRUE(web);
        QMetaObject::invokeMethod(web, "load", Q_ARG(QVariant, QVariant(QUrl(address))));
    }
    void loadAndWait(const QString& address) {
        ui.markPage();
        load(address);
        ASSERT_TRUE(ui.waitForNewPage()) << ui.url().toString().toStdString();
        ASSERT_EQ(ui.url(), QUrl(address));
    }
    void post(const QString& message) {
        ui.runJs(QStringLiteral("window.ObriskApp.postMessage(%1)").arg(jsString(message)));
    }
    static QString jsString(const QString& text) {
        return QString::fromStdString(boost::json::serialize(boost::json::value(text.toStdString())));
    }
    std::size_t requestsFor(const std::string& path) { return server.requests("GET", path).size(); }
    QString at(const QString& path) const { return serverUrl() + path; }

    DashboardWindow& ui = DashboardWindow::shared();
    BrowserRecorder browser;

private:
    std::unique_ptr<ui::ScopedBridgeSetup> _setup;
};

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

inline std::string typeOf(const boost::json::object& command) {
    const boost::json::value* type = command.if_contains("type");
    return type && type->is_string() ? std::string(type->get_string()) : "<no command>";
}

// An index entry under the shared folder /srv/photos.
inline boost::json::object entry(const std::string& path, bool folder, std::int64_t size = 0,
                                 const char* mime = nullptr) {
    const std::size_t slash = path.rfind('/');
    const bool root = path == "/srv/photos";
    boost::json::object e;
    e["path"] = path;
    e["parentPath"] = root ? boost::json::value() : boost::json::value(path.substr(0, slash));
    e["name"] = path.substr(slash + 1);
    e["isFolder"] = folder;
    e["sizeBytes"] = size;
    e["mimeType"] = mime ? boost::json::value(mime) : boost::json::value();
    e["modifiedAt"] = "2024-05-01T09:30:00.000Z";
    return e;
}

// The other end of the agent API: a paired device whose every step the
// test makes by hand.
class ScriptedAgent {
public:
    ScriptedAgent(devserver::DevServer& server, const std::string& name)
        : _paired(server.createDevice(name)), _client(server.url(), _paired.token) {}

    const std::string& id() const { return _paired.deviceId; }

    void heartbeat(std::int64_t freeBytes, std::int64_t totalBytes, boost::json::array roots) {
        boost::json::object body{{"freeBytes", freeBytes},
                                 {"totalBytes", totalBytes},
                                 {"agentVersion", "0.3.2"},
                                 {"roots", std::move(roots)}};
        ASSERT_EQ(_status(_client.post("/api/agent/heartbeat", body)), 200);
    }
    void index(boost::json::array entries, boost::json::array removed = {}) {
        boost::json::object body{{"entries", std::move(entries)}};
        if (!removed.empty()) body["removedPaths"] = std::move(removed);
        ASSERT_EQ(_status(_client.post("/api/agent/index", body)), 200);
    }
    // The next command handed to this device, waiting for one while the
    // page runs; a null object when none came.
    boost::json::object nextCommand() {
        boost::json::object command;
        waitUntil(
            [&] {
                const boost::json::value reply = WireClient::json(_client.get("/api/agent/commands?wait=0"));
                if (!reply.is_object() || reply.at("commands").as_array().empty()) return false;
                command = reply.at("commands").as_array().front().as_object();
                return true;
            },
            std::chrono::seconds(15));
        return command;
    }
    void succeed(const boost::json::object& command, boost::json::object result = {}) {
        ASSERT_EQ(_status(_client.post(_resultPath(command),
                                       boost::json::object{{"ok", true}, {"result", std::move(result)}})),
                  200);
    }
    void fail(const boost::json::object& command, const std::string& error) {
        ASSERT_EQ(_status(_client.post(_resultPath(command), boost::json::object{{"ok", false}, {"error", error}})),
                  200);
    }
    void upload(const std::string& transferId, const std::string& bytes) {
        ASSERT_EQ(
            _status(_client.put("/api/agent/transfers/" + transferId + "/data?offset=0", bytes, sha256Hex(bytes))),
            200);
    }

private:
    static int _status(const httplib::Result& result) { return result ? result->status : -1; }
    static std::string _resultPath(const boost::json::object& command) {
        return "/api/agent/commands/" + std::string(command.at("id").as_string()) + "/result";
    }

    devserver::PairedDevice _paired;
    WireClient _client;
};

}  // namespace obrisk::test
