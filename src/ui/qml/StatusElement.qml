import QtQuick

// The agent's state for assistive technology: an element with the status
// role whose name changes with the state, so screen readers announce it; or,
// as an `alert`, a message bar's text while the bar shows. It shows nothing;
// the screen draws it its own way. (Controls and labels reset the role they
// are given, hence an element of its own.)
Item {
    property string text
    property string detail
    property bool alert: false

    width: 1
    height: 1
    Accessible.role: alert ? Accessible.AlertMessage : Accessible.StatusBar
    Accessible.name: text
    Accessible.description: detail
}
