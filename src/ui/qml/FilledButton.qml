import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Obrisk

// The filled button: its label in a colour that reads on the primary colour
// in both themes; while `busy`, a small progress indicator in its place.
KeyButton {
    id: control

    property bool busy: false

    highlighted: true
    Material.elevation: 0
    Accessible.description: busy ? qsTr("Working…") : ""

    // The label sizes the item, which is therefore made at once.
    contentItem: Item { // qmllint disable deferred-property-id
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight

        Label {
            id: label
            Accessible.ignored: true
            anchors.fill: parent
            text: control.text
            font: control.font
            opacity: control.busy ? 0 : 1
            color: control.enabled ? Theme.onPrimary : control.Material.hintTextColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        BusyIndicator {
            objectName: control.objectName + "Busy"
            anchors.centerIn: parent
            width: 28
            height: 28
            running: control.busy
            visible: running
            Accessible.ignored: true
        }
    }

    FocusRing {}
}
