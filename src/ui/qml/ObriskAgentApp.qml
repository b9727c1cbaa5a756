import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Obrisk

// The application: a spinner while the controller loads its
// configuration, then the start screen with its pages on a stack. The host
// starts the controller and builds this window when it is first shown.
ApplicationWindow {
    id: app
    objectName: "obriskAgentApp"

    title: "Zenthra"
    width: 440
    height: 720
    minimumWidth: 360
    minimumHeight: 480
    visible: false

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    color: Theme.background

    Component.onDestruction: AgentController.dispose()

    Shortcut {
        // Ctrl+Q off the Mac whatever the platform theme: some (the offscreen
        // one, Windows-like schemes) bind no key to the standard Quit.
        sequences: Qt.platform.os === "osx" ? [StandardKey.Quit] : ["Ctrl+Q"] // qmllint disable unqualified
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }

    // The tray's "Open dashboard": the start screen's own way there, unless
    // the dashboard is open already.
    function openDashboard() {
        const stack = screens.item as StackView
        if (!stack || (stack.currentItem && stack.currentItem.objectName === "dashboardScreen")) return
        stack.pop(null)
        (stack.get(0) as StartScreen)._openDashboard()
    }

    Loader {
        id: screens
        anchors.fill: parent
        sourceComponent: AgentController.loading ? loadingComponent : screensComponent
    }

    Component {
        id: loadingComponent
        Item {
            BusyIndicator {
                objectName: "loadingSpinner"
                anchors.centerIn: parent
                running: true
            }
        }
    }

    Component {
        id: screensComponent
        StackView {
            id: stack
            objectName: "stack"
            initialItem: StartScreen {}

            // A page with its own back handling (the dashboard's web
            // history) gets the request instead of being popped.
            Shortcut {
                sequences: [StandardKey.Back] // qmllint disable unqualified
                enabled: stack.depth > 1
                onActivated: {
                    const page = stack.currentItem
                    if (page && typeof page.handleBack === "function") page.handleBack()
                    else stack.pop()
                }
            }
        }
    }
}
