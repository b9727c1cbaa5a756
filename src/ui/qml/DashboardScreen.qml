import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// Placeholder until the web app view arrives. The page closes by emitting
// `closed` with its result ("connect" sends the user on to the connect
// page) or with none when the user just goes back; its opener pops it.
Page {
    id: dashboard
    objectName: "dashboardScreen"

    signal closed(var result)

    background: null
    header: TitleBar {
        title: "Dashboard"
        onBack: dashboard.closed(undefined)
    }

    ScrollColumn {
        anchors.fill: parent
        centred: true

        Label {
            text: "The dashboard opens here."
            color: Theme.mutedText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
