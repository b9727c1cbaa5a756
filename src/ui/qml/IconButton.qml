import QtQuick
import QtQuick.Controls
import Obrisk

// A round icon button; its tooltip doubles as its accessible name.
KeyButton {
    id: control

    property string iconName
    property string tip

    icon.source: Qt.resolvedUrl("../assets/ic-" + iconName + ".svg")
    icon.width: 24
    icon.height: 24
    display: AbstractButton.IconOnly
    flat: true
    hoverEnabled: true
    padding: 6
    horizontalPadding: padding
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0

    ToolTip.text: tip
    ToolTip.visible: tip !== "" && (hovered || visualFocus)
    ToolTip.delay: visualFocus ? 0 : Theme.tooltipDelay
    Accessible.name: tip
    Accessible.role: Accessible.Button

    // A round touch target, tinted while hovered or pressed.
    background: Rectangle {
        implicitWidth: 48
        implicitHeight: 48
        radius: width / 2
        color: Theme.primary
        opacity: control.down ? 0.14 : control.hovered ? 0.06 : 0
    }

    FocusRing {}
}
