import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Obrisk

// A page's title bar: back, the title, and the page's actions at the end.
ToolBar {
    id: bar

    property string title
    default property alias actions: actionRow.data

    signal back()

    Material.background: Theme.background
    Material.elevation: 0

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingTiny
        anchors.rightMargin: Theme.spacingTiny
        spacing: Theme.spacingTiny

        IconButton {
            objectName: "backButton"
            iconName: "arrow-back"
            tip: qsTr("Back")
            onClicked: bar.back()
        }
        Label {
            text: bar.title
            font.pixelSize: 20
            font.weight: Font.Medium
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        RowLayout {
            id: actionRow
            spacing: 0
        }
    }
}
