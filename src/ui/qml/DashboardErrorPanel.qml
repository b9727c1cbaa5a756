import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// What the dashboard shows instead of the web app when it cannot open it:
// why, the server it tried, the failure's own text and "Try again".
ScrollColumn {
    id: panel
    objectName: "errorPanel"

    required property string server
    required property string error

    signal tryAgain()

    centred: true
    spacing: Theme.spacingMedium

    Icon {
        glyph: "cloud-off"
        size: 72
        color: Theme.mutedText
        Layout.alignment: Qt.AlignHCenter
    }
    Label {
        objectName: "errorTitle"
        text: qsTr("Can't open Zenthra")
        font.pixelSize: 22
        font.weight: Font.Medium
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "errorHint"
        text: qsTr("Check your internet connection. This page reopens by itself when Zenthra can be reached. Server: %1")
              .arg(panel.server)
        color: Theme.mutedText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Label {
        objectName: "errorText"
        text: panel.error
        Accessible.ignored: text === ""
        color: Theme.mutedText
        font.pixelSize: 12
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    FilledButton {
        id: tryAgainButton
        objectName: "tryAgainButton"
        text: qsTr("Try again")
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: Theme.spacingSmall
        onClicked: panel.tryAgain()

        contentItem: Row {
            spacing: Theme.spacingSmall
            Icon {
                glyph: "refresh"
                size: 18
                color: Theme.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: tryAgainButton.text
                font: tryAgainButton.font
                Accessible.ignored: true
                color: Theme.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
