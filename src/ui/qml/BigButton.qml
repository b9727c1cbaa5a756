import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Obrisk

// A large card that reacts to a tap as a whole: an icon, the title above
// the subtitle, and a forward chevron at the trailing edge.
AbstractButton {
    id: card

    property string iconName
    property string title
    property string subtitle

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 16
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(80, contentItem.implicitHeight + topPadding + bottomPadding)

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 16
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
        spacing: 16

        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: 24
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
