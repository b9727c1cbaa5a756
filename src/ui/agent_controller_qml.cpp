#include "ui/agent_controller_qml.h"

#include "core/errors.h"
#include "ui/dashboard_controller.h"

#include <QJSEngine>
#include <QPointer>

namespace obrisk::ui {

static AgentController* instance = nullptr;

void AgentControllerForeign::setInstance(AgentController* controller) { instance = controller; }

AgentController* AgentControllerForeign::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT_X(instance, "AgentController", "set the instance before loading screens");
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

// The dashboard is handed the controller as a plain QObject.

QUrl dashboardAddress(QObject& controller) {
    const auto* agent = qobject_cast<AgentController*>(&controller);
    if (!agent) return {};
    return QUrl(agent->paired() ? agent->serverUrl() : agent->fallbackServerUrl());
}

namespace {

QCoro::Task<void> pairFromDashboard(QPointer<AgentController> agent, QString code) {
    if (!agent) throw Error("The agent has closed.");
    co_await agent->pairFromDashboard(code.toStdString());
}

}  // namespace

DashboardBridge::Pairing dashboardPairing(QObject& controller) {
    QPointer<AgentController> agent(qobject_cast<AgentController*>(&controller));
    return [agent](QString code) { return pairFromDashboard(agent, std::move(code)); };
}

}  // namespace obrisk::ui
