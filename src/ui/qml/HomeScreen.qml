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
    // Folders waiting for the storage-access answer, by ticket ("" for
    // "pick one").
    property var _pendingAdds: ({})

    signal back()

    background: null

    // Adds one folder; without a path the user picks it.
    function _addRoot(path) {
        _pendingAdds[AgentController.requestStorageAccess()] = path || ""
    }

    function _share(path) {
        if (!AgentController.paired) return
        AgentController.requestSetRoots(Rules.rootsWith(AgentController.roots, path))
    }

    function _confirmUnpair() {
        unpairDialog.open()
    }

    // Answers reach this screen only while it is shown.
    Connections {
        target: AgentController
        function onOperationFinished(ticket, ok, error) {
            if (!(ticket in home._pendingAdds)) return
            const path = home._pendingAdds[ticket]
            delete home._pendingAdds[ticket]
            if (!ok) accessBar.show()
            else if (path !== "") home._share(path)
            else folderDialog.open()
        }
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
        spacing: 12

        // The status card.
        Rectangle {
            objectName: "statusCard"
            radius: 16
            color: Theme.surface
            implicitHeight: statusRow.implicitHeight + 32
            Layout.fillWidth: true

            RowLayout {
                id: statusRow
                anchors.fill: parent
                anchors.margins: 16
                spacing: 16

                Icon {
                    objectName: "statusIcon"
                    glyph: home.look.icon
                    size: 40
                    color: Theme.statusColour(home.look.colour)
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    spacing: 4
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
            Layout.leftMargin: 4
            Layout.rightMargin: 4
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12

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
            Button {
                objectName: "addFolderButton"
                text: qsTr("Add folder")
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.StrongFocus
                icon.source: Qt.resolvedUrl("../assets/ic-add.svg")
                icon.width: 20
                icon.height: 20
                Accessible.name: text
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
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
            Layout.leftMargin: 4
            Layout.rightMargin: 4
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
            spacing: 8
            Layout.fillWidth: true
            Layout.topMargin: 4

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
            Layout.fillWidth: true
            Layout.topMargin: 8
        }

        Label {
            objectName: "countersText"
            text: Rules.countersText(AgentController.indexed, AgentController.commandsRun) // qmllint disable type
            color: Theme.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.leftMargin: 4
            Layout.rightMargin: 4
        }
    }

    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: qsTr("Add folder")
        onAccepted: home._share(Rules.localPath(selectedFolder))
    }

    Dialog {
        id: unpairDialog
        objectName: "unpairDialog"
        title: qsTr("Unpair this device?")
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(420, home.width - 32)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // Takes the keyboard focus while open and gives it back on close.
        focus: true
        onOpened: unpairCancel.forceActiveFocus()
        onClosed: if (AgentController.paired) unpairButton.forceActiveFocus()
        onAccepted: AgentController.requestUnpair()
        Material.background: Theme.dark ? Theme.surface : Theme.background
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.6 : 0.4) }

        Label {
            text: qsTr("Zenthra will stop accessing this device. You can pair it again with a new code.")
            wrapMode: Text.Wrap
            width: unpairDialog.availableWidth
        }

        footer: DialogButtonBox {
            Button {
                id: unpairCancel
                objectName: "unpairCancel"
                text: qsTr("Cancel")
                flat: true
                font.capitalization: Font.MixedCase
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
                Accessible.name: text
            }
            FilledButton {
                objectName: "unpairConfirm"
                text: qsTr("Unpair")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            }
        }
    }

    // A transient message bar.
    Popup {
        id: accessBar
        objectName: "accessBar"
        x: (home.width - width) / 2
        y: home.height - height - 16
        width: Math.min(560, home.width - 32)
        padding: 16
        closePolicy: Popup.NoAutoClose

        function show() {
            open()
            accessTimer.restart()
        }

        background: Rectangle {
            radius: 8
            color: Theme.snackbar
        }
        contentItem: Label {
            text: qsTr("Zenthra needs \"All files access\" to manage your files. Enable it in Settings.")
            color: Theme.onSnackbar
            wrapMode: Text.Wrap
            // Said as an alert while the bar shows.
            Accessible.ignored: true
            StatusElement {
                alert: true
                text: parent.text
            }
        }
        Timer {
            id: accessTimer
            interval: 4000
            onTriggered: accessBar.close()
        }
    }
}
