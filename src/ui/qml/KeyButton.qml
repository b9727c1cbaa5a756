import QtQuick
import QtQuick.Controls

// The base of every button: Return and Enter press it as Space does, and so
// does an assistive technology's Press action, each only while it is enabled.
Button {
    id: control

    focusPolicy: Qt.StrongFocus
    font.capitalization: Font.MixedCase
    Accessible.name: text
    Accessible.onPressAction: control.press()
    Keys.onReturnPressed: control.press()
    Keys.onEnterPressed: control.press()

    function press() {
        if (enabled) clicked()
    }
}
