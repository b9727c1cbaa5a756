import QtQuick

// The agent's state for assistive technology: an element with the status
// role whose name changes with the state, so screen readers announce it.
// It shows nothing; the screen draws the state its own way.
Item {
    property string text
    property string detail

    width: 1
    height: 1
    Accessible.role: Accessible.StatusBar
    Accessible.name: text
    Accessible.description: detail
}
