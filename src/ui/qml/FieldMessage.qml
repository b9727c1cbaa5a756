import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A form field's validation message, in the theme's error colour.
Label {
    color: Theme.error
    font.pixelSize: 13
    wrapMode: Text.Wrap
    visible: text !== ""
    Layout.fillWidth: true
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    Accessible.ignored: text === ""
}
