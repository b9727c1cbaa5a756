import QtQuick
import QtQuick.Controls.impl

// One of our monochrome icons (assets/ic-NAME.svg), tinted with `color`.
IconImage {
    property string name
    property real size: 24

    source: name ? Qt.resolvedUrl("../assets/ic-" + name + ".svg") : ""
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    Accessible.ignored: true
}
