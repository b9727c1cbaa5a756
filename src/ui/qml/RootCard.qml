import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// One shared folder, with its "Stop sharing" button.
Rectangle {
    id: card
    objectName: "rootCard"

    property string path
    property bool missing

    signal stopSharing()

    radius: Theme.radiusMedium
    color: Theme.surface
    implicitHeight: Math.max(56, row.implicitHeight + 2 * Theme.spacingSmall)
    Accessible.role: Accessible.ListItem
    Accessible.name: path
    Accessible.description: missing ? missingLine.text : ""

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingLarge
        anchors.rightMargin: Theme.spacingTiny
        spacing: Theme.spacingLarge

        Icon {
            glyph: card.missing ? "drive-off" : "folder"
            color: card.missing ? Theme.statusColour("orange") : Theme.primary
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter

            Label {
                objectName: "rootPath"
                Accessible.ignored: true
                text: Rules.readablePath(card.path)
                elide: Text.ElideMiddle
                Layout.fillWidth: true

                // The full path, whenever the title does not show it all.
                HoverHandler { id: pathHover }
                ToolTip.text: card.path
                ToolTip.visible: (truncated || text !== card.path) && pathHover.hovered
                ToolTip.delay: Theme.tooltipDelay
            }
            Label {
                id: missingLine
                objectName: "rootMissing"
                Accessible.ignored: true
                visible: card.missing
                text: qsTr("Not plugged in. Anything sent to it waits until it’s back.")
                color: Theme.mutedText
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        IconButton {
            objectName: "stopSharingButton"
            iconName: "close"
            tip: qsTr("Stop sharing")
            Accessible.description: card.path
            onClicked: card.stopSharing()
        }
    }
}
