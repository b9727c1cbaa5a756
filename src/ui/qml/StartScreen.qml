import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// The hub: whether this computer is connected, and the ways on to pairing
// or the shared folders ("Connect") and to the web app ("Dashboard").
Page {
    id: startScreen
    objectName: "startScreen"

    background: null
    Accessible.role: Accessible.Pane
    Accessible.name: "Zenthra"

    function _openConnect() {
        StackView.view.push(connectComponent)
    }

    // By address, so the web engine loads only when the dashboard first opens.
    function _openDashboard() {
        const page = StackView.view.push(Qt.resolvedUrl("DashboardScreen.qml"))
        if (page) page.closed.connect(result => startScreen._dashboardClosed(page, result))
    }

    // The dashboard closed itself, with a text result or none.
    function _dashboardClosed(page, result) {
        const view = page.StackView.view
        if (view && view.currentItem === page) view.pop()
        const shown = startScreen.StackView.index >= 0
        if (Rules.opensConnectAfterDashboard(result, shown)) _openConnect()
    }

    Component {
        id: connectComponent
        ConnectPage {}
    }

    // The status line for assistive technology (the card shows it as its
    // subtitle).
    StatusElement {
        id: statusLine
        objectName: "startStatus"
        text: Rules.connectStatusLine(AgentController.paired, AgentController.paused,
                                      AgentController.deviceName, AgentController.state)
    }

    ScrollColumn {
        anchors.fill: parent
        centred: true
        maxWidth: 520
        spacing: Theme.spacingLarge

        Image {
            objectName: "appIcon"
            source: Qt.resolvedUrl("../assets/icon.png")
            sourceSize.width: 192
            sourceSize.height: 192
            Layout.preferredWidth: 96
            Layout.preferredHeight: 96
            Layout.alignment: Qt.AlignHCenter
            Accessible.ignored: true
        }
        Label {
            objectName: "productName"
            text: "Zenthra"
            font.pixelSize: 30
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.bottomMargin: Theme.spacingLarge
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        BigButton {
            objectName: "connectCard"
            iconName: Rules.connectIcon(AgentController.paired)
            title: qsTr("Connect")
            subtitle: statusLine.text
            focus: true
            Layout.fillWidth: true
            onClicked: startScreen._openConnect()
        }
        BigButton {
            objectName: "dashboardCard"
            iconName: "dashboard"
            title: qsTr("Dashboard")
            subtitle: qsTr("All your storage and files, like on the website")
            Layout.fillWidth: true
            onClicked: startScreen._openDashboard()
        }
    }
}
