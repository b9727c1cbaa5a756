import QtQuick
import QtQuick.Controls

// A round icon button; its tooltip doubles as its accessible name.
ToolButton {
    id: control

    property string iconName
    property string tip

    icon.source: Qt.resolvedUrl("../assets/ic-" + iconName + ".svg")
    icon.width: 24
    icon.height: 24
    display: AbstractButton.IconOnly
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    ToolTip.text: tip
    ToolTip.visible: tip !== "" && (hovered || visualFocus)
    ToolTip.delay: visualFocus ? 0 : 600
    Accessible.name: tip
    Accessible.role: Accessible.Button
    Accessible.onPressAction: if (enabled) clicked()

    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    FocusRing {}
}
