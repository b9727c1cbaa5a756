/*
 * Keeps the controller handed to QML as a singleton in a file-level pointer.
 */
#include "ui/agent_controller_qml.h"

#include <QJSEngine>

namespace obrisk::ui {

static AgentController* instance = nullptr;

void AgentControllerForeign::setInstance(AgentController* controller) { instance = controller; }

AgentController* AgentControllerForeign::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT_X(instance, "AgentController", "set the instance before loading screens");
    // CppOwnership stops the QML engine from deleting the controller when it lets the singleton
    // go.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

}  // namespace obrisk::ui
