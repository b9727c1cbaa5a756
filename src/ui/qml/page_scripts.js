.pragma library
.import QtWebEngine 1.1 as Engine

// Puts the web channel's script into a web view before its first page, for
// the page's own scripts to find. Here because Qt 6.4's description of the
// web engine's types leaves out the view's script collection, which the
// QML tooling then cannot follow.
function installChannel(view, sourceCode) {
    view.userScripts.collection = [{
        name: "ObriskApp",
        sourceCode: sourceCode,
        injectionPoint: Engine.WebEngineScript.DocumentCreation,
        worldId: Engine.WebEngineScript.MainWorld,
        runsOnSubFrames: false
    }]
}
