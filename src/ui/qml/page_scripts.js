.pragma library

// Puts `script` (a WebEngineScript's members as an object) into a web view
// before its first page. Here because Qt 6.4's description of the web
// engine's types leaves out the view's script collection, which the QML
// tooling then cannot check.
function install(view, script) {
    view.userScripts.collection = [script]
}
