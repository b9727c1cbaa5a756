#pragma once

// Hands the program's one AgentController to QML as the singleton
// `AgentController`. The controller stays free of QML; its owner (the
// desktop program, a test) makes it and sets it here before loading screens.

#include "app/agent_controller.h"

#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

namespace obrisk::ui {

struct AgentControllerForeign {
    Q_GADGET
    QML_FOREIGN(obrisk::AgentController)
    QML_NAMED_ELEMENT(AgentController)
    QML_SINGLETON

public:
    static void setInstance(AgentController* controller);
    // The instance set above, owned by C++.
    static AgentController* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);
};

}  // namespace obrisk::ui
