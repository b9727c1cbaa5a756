import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// Pairing by typed code: validates the two fields when the button is
// pressed, pairs through the controller and shows a failure's text. On
// success the connect page replaces this screen; it never navigates.
FocusScope {
    id: pairScreen
    objectName: "pairScreen"

    property bool _busy: false
    property string _error: ""
    property string _codeError: ""
    property string _nameError: ""
    // The pairing request in flight, -1 when none.
    property int _ticket: -1

    // The default name fills the field once it is known, unless the user
    // typed one first.
    DefaultDeviceName {
        onArrived: name => {
            if (nameField.text === "") nameField.text = name
        }
    }

    function _pair() {
        if (_busy) return
        _codeError = Rules.pairingCodeError(codeField.text)
        _nameError = Rules.deviceNameError(nameField.text)
        if (_codeError !== "" || _nameError !== "") return
        _busy = true
        _error = ""
        _ticket = AgentController.requestPair(codeField.text, nameField.text, PairingAddress.url)
    }

    // Answers reach this screen only while it is shown.
    Connections {
        target: AgentController
        function onOperationFinished(ticket, ok, error) {
            if (ticket !== pairScreen._ticket) return
            pairScreen._ticket = -1
            if (!ok) pairScreen._error = error
            pairScreen._busy = false
        }
    }

    ScrollColumn {
        anchors.fill: parent
        centred: true
        maxWidth: 440
        spacing: Theme.spacingSmall

        Icon {
            glyph: "hub"
            size: 56
            color: Theme.primary
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: qsTr("Pair with Zenthra")
            font.pixelSize: 24
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingSmall
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            objectName: "pairHelp"
            text: qsTr("Easiest: go back, open Dashboard, sign in and tap Add storage → A computer → Connect this computer. Or type a pairing code here.")
            color: Theme.mutedText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.bottomMargin: Theme.spacingLarge
        }

        // The field's visible label; the field carries the same name.
        Label {
            text: codeField.Accessible.name
            Accessible.ignored: true
            font.pixelSize: 13
            font.weight: Font.Medium
            color: pairScreen._codeError ? Theme.error : Theme.mutedText
        }
        TextField {
            id: codeField
            objectName: "codeField"
            placeholderText: "ABCD-EFGH"
            font.family: Theme.monospaceFamily
            font.capitalization: Font.AllUppercase
            font.letterSpacing: 1
            inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
            selectByMouse: true
            focus: true
            Layout.fillWidth: true
            Accessible.name: qsTr("Pairing code")
            Accessible.description: pairScreen._codeError
            onAccepted: pairScreen._pair()
        }
        FieldMessage {
            objectName: "codeMessage"
            text: pairScreen._codeError
        }

        Label {
            text: nameField.Accessible.name
            Accessible.ignored: true
            font.pixelSize: 13
            font.weight: Font.Medium
            color: pairScreen._nameError ? Theme.error : Theme.mutedText
            Layout.topMargin: Theme.spacingSmall
        }
        TextField {
            id: nameField
            objectName: "nameField"
            selectByMouse: true
            Layout.fillWidth: true
            Accessible.name: qsTr("Device name")
            Accessible.description: pairScreen._nameError
            onAccepted: pairScreen._pair()
        }
        FieldMessage {
            objectName: "nameMessage"
            text: pairScreen._nameError
        }

        FieldMessage {
            objectName: "pairError"
            text: pairScreen._error
            Layout.topMargin: Theme.spacingSmall
        }

        FilledButton {
            objectName: "pairButton"
            text: qsTr("Pair this device")
            busy: pairScreen._busy
            enabled: !pairScreen._busy
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingMedium
            Layout.preferredHeight: 48
            onClicked: pairScreen._pair()
        }
    }
}
