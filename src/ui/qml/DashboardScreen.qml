import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtWebEngine
import QtWebChannel
import Obrisk

// The Zenthra web app inside the program. Its opener loads this file by
// address when the dashboard is first opened, so the web engine stays
// unloaded until then. The page closes by emitting `closed` with its
// result: "connect" after pairing from the page sends the user on to
// choosing folders; no result when the user just goes back.
Page {
    id: dashboard
    objectName: "dashboardScreen"

    signal closed(var result)

    // The web view wrapper (null until created), and whether returning to
    // the program should reload it (the user went to finish a sign-in in
    // the browser).
    property var _web: null
    property bool _reloadOnResume: false
    property bool _closing: false

    background: null
    header: TitleBar {
        title: qsTr("Dashboard")
        onBack: dashboard._close(undefined)

        IconButton {
            objectName: "reloadButton"
            iconName: "refresh"
            tip: qsTr("Reload")
            onClicked: if (dashboard._web) dashboard._web.reload()
        }
    }

    Component.onCompleted: _open()

    function _close(result) {
        if (_closing) return
        _closing = true
        closed(result)
    }

    function _open() {
        try {
            const web = mobileWebComponent.createObject(body)
            if (!web) throw new Error(mobileWebComponent.errorString().trim() || qsTr("the web view could not be created."))
            _web = web
            web.view.forceActiveFocus()
            web.load(bridge.base)
        } catch (failure) {
            _startFailed(failure)
        }
    }

    // Loads an address in the existing web view; one it cannot load at all
    // shows the panel as at start.
    function _load(address) {
        try {
            _web.load(address)
        } catch (failure) {
            _startFailed(failure)
        }
    }

    function _startFailed(failure) {
        bridge.setStartError(qsTr("The built-in browser could not start: %1").arg(failure.message || String(failure)))
    }

    // System back (key or gesture): back in the web history first.
    function handleBack() {
        if (_web && _web.goBack()) return
        _close(undefined)
    }

    function _tryAgain() {
        bridge.setError(null)
        if (!_web) _open()
        else _load(bridge.base)
    }

    function _downloadFinished(download) {
        if (_closing || !download.isFinished) return
        downloadMessage.text = download.state === WebEngineDownloadRequest.DownloadCompleted
            ? qsTr("Saved %1 in %2.").arg(download.downloadFileName).arg(download.downloadDirectory)
            : qsTr("%1 could not be saved: %2").arg(download.downloadFileName).arg(download.interruptReasonString)
        downloadBar.visible = true
        downloadTimer.restart()
    }

    function _offerBrowser() {
        const address = (_web && _web.currentUrl()) || bridge.base
        if (_closing) return
        browserDialog.address = address
        browserDialog.open()
    }

    DashboardBridge {
        id: bridge
        objectName: "dashboardBridge"
        controller: AgentController
        pageUrl: dashboard._web ? dashboard._web.view.url : ""

        onOfferBrowser: dashboard._offerBrowser()
        onPageScript: script => {
            if (dashboard._web) dashboard._web.runJs(script)
        }
        onPairedFromPage: if (!dashboard._closing) pairedBar.visible = true
        onServerBack: {
            const address = dashboard._web ? dashboard._web.currentUrl() : null
            bridge.setError(null)
            if (!dashboard._web) dashboard._open()
            else dashboard._load(address || bridge.base)
        }
    }

    // Kept on disk, so a sign-in to the web app lasts across restarts.
    WebEngineProfile {
        id: dashboardProfile
        storageName: "dashboard"
        offTheRecord: false
        persistentStoragePath: bridge.profileFolder
        cachePath: bridge.cacheFolder
        httpCacheType: WebEngineProfile.DiskHttpCache
        // Session cookies too: the web app's sign-in is often one.
        persistentCookiesPolicy: WebEngineProfile.ForcePersistentCookies
    }

    WebChannel {
        id: pageChannel
        Component.onCompleted: registerObject("ObriskApp", bridge.channel)
    }

    Connections {
        target: Qt.application
        function onStateChanged(state) {
            if (state !== Qt.ApplicationActive || !dashboard._reloadOnResume) return
            dashboard._reloadOnResume = false
            if (dashboard._web) dashboard._web.reload()
        }
    }

    // The web view wrapper: the embeddable view and the few operations the
    // page uses on it.
    Component {
        id: mobileWebComponent

        Item {
            id: web
            objectName: "dashboardWeb"
            anchors.fill: parent
            visible: !bridge.hasError // qmllint disable unqualified

            readonly property alias view: engineView

            function load(address) {
                if (!bridge.isLoadable(address)) throw new Error(qsTr("The address %1 is not valid.").arg(address)) // qmllint disable unqualified
                engineView.url = address
            }
            function reload() { engineView.reload() }
            function goBack() {
                if (!engineView.canGoBack) return false
                engineView.goBack()
                return true
            }
            function currentUrl() {
                return String(engineView.url) === "" ? null : engineView.url
            }
            function runJs(script) { engineView.runJavaScript(script) }

            WebEngineView {
                id: engineView
                objectName: "dashboardWebView"
                anchors.fill: parent
                webChannel: pageChannel // qmllint disable unqualified
                profile: dashboardProfile // qmllint disable unqualified
                settings.javascriptEnabled: true
                settings.javascriptCanOpenWindows: true

                onNavigationRequested: request => {
                    if (bridge.allowInside(request.url, request.isMainFrame)) request.accept()
                    else request.reject()
                }
                // Links meant for a new window go through the same policy
                // and, when allowed, open in this view.
                onNewWindowRequested: request => {
                    if (bridge.allowInside(request.requestedUrl, true)) engineView.url = request.requestedUrl
                }
                onLoadingChanged: info => {
                    switch (info.status) {
                    case WebEngineView.LoadStartedStatus:
                        bridge.setLoading(true)
                        break
                    case WebEngineView.LoadFailedStatus:
                        bridge.setLoading(false)
                        bridge.loadFailed(info.errorDomain === WebEngineLoadingInfo.HttpStatusCodeDomain, info.errorCode,
                                         info.errorString)
                        break
                    default:
                        bridge.setLoading(false)
                    }
                }
                onRenderProcessTerminated: (status, exitCode) => {
                    if (status !== WebEngineView.NormalTerminationStatus)
                        bridge.setError(qsTr("The page stopped working."))
                }

                // The channel's user script goes in before the first address.
                Component.onCompleted: {
                    userScripts.collection = [{ // qmllint disable type
                        name: "ObriskApp",
                        sourceCode: bridge.channelScript,
                        injectionPoint: WebEngineScript.DocumentCreation,
                        worldId: WebEngineScript.MainWorld,
                        runsOnSubFrames: false
                    }]
                }
            }

            // Files the web app offers for download go to the Downloads folder.
            Connections {
                target: engineView.profile
                function onDownloadRequested(download) {
                    if (download.view !== engineView) return
                    download.accept()
                    download.isFinishedChanged.connect(() => dashboard._downloadFinished(download))
                }
            }

            // Escape stays with the page (its dialogs and menus), used or not.
            // Back is the Back key here, Alt+Left through the window's
            // shortcut, and the mouse's back button below.
            Keys.onBackPressed: dashboard.handleBack() // qmllint disable unqualified

            // Takes only the mouse's back button; every other press, the
            // wheel and hovering reach the page beneath.
            MouseArea {
                objectName: "mouseBack"
                anchors.fill: parent
                acceptedButtons: Qt.BackButton
                onPressed: mouse => {
                    mouse.accepted = true
                    dashboard.handleBack() // qmllint disable unqualified
                }
            }
        }
    }

    Item {
        id: body
        anchors.fill: parent

        ProgressBar {
            objectName: "loadingBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            z: 2
            indeterminate: true
            visible: bridge.loading && !bridge.hasError
        }

        ScrollColumn {
            objectName: "errorPanel"
            anchors.fill: parent
            centred: true
            visible: bridge.hasError
            spacing: 12

            Icon {
                glyph: "cloud-off"
                size: 72
                color: Theme.mutedText
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                objectName: "errorTitle"
                text: qsTr("Can't open Zenthra")
                font.pixelSize: 22
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "errorHint"
                text: qsTr("Check your internet connection. This page reopens by itself when Zenthra can be reached. Server: %1")
                      .arg(bridge.base)
                color: Theme.mutedText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "errorText"
                text: bridge.error
                Accessible.ignored: text === ""
                color: Theme.mutedText
                font.pixelSize: 12
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            FilledButton {
                id: tryAgain
                objectName: "tryAgainButton"
                text: qsTr("Try again")
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                onClicked: dashboard._tryAgain()

                contentItem: Row {
                    spacing: 8
                    Icon {
                        glyph: "refresh"
                        size: 18
                        color: Theme.onPrimary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        text: tryAgain.text
                        font: tryAgain.font
                        Accessible.ignored: true
                        color: Theme.onPrimary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }

        // After pairing from the page: stays until acted on or dismissed.
        Pane {
            id: pairedBar
            objectName: "pairedBar"
            visible: false
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            width: Math.min(560, parent.width - 32)
            z: 3
            padding: 6
            leftPadding: 16
            background: Rectangle {
                radius: 8
                color: Theme.snackbar
            }

            RowLayout {
                anchors.fill: parent
                spacing: 8

                Label {
                    id: pairedMessage
                    objectName: "pairedMessage"
                    text: qsTr("Connected. Now choose which folders Zenthra may see.")
                    color: Theme.onSnackbar
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    // Said as an alert while the bar shows.
                    Accessible.ignored: true
                    StatusElement {
                        alert: true
                        text: pairedMessage.text
                    }
                }
                Button {
                    objectName: "chooseButton"
                    text: qsTr("Choose")
                    flat: true
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Material.foreground: Theme.snackbarAction
                    onClicked: dashboard._close("connect")
                }
                ToolButton {
                    objectName: "dismissPairedBar"
                    icon.source: Qt.resolvedUrl("../assets/ic-close.svg")
                    icon.color: Theme.onSnackbar
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: qsTr("Dismiss")
                    Accessible.onPressAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: pairedBar.visible = false
                }
            }
        }
    }

    // A finished download, for a few seconds.
    Pane {
        id: downloadBar
        objectName: "downloadBar"
        visible: false
        parent: body
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: pairedBar.visible ? pairedBar.height + 28 : 16
        width: Math.min(560, parent.width - 32)
        z: 3
        padding: 16
        background: Rectangle {
            radius: 8
            color: Theme.snackbar
        }

        Label {
            id: downloadMessage
            objectName: "downloadMessage"
            width: parent.width
            color: Theme.onSnackbar
            wrapMode: Text.Wrap
            // Said as an alert while the bar shows.
            Accessible.ignored: true
            StatusElement {
                alert: true
                text: downloadMessage.text
            }
        }
        Timer {
            id: downloadTimer
            interval: 6000
            onTriggered: downloadBar.visible = false
        }
    }

    Dialog {
        id: browserDialog
        objectName: "browserDialog"

        property url address

        anchors.centerIn: Overlay.overlay
        width: Math.min(420, dashboard.width - 32)
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        title: qsTr("Continue in your browser")
        Material.background: Theme.dark ? Theme.surface : Theme.background
        // The style's shadow draws stray corners under Xvfb; the scrim is enough.
        Material.elevation: 0
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.6 : 0.4) }

        Label {
            objectName: "browserDialogText"
            text: qsTr("Google, Microsoft and Dropbox don't allow signing in inside apps. Finish this step in your browser, then come back here: the dashboard updates by itself.")
            wrapMode: Text.Wrap
            width: browserDialog.availableWidth
        }

        footer: DialogButtonBox {
            Button {
                objectName: "browserDialogCancel"
                text: qsTr("Cancel")
                flat: true
                font.capitalization: Font.MixedCase
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            }
            FilledButton {
                objectName: "browserDialogOpen"
                text: qsTr("Open browser")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            }
        }

        onAccepted: {
            dashboard._reloadOnResume = true
            bridge.openExternally(address)
        }
    }
}
