import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A scrolling column of at most `maxWidth`, centred across the window and,
// when `centred`, also down it while the content fits.
Flickable {
    id: flick

    property real maxWidth: Theme.columnWidth
    property real margin: width < Theme.narrowWindow ? Theme.spacingLarge : Theme.spacingHuge
    property bool centred: false
    default property alias content: column.data
    property alias spacing: column.spacing

    clip: true
    contentWidth: width
    contentHeight: Math.max(column.implicitHeight + 2 * margin, centred ? height : 0)
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    // Keyboard focus moving to a control out of view scrolls it in.
    Connections {
        target: flick.Window.window
        function onActiveFocusItemChanged() { flick._reveal(flick.Window.window.activeFocusItem) }
    }

    function _reveal(item) {
        let inside = item
        while (inside && inside !== column) inside = inside.parent
        if (!inside) return
        const top = column.y + item.mapToItem(column, 0, 0).y
        const bottom = top + item.height
        if (top < contentY + margin)
            contentY = Math.max(0, top - margin)
        else if (bottom > contentY + height - margin)
            contentY = Math.min(contentHeight - height, bottom - height + margin)
    }

    ColumnLayout {
        id: column
        width: Math.min(flick.width - 2 * flick.margin, flick.maxWidth)
        x: (flick.width - width) / 2
        y: flick.centred ? Math.max(flick.margin, (flick.height - implicitHeight) / 2) : flick.margin
        spacing: Theme.spacingMedium
    }
}
