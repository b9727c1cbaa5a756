import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Obrisk

// The paired computer: the agent's state, the shared folders, suggestions,
// pause and resume, and unpairing. It keeps no state of its own; every
// change goes through a controller operation.
Page {
    id: home
    objectName: "homeScreen"

    readonly property var roots: AgentController.roots
    readonly property bool hasRoots: roots.length > 0
    readonly property var look: Rules.homeStatusLook(AgentController.paused, AgentController.state, hasRoots)

    signal back()

    background: null

    // Adds one folder; without a path the user picks it.
    function _addRoot(path) {
        if (path) _share(path)
        else folderDialog.open()
    }

    function _share(path) {
        if (!AgentController.paired) return
        AgentController.requestSetRoots(Rules.rootsWith(AgentController.roots, path))
    }

    function _confirmUnpair() {
        unpairDialog.open()
    }

    header: TitleBar {
        title: "Zenthra"
        onBack: home.back()

        IconButton {
            id: unpairButton
            objectName: "unpairButton"
            iconName: "logout"
            tip: qsTr("Unpair")
            onClicked: home._confirmUnpair()
        }
    }

    StatusElement {
        objectName: "homeStatus"
        text: home.look.label
        detail: statusDetail.text
    }

    ScrollColumn {
        anchors.fill: parent
        maxWidth: 640
        spacing: Theme.spacingMedium

        // The status card.
        Rectangle {
            objectName: "statusCard"
            radius: Theme.radiusLarge
            color: Theme.surface
            implicitHeight: statusRow.implicitHeight + 2 * statusRow.anchors.margins
            Layout.fillWidth: true

            RowLayout {
                id: statusRow
                anchors.fill: parent
                anchors.margins: Theme.spacingLarge
                spacing: Theme.spacingLarge

                Icon {
                    objectName: "statusIcon"
                    glyph: home.look.icon
                    size: 40
                    color: Theme.statusColour(home.look.colour)
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    spacing: Theme.spacingTiny
                    Layout.fillWidth: true

                    Label {
                        objectName: "statusLabel"
                        text: home.look.label
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        // The status element below says it to assistive technology.
                        Accessible.ignored: true
                    }
                    Label {
                        id: statusDetail
                        objectName: "statusDetail"
                        text: Rules.homeStatusDetail(AgentController.deviceName, AgentController.workspaceName,
                                                     AgentController.paused,
                                                     Rules.readableText(AgentController.lastActivity, home.roots),
                                                     Rules.readableText(AgentController.message, home.roots))
                        color: Theme.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                IconButton {
                    objectName: "pauseResumeButton"
                    visible: Rules.offersPauseResume(home.hasRoots, AgentController.state)
                    iconName: AgentController.paused ? "play" : "pause"
                    tip: AgentController.paused ? qsTr("Resume") : qsTr("Pause")
                    Layout.alignment: Qt.AlignVCenter
                    onClicked: AgentController.paused ? AgentController.requestStart() : AgentController.requestStop()
                }
            }
        }

        Label {
            objectName: "keepsRunningNote"
            text: Rules.keepsRunningNote(Rules.trayShown, AgentController.startsAtSignIn)
            color: Theme.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingTiny
            Layout.rightMargin: Theme.spacingTiny
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingMedium

            Label {
                text: qsTr("Shared with Zenthra")
                font.pixelSize: 18
                font.weight: Font.DemiBold
                // Wraps rather than cut: longer in other languages.
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            KeyButton {
                objectName: "addFolderButton"
                text: qsTr("Add folder")
                flat: true
                highlighted: true
                icon.source: Qt.resolvedUrl("../assets/ic-add.svg")
                icon.width: 20
                icon.height: 20
                onClicked: home._addRoot("")
            }
        }

        Label {
            objectName: "emptyRootsText"
            visible: !home.hasRoots
            text: qsTr("Nothing is shared yet. Zenthra can only see and manage the folders you add here.")
            color: Theme.mutedText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingTiny
            Layout.rightMargin: Theme.spacingTiny
        }

        Repeater {
            model: home.roots

            RootCard {
                required property string modelData
                path: modelData
                missing: Rules.rootIsMissing(modelData, AgentController.missingRoots)
                Layout.fillWidth: true
                onStopSharing: AgentController.requestSetRoots(Rules.rootsWithout(AgentController.roots, modelData))
            }
        }

        Flow {
            objectName: "suggestions"
            readonly property var offered: Rules.suggestionsToOffer(AgentController.suggestedRoots(), home.roots)
            visible: offered.length > 0
            spacing: Theme.spacingSmall
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingTiny

            Repeater {
                model: parent.offered

                Chip {
                    required property string modelData
                    objectName: "suggestionChip"
                    path: modelData
                    onClicked: home._addRoot(modelData) // qmllint disable unqualified
                }
            }
        }

        Switch {
            objectName: "startAtSignInSwitch"
            text: qsTr("Start Zenthra when I sign in")
            checked: AgentController.startsAtSignIn
            // The controller's answer decides, not the toggle alone.
            onToggled: {
                AgentController.requestStartAtSignIn(checked)
                checked = Qt.binding(() => AgentController.startsAtSignIn)
            }
            Accessible.name: text
            // In line with the cards above it.
            leftPadding: 0
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingSmall
        }

        Label {
            objectName: "countersText"
            text: Rules.countersText(AgentController.indexed, AgentController.commandsRun) // qmllint disable type
            color: Theme.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingMedium
            Layout.leftMargin: Theme.spacingTiny
            Layout.rightMargin: Theme.spacingTiny
        }
    }

    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: qsTr("Add folder")
        onAccepted: home._share(Rules.localPath(selectedFolder))
    }

    ConfirmDialog {
        id: unpairDialog
        objectName: "unpairDialog"
        title: qsTr("Unpair this device?")
        text: qsTr("Zenthra will stop accessing this device. You can pair it again with a new code.")
        acceptText: qsTr("Unpair")
        acceptName: "unpairConfirm"
        cancelName: "unpairCancel"
        onClosed: if (AgentController.paired) unpairButton.forceActiveFocus()
        onAccepted: AgentController.requestUnpair()
    }
}
