import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A message at the foot of its parent, said as an alert while it shows, with
// the actions placed inside it at its end. With a `timeout` it hides itself
// that many milliseconds after `show()`; without, it stays until acted on.
Pane {
    id: bar

    required property string text
    // The message label's object name, for the tests.
    property alias messageName: message.objectName
    property int timeout: 0
    default property alias actions: actionRow.data

    function show() {
        visible = true
        if (timeout > 0) hideTimer.restart()
    }

    visible: false
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: Theme.spacingLarge
    width: Math.min(Theme.messageBarWidth, parent.width - 2 * Theme.spacingLarge)
    z: 3
    // Buttons bring their own margin.
    padding: actionRow.visible ? Theme.spacingSmall : Theme.spacingLarge
    leftPadding: Theme.spacingLarge
    background: Rectangle {
        radius: Theme.radiusSmall
        color: Theme.snackbar
    }

    RowLayout {
        anchors.fill: parent
        spacing: Theme.spacingSmall

        Label {
            id: message
            text: bar.text
            color: Theme.onSnackbar
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            // Said as an alert while the bar shows.
            Accessible.ignored: true
            StatusElement {
                alert: true
                text: message.text
            }
        }
        RowLayout {
            id: actionRow
            visible: children.length > 0
            spacing: Theme.spacingSmall
        }
    }

    Timer {
        id: hideTimer
        interval: bar.timeout
        onTriggered: bar.visible = false
    }
}
