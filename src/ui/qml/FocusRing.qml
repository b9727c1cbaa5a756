import QtQuick
import Obrisk

// The keyboard focus ring drawn around a control (its parent) while it has
// visual focus, in both themes.
Rectangle {
    // Any control with visualFocus (a Control or an AbstractButton).
    property var control: parent

    anchors.fill: parent
    anchors.margins: -1
    z: 10
    radius: Math.min(width, height) / 2 > 20 ? Theme.radiusSmall : Math.min(width, height) / 2
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: control.visualFocus
    Accessible.ignored: true
}
