import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A form field's validation message, in the theme's error colour. Said as an
// alert while it shows (a label cannot take that role itself); the field
// carries the same text as its description.
Label {
    id: message

    color: Theme.error
    font.pixelSize: 13
    wrapMode: Text.Wrap
    visible: text !== ""
    Layout.fillWidth: true
    Accessible.ignored: true

    StatusElement {
        alert: true
        text: message.text
    }
}
