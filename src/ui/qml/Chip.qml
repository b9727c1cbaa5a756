import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A suggestion: "Share " and a folder, one tap to add it.
AbstractButton {
    id: chip

    property string path

    text: qsTr("Share %1").arg(Rules.readablePath(path))
    ToolTip.text: path
    ToolTip.visible: hovered
    ToolTip.delay: 600
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    leftPadding: 12
    rightPadding: 14
    implicitHeight: 36
    implicitWidth: Math.min(contentItem.implicitWidth + leftPadding + rightPadding,
                            parent ? parent.width : Infinity)
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 8
        color: chip.down ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.16)
             : chip.hovered ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
             : "transparent"
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.visualFocus ? Theme.primary : Theme.outline
    }

    contentItem: RowLayout {
        spacing: 8

        Icon {
            glyph: "storage"
            size: 18
            color: Theme.primary
        }
        Label {
            text: chip.text
            elide: Text.ElideMiddle
            Accessible.ignored: true
            Layout.fillWidth: true
        }
    }
}
