import QtQuick
import QtWebEngine
import QtWebChannel
import Obrisk
import "page_scripts.js" as PageScripts

// The embeddable web view and the few operations the dashboard uses on it.
// Hidden while the dashboard shows its error panel.
Item {
    id: web
    objectName: "dashboardWeb"

    required property DashboardBridge bridge
    required property WebChannel channel
    required property WebEngineProfile profile

    readonly property alias view: engineView

    // Back from the keyboard's Back key or the mouse's back button.
    signal backRequested()
    // A download the page started has ended, saved or not.
    signal downloadFinished(WebEngineDownloadRequest download)

    anchors.fill: parent
    visible: !bridge.hasError

    // Throws for an address the bridge cannot load.
    function load(address) {
        if (!bridge.isLoadable(address)) throw new Error(qsTr("The address %1 is not valid.").arg(address))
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
        webChannel: web.channel
        profile: web.profile
        settings.javascriptEnabled: true
        settings.javascriptCanOpenWindows: true

        onNavigationRequested: request => {
            if (web.bridge.allowInside(request.url, request.isMainFrame)) request.accept()
            else request.reject()
        }
        // Links meant for a new window go through the same policy and, when
        // allowed, open in this view.
        onNewWindowRequested: request => {
            if (web.bridge.allowInside(request.requestedUrl, true)) engineView.url = request.requestedUrl
        }
        onLoadingChanged: info => {
            switch (info.status) {
            case WebEngineView.LoadStartedStatus:
                web.bridge.setLoading(true)
                break
            case WebEngineView.LoadFailedStatus:
                web.bridge.setLoading(false)
                web.bridge.loadFailed(info.errorDomain === WebEngineLoadingInfo.HttpStatusCodeDomain, info.errorCode,
                                      info.errorString)
                break
            default:
                web.bridge.setLoading(false)
            }
        }
        onRenderProcessTerminated: (status, exitCode) => {
            if (status !== WebEngineView.NormalTerminationStatus)
                web.bridge.setError(qsTr("The page stopped working."))
        }

        // The channel's user script goes in before the first address.
        Component.onCompleted: PageScripts.installChannel(engineView, web.bridge.channelScript)
    }

    // Files the web app offers for download go to the Downloads folder.
    Connections {
        target: web.profile
        function onDownloadRequested(download) {
            if (download.view !== engineView) return
            download.accept()
            download.isFinishedChanged.connect(() => web.downloadFinished(download))
        }
    }

    // Escape stays with the page (its dialogs and menus), used or not. Back
    // is the Back key here, Alt+Left through the window's shortcut, and the
    // mouse's back button below.
    Keys.onBackPressed: web.backRequested()

    // Takes only the mouse's back button; every other press, the wheel and
    // hovering reach the page beneath.
    MouseArea {
        objectName: "mouseBack"
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        onPressed: mouse => {
            mouse.accepted = true
            web.backRequested()
        }
    }
}
