import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Obrisk

// A question with Cancel and one filled answer, over a dimmed window. It
// takes the keyboard focus on Cancel while open; the screen gives it back
// where it belongs on close. The text's object name is NAMEText.
Dialog {
    id: dialog

    required property string text
    required property string acceptText
    required property string acceptName
    property string cancelName: objectName + "Cancel"

    anchors.centerIn: Overlay.overlay
    width: Math.min(Theme.dialogWidth, parent.width - 2 * Theme.spacingLarge)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Material.background: Theme.dark ? Theme.surface : Theme.background
    // The style's shadow draws stray corners under Xvfb; the scrim is enough.
    Material.elevation: 0
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.6 : 0.4) }
    onOpened: cancelButton.forceActiveFocus()

    Label {
        objectName: dialog.objectName + "Text"
        text: dialog.text
        wrapMode: Text.Wrap
        width: dialog.availableWidth
    }

    // Each button says what it does itself, in the order the desktop's
    // dialogs use: Cancel first.
    footer: DialogButtonBox {
        KeyButton {
            id: cancelButton
            objectName: dialog.cancelName
            text: qsTr("Cancel")
            flat: true
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: dialog.acceptName
            text: dialog.acceptText
            onClicked: dialog.accept()
        }
    }
}
