import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A large card that reacts to a tap as a whole: an icon, the title above
// the subtitle, and a forward chevron at the trailing edge.
KeyButton {
    id: card

    property string iconName
    property string title
    property string subtitle

    hoverEnabled: true
    padding: Theme.spacingLarge
    horizontalPadding: padding
    topInset: 0
    bottomInset: 0
    // The labels inside take the body text's font, not a button's.
    font.weight: Font.Normal
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(80, contentItem.implicitHeight + topPadding + bottomPadding)

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle

    background: Rectangle {
        radius: Theme.radiusLarge
        color: Theme.surface
        border.width: card.visualFocus ? 2 : 0
        border.color: Theme.primary

        // Hover and press feedback.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.primary
            opacity: card.down ? 0.14 : card.hovered ? 0.06 : 0
        }
    }

    contentItem: RowLayout {
        spacing: Theme.spacingLarge

        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: width / 2
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, Theme.dark ? 0.18 : 0.12)
            Layout.alignment: Qt.AlignVCenter

            Icon {
                anchors.centerIn: parent
                glyph: card.iconName
                color: Theme.primary
            }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter

            Label {
                objectName: "cardTitle"
                Accessible.ignored: true
                text: card.title
                font.pixelSize: 17
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                objectName: "cardSubtitle"
                Accessible.ignored: true
                text: card.subtitle
                color: Theme.mutedText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Icon {
            glyph: "chevron-right"
            color: Theme.mutedText
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
