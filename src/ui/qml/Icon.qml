import QtQuick
import QtQuick.Controls.impl

// One of our monochrome icons (assets/ic-GLYPH.svg), tinted with `color`.
IconImage {
    property string glyph
    property real size: 24

    source: glyph ? Qt.resolvedUrl("../assets/ic-" + glyph + ".svg") : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    Accessible.ignored: true
}
