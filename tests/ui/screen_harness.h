#pragma once

// Loads the application's real QML in a window and drives it like a user:
// items found by objectName, clicks as mouse events, texts read back.

#include "app/agent_controller.h"
#include "app/runner_factory.h"
#include "core/agent/config.h"
#include "platform/desktop_autostart.h"
#include "ui/agent_controller_qml.h"
#include "ui/pairing_address.h"

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>

#include <functional>
#include <vector>

#include "object_tree.h"
#include "support/memory_stores.h"
#include "support/scaled_timing.h"
#include "support/wait_until.h"
#include "window_input.h"

Q_IMPORT_QML_PLUGIN(ObriskPlugin)

namespace obrisk::test {

// Durations scaled down so that going offline and back takes seconds.
inline Timing screenTiming() { return scaledTiming(0.02, std::chrono::seconds(500)); }

// The controller under test: in-memory stores, the autostart entry in the
// test's own home, and the development server at `serverUrl` both for the
// pair screen and for the runners (which otherwise contact the build's
// default server).
inline std::unique_ptr<AgentController> makeTestController(const std::string& serverUrl) {
    ui::PairingAddress::setForTests(QString::fromStdString(serverUrl));
    const Timing timing = screenTiming();
    RunnerFactory real = agentRunnerFactory({.timing = timing});
    RunnerFactory toDevServer = [real, serverUrl, timing](std::shared_ptr<AgentApi> api, StatusCallback onStatus,
                                                          std::vector<std::string> roots) {
        return real(std::make_shared<AgentApi>(serverUrl, api->token(), timing), std::move(onStatus), std::move(roots));
    };
    auto store =
        std::make_shared<ConfigStore>(std::make_shared<MemoryPreferences>(), std::make_shared<MemoryCredentials>());
    return std::make_unique<AgentController>(std::move(store), std::make_shared<DesktopAutostart>(),
                                             std::move(toDevServer), timing);
}

class Screens {
public:
    // Starts `controller`, as the program does, loads the application window
    // over it and shows it at `size`.
    explicit Screens(AgentController& controller, QSize size = {480, 1000}) {
        // The style can be set once per process, before the first engine.
        static const bool styled = (QQuickStyle::setStyle(QStringLiteral("Material")), true);
        Q_UNUSED(styled);
        ui::AgentControllerForeign::setInstance(&controller);
        controller.requestInit();
        _engine.load(QUrl(QStringLiteral("qrc:/Obrisk/qml/ObriskAgentApp.qml")));
        if (!_engine.rootObjects().isEmpty()) _window = qobject_cast<QQuickWindow*>(_engine.rootObjects().constFirst());
        if (!_window) return;
        _window->resize(size);
        _window->show();
        waitUntil([this] { return _window->isExposed(); });
    }

    QQuickWindow* window() const { return _window; }
    QQmlApplicationEngine& engine() { return _engine; }

    // Every object of that name, items and popups, in tree order.
    std::vector<QObject*> all(const QString& name) const {
        return _window ? objectsNamed(_window->contentItem(), name) : std::vector<QObject*>();
    }
    // Those that are items and visible.
    std::vector<QQuickItem*> visible(const QString& name) const {
        std::vector<QQuickItem*> shown;
        for (QObject* object : all(name))
            if (auto* item = qobject_cast<QQuickItem*>(object); item && item->isVisible()) shown.push_back(item);
        return shown;
    }
    // The one visible item of that name, or null.
    QQuickItem* item(const QString& name) const {
        const auto shown = visible(name);
        return shown.size() == 1 ? shown.front() : nullptr;
    }
    QObject* object(const QString& name) const {
        const auto found = all(name);
        return found.empty() ? nullptr : found.front();
    }
    bool shows(const QString& name) const { return !visible(name).empty(); }

    QString text(const QString& name) const {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<no single visible %1>").arg(name);
    }

    // A left click in the item's middle, delivered to the window like a
    // real one (so a hidden, covered or disabled control does not react).
    void click(QQuickItem* target) const {
        ASSERT_TRUE(target);
        // A page still sliding in, or items made moments ago and not yet
        // laid out, would take the click at their old place.
        ASSERT_TRUE(waitUntil([this] { return !stackBusy(); }));
        auto middle = [target] { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)); };
        QPointF point = middle();
        for (int settled = 0, tries = 0; settled < 3 && tries < 100; ++tries) {
            spin(std::chrono::milliseconds(20));
            const QPointF now = middle();
            settled = now == point ? settled + 1 : 0;
            point = now;
        }
        ASSERT_TRUE(QRectF(QPointF(), _window->size()).contains(point))
            << "outside the window: " << target->objectName().toStdString();
        clickAt(point);
    }
    void click(const QString& name) const { click(item(name)); }
    // A click at a point of the window.
    void clickAt(QPointF point) const { test::clickAt(_window, point); }
    // The first item of that name inside `root`.
    static QQuickItem* within(QQuickItem* root, const QString& name) {
        for (QObject* object : objectsNamed(root, name))
            if (auto* item = qobject_cast<QQuickItem*>(object)) return item;
        return nullptr;
    }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const { pressKey(_window, key, modifiers); }

    void setText(const QString& name, const QString& text) const {
        QQuickItem* field = item(name);
        ASSERT_TRUE(field) << name.toStdString();
        field->setProperty("text", text);
    }

    // The page on top of the stack.
    QString currentPage() const {
        QQuickItem* stack = item(QStringLiteral("stack"));
        if (!stack) return {};
        auto* page = stack->property("currentItem").value<QQuickItem*>();
        return page ? page->objectName() : QString();
    }
    bool stackBusy() const {
        QQuickItem* stack = item(QStringLiteral("stack"));
        return stack && stack->property("busy").toBool();
    }
    int depth() const {
        QQuickItem* stack = item(QStringLiteral("stack"));
        return stack ? stack->property("depth").toInt() : 0;
    }

private:
    QQmlApplicationEngine _engine;
    QQuickWindow* _window = nullptr;
};

}  // namespace obrisk::test
