import QtQuick
import QtQuick.Controls
import Obrisk

// The page "Connect" opens: the pair screen while this computer is not
// paired, the home screen once it is. It switches by itself whenever the
// controller's configuration is created or cleared.
FocusScope {
    id: connectPage
    objectName: "connectPage"

    function goBack() {
        StackView.view.pop()
    }

    Loader {
        id: body
        anchors.fill: parent
        focus: true
        sourceComponent: AgentController.paired ? homeComponent : pairComponent
    }

    Component {
        id: pairComponent
        Page {
            objectName: "pairPage"
            Accessible.role: Accessible.Pane
            Accessible.name: qsTr("Connect")
            focus: true
            background: null
            header: TitleBar {
                title: qsTr("Connect")
                onBack: connectPage.goBack() // qmllint disable unqualified
            }
            PairScreen {
                anchors.fill: parent
                focus: true
            }
        }
    }

    Component {
        id: homeComponent
        HomeScreen {
            focus: true
            onBack: connectPage.goBack() // qmllint disable unqualified
        }
    }
}
