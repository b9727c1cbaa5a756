import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Obrisk

// The filled (highlighted) button, with a label colour that reads on the
// primary colour in both themes.
Button {
    highlighted: true
    font.capitalization: Font.MixedCase
    focusPolicy: Qt.StrongFocus
    Material.foreground: Theme.onPrimary
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
