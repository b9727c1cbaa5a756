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
    property DashboardWeb _web: null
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
            const web = webComponent.createObject(body, { bridge: bridge, channel: pageChannel,
                                                          profile: dashboardProfile })
            if (!web) throw new Error(webComponent.errorString().trim() || qsTr("the web view could not be created."))
            web.backRequested.connect(handleBack)
            web.downloadFinished.connect(_downloadFinished)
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
        downloadBar.text = download.state === WebEngineDownloadRequest.DownloadCompleted
            ? qsTr("Saved %1 in %2.").arg(download.downloadFileName).arg(download.downloadDirectory)
            : qsTr("%1 could not be saved: %2").arg(download.downloadFileName).arg(download.interruptReasonString)
        downloadBar.show()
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
        onPairedFromPage: if (!dashboard._closing) pairedBar.show()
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

    // Made when the dashboard opens; a web engine that cannot start leaves
    // the error panel instead.
    Component {
        id: webComponent
        DashboardWeb {}
    }

    Connections {
        target: Qt.application
        function onStateChanged(state) {
            if (state !== Qt.ApplicationActive || !dashboard._reloadOnResume) return
            dashboard._reloadOnResume = false
            if (dashboard._web) dashboard._web.reload()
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

        DashboardErrorPanel {
            anchors.fill: parent
            visible: bridge.hasError
            server: bridge.base
            error: bridge.error
            onTryAgain: dashboard._tryAgain()
        }

        // After pairing from the page: stays until acted on or dismissed.
        MessageBar {
            id: pairedBar
            objectName: "pairedBar"
            messageName: "pairedMessage"
            text: qsTr("Connected. Now choose which folders Zenthra may see.")

            KeyButton {
                objectName: "chooseButton"
                text: qsTr("Choose")
                flat: true
                Material.foreground: Theme.snackbarAction
                onClicked: dashboard._close("connect")
            }
            IconButton {
                objectName: "dismissPairedBar"
                iconName: "close"
                tip: qsTr("Dismiss")
                icon.color: Theme.onSnackbar
                onClicked: pairedBar.visible = false
            }
        }

        // A finished download, for a few seconds; above the other bar while both show.
        MessageBar {
            id: downloadBar
            objectName: "downloadBar"
            messageName: "downloadMessage"
            text: ""
            timeout: Theme.messageTime
            anchors.bottomMargin: pairedBar.visible ? pairedBar.height + 2 * Theme.spacingLarge : Theme.spacingLarge
        }
    }

    ConfirmDialog {
        id: browserDialog
        objectName: "browserDialog"

        property url address

        title: qsTr("Continue in your browser")
        text: qsTr("Google, Microsoft and Dropbox don't allow signing in inside apps. Finish this step in your browser, then come back here: the dashboard updates by itself.")
        acceptText: qsTr("Open browser")
        acceptName: "browserDialogOpen"
        onAccepted: {
            dashboard._reloadOnResume = true
            bridge.openExternally(address)
        }
    }
}
