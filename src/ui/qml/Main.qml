import QtQuick
import QtQuick.Controls

ApplicationWindow {
    title: "Zenthra"
    BusyIndicator { anchors.centerIn: parent; running: true }
}
