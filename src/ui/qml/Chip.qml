import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A suggestion: "Share " and a folder, one tap to add it.
KeyButton {
    id: chip

    property string path

    text: qsTr("Share %1").arg(Rules.readablePath(path))
    ToolTip.text: path
    ToolTip.visible: hovered
    ToolTip.delay: Theme.tooltipDelay
    hoverEnabled: true
    topInset: 0
    bottomInset: 0
    // The label inside takes the body text's font, not a button's.
    font.weight: Font.Normal
    padding: 0
    leftPadding: Theme.spacingMedium
    rightPadding: Theme.spacingMedium
    implicitHeight: 36
    implicitWidth: Math.min(contentItem.implicitWidth + leftPadding + rightPadding,
                            parent ? parent.width : Infinity)
    Accessible.role: Accessible.Button

    background: Rectangle {
        radius: Theme.radiusSmall
        color: chip.down ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.16)
             : chip.hovered ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
             : "transparent"
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.visualFocus ? Theme.primary : Theme.outline
    }

    contentItem: RowLayout {
        spacing: Theme.spacingSmall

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
