/*
 * Computes the texts, looks and folder-list edits that the QML screens show, as plain functions
 * over typed values plus a ScreenRules object that QML calls. Each QML method converts its
 * arguments and calls the plain function of the same name: state names become AgentState through
 * stateFromName, empty strings become absent optionals, and doubles become 64-bit counts. Tray
 * visibility is process-wide. setTrayShown stores it and signals every live ScreenRules; each one
 * registers itself on construction and leaves on destruction.
 */
#include "ui/screen_rules.h"

#include "app/readable_path.h"

#include "core/base/user_text.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <set>

namespace obrisk::ui {

// The user's language; the source texts are marked for lupdate where they
// stand.
static QString translated(const char* text, qint64 count = -1) {
    // Every lookup uses the "ScreenRules" context, the same one the QT_TRANSLATE_NOOP markers
    // name, so it finds the texts lupdate collected.
    return translatedQText("ScreenRules", text, pluralCount(count));
}

QString connectStatusLine(bool paired, bool paused, const QString& deviceName, AgentState state) {
    // Not being paired takes precedence over pausing and over any agent state.
    if (!paired) return translated(QT_TRANSLATE_NOOP("ScreenRules", "Connect this computer to your Zenthra account"));
    if (paused) return translated(QT_TRANSLATE_NOOP("ScreenRules", "Paused · %1")).arg(deviceName);
    // When paired and not paused, every state other than online and offline, starting included,
    // reads as connecting.
    switch (state) {
    case AgentState::online: return translated(QT_TRANSLATE_NOOP("ScreenRules", "Connected · %1")).arg(deviceName);
    case AgentState::offline:
        return translated(QT_TRANSLATE_NOOP("ScreenRules", "Offline, retrying · %1")).arg(deviceName);
    default: return translated(QT_TRANSLATE_NOOP("ScreenRules", "Connecting · %1")).arg(deviceName);
    }
}

QString connectIcon(bool paired) { return paired ? QStringLiteral("link") : QStringLiteral("add-link"); }

// Pausing takes precedence over the state. Stopped leaves the switch so that it can be split by
// whether any folders are chosen.
StatusLook homeStatusLook(bool paused, AgentState state, bool hasRoots) {
    if (paused) return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Paused")), "grey", "pause-circle"};
    switch (state) {
    case AgentState::online: return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Connected")), "green", "cloud-done"};
    case AgentState::starting:
        return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Connecting…")), "blue", "cloud-sync"};
    case AgentState::offline:
        return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Offline — retrying")), "orange", "cloud-off"};
    case AgentState::unpaired:
        return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Disconnected")), "error", "link-off"};
    case AgentState::stopped: break;
    }
    // For example, stopped with no roots asks the user to choose folders, while stopped with roots
    // reads "Stopped".
    if (!hasRoots)
        return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Choose folders to share")), "grey", "pause-circle"};
    return {translated(QT_TRANSLATE_NOOP("ScreenRules", "Stopped")), "grey", "pause-circle"};
}

QString homeStatusDetail(const QString& deviceName, const QString& workspaceName, bool paused,
                         const std::optional<QString>& lastActivity, const std::optional<QString>& message) {
    // The first line always names the device and the workspace, paused or not.
    QStringList lines{translated(QT_TRANSLATE_NOOP("ScreenRules", "%1 · %2")).arg(deviceName, workspaceName)};
    if (paused) return lines.join('\n');
    // A sentence said once: the message is often the end of the activity
    // ("File scan paused: " + the connection text) or the same text.
    const bool messageInActivity = lastActivity && message && lastActivity->contains(*message);
    // Tested only when the first check fails. Equal texts therefore keep the activity and drop the
    // message: activity "no link" with message "no link" gives one line. Activity "no link" with
    // message "Scan paused: no link" keeps only the message.
    const bool activityInMessage = !messageInActivity && lastActivity && message && message->contains(*lastActivity);
    if (lastActivity && !activityInMessage) lines << *lastActivity;
    if (message && !messageInActivity) lines << *message;
    return lines.join('\n');
}

// An unpaired agent offers neither action, even when it has folders.
bool offersPauseResume(bool hasRoots, AgentState state) { return hasRoots && state != AgentState::unpaired; }

QString pairingCodeError(const QString& code) {
    // Static, so it is compiled once. With Unicode properties, \s also matches non-ASCII spaces.
    // For example, "ABCD-EFGH" and "abcd efgh" both leave eight characters.
    static const QRegularExpression separators(QStringLiteral("[\\s-]"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString bare = code;
    bare.remove(separators);
    // Characters, not UTF-16 units: a letter outside the BMP counts once.
    if (bare.toUcs4().size() != 8) return translated(QT_TRANSLATE_NOOP("ScreenRules", "Enter the 8-character code"));
    return {};
}

QString deviceNameError(const QString& name) {
    // A name of only spaces counts as empty.
    return name.trimmed().isEmpty() ? translated(QT_TRANSLATE_NOOP("ScreenRules", "Required")) : QString();
}

// Keeps the suggestions' order and compares whole strings exactly, so a path spelled differently
// from a root is still offered.
QStringList suggestionsToOffer(const QStringList& suggested, const QStringList& roots) {
    QStringList left;
    for (const auto& path : suggested)
        if (!roots.contains(path)) left << path;
    return left;
}

QStringList rootsWith(const QStringList& roots, const QString& path) {
    // A picked address that is not a local folder has no path: nothing to add.
    if (path.isEmpty()) return roots;
    // The path is appended after the existing roots exactly as given.
    return roots + QStringList{path};
}

QStringList rootsWithout(const QStringList& roots, const QString& path) {
    QStringList left = roots;
    // Removes every entry equal to the path, not just the first.
    left.removeAll(path);
    return left;
}

bool rootIsMissing(const QString& root, const QStringList& missingRoots) { return missingRoots.contains(root); }

QString countersText(qint64 indexed, qint64 commandsRun) {
    // Plain decimal numbers: %n, never the locale's digit grouping. %n holds
    // an int, so the count goes in as %1.
    return translated(QT_TRANSLATE_N_NOOP("ScreenRules", "Indexed %1 item(s)"), indexed).arg(indexed) +
           QStringLiteral(" · ") +
           translated(QT_TRANSLATE_N_NOOP("ScreenRules", "%1 operation(s) run"), commandsRun).arg(commandsRun) +
           QLatin1Char('\n') +
           translated(QT_TRANSLATE_NOOP(
               "ScreenRules",
               "Only file names, sizes and dates are sent to Zenthra — never file contents. Deleted items go to a "
               "recoverable trash."));
}

// The note is three sentences: whether the program keeps running and starts at sign-in, how to
// bring the window back, and how quitting stops sharing. trayShown is read only off macOS.
QString keepsRunningNote([[maybe_unused]] bool trayShown, bool startsAtSignIn) {
#ifdef Q_OS_MACOS
    const QString keepsRunning =
        startsAtSignIn
            ? translated(QT_TRANSLATE_NOOP("ScreenRules",
                                           "Zenthra keeps running when you close this window, and starts "
                                           "when you sign in to your Mac."))
            : translated(QT_TRANSLATE_NOOP("ScreenRules", "Zenthra keeps running when you close this window."));
    const QString wayBack = translated(QT_TRANSLATE_NOOP("ScreenRules", "Click its icon in the Dock to see it again."));
    const QString quit =
        startsAtSignIn
            ? translated(QT_TRANSLATE_NOOP("ScreenRules", "Quit it (⌘Q) to stop sharing until you sign in again."))
            : translated(QT_TRANSLATE_NOOP("ScreenRules", "Quit it (⌘Q) to stop sharing until you start it again."));
#else
    const QString keepsRunning =
        startsAtSignIn
            ? translated(QT_TRANSLATE_NOOP(
                  "ScreenRules", "Zenthra keeps running when you close this window, and starts when you sign in."))
            : translated(QT_TRANSLATE_NOOP("ScreenRules", "Zenthra keeps running when you close this window."));
    // No tray (GNOME without its extension): the way back is the applications menu.
    const QString wayBack =
        trayShown ? translated(QT_TRANSLATE_NOOP("ScreenRules", "Open it from the tray icon to see it again."))
                  : translated(
                        QT_TRANSLATE_NOOP("ScreenRules", "To see it again, start Zenthra from the applications menu."));
    const QString quit =
        startsAtSignIn
            ? translated(QT_TRANSLATE_NOOP("ScreenRules", "Quit it (Ctrl+Q) to stop sharing until you sign in again."))
            : translated(
                  QT_TRANSLATE_NOOP("ScreenRules", "Quit it (Ctrl+Q) to stop sharing until you start it again."));
#endif
    return keepsRunning + QLatin1Char(' ') + wayBack + QLatin1Char(' ') + quit;
}

namespace {
// Whether the tray icon shows, and the rules to tell when that changes.
struct TrayPresence {
    bool shown = false;
    // Raw pointers, kept valid because each ScreenRules inserts itself in its constructor and
    // erases itself in its destructor.
    std::set<ScreenRules*> listeners;
};
TrayPresence& trayPresence() {
    static TrayPresence presence;
    return presence;
}
}  // namespace

void setTrayShown(bool shown) {
    TrayPresence& presence = trayPresence();
    // Repeating the current value notifies no one, so listeners see only real changes.
    if (presence.shown == shown) return;
    presence.shown = shown;
    for (ScreenRules* rules : presence.listeners) Q_EMIT rules->trayShownChanged();
}

bool opensConnectAfterDashboard(const QVariant& result, bool startScreenShown) {
    // Only a QVariant that already holds a QString equal to "connect" counts; other types are not
    // converted. It also needs the start screen to have been shown.
    return startScreenShown && result.typeId() == QMetaType::QString && result.toString() == QStringLiteral("connect");
}

AgentState stateFromName(const QString& name) {
    // stopped is not in the list, so "stopped", an empty name or any unknown name all map to it.
    for (auto state : {AgentState::starting, AgentState::online, AgentState::offline, AgentState::unpaired})
        if (name == QLatin1String(stateName(state))) return state;
    return AgentState::stopped;
}

// QML side.

static std::optional<QString> present(const QString& text) {
    // An empty string stands for absent, since QML passes texts rather than optionals.
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QString ScreenRules::connectStatusLine(bool paired, bool paused, const QString& deviceName,
                                       const QString& state) const {
    return ui::connectStatusLine(paired, paused, deviceName, stateFromName(state));
}

QString ScreenRules::connectIcon(bool paired) const { return ui::connectIcon(paired); }

QVariantMap ScreenRules::homeStatusLook(bool paused, const QString& state, bool hasRoots) const {
    const auto look = ui::homeStatusLook(paused, stateFromName(state), hasRoots);
    // QML reads the result through the keys label, colour and icon.
    return {{"label", look.label}, {"colour", look.colour}, {"icon", look.icon}};
}

QString ScreenRules::homeStatusDetail(const QString& deviceName, const QString& workspaceName, bool paused,
                                      const QString& lastActivity, const QString& message) const {
    return ui::homeStatusDetail(deviceName, workspaceName, paused, present(lastActivity), present(message));
}

bool ScreenRules::offersPauseResume(bool hasRoots, const QString& state) const {
    return ui::offersPauseResume(hasRoots, stateFromName(state));
}

QString ScreenRules::pairingCodeError(const QString& code) const { return ui::pairingCodeError(code); }
QString ScreenRules::deviceNameError(const QString& name) const { return ui::deviceNameError(name); }

QStringList ScreenRules::suggestionsToOffer(const QStringList& suggested, const QStringList& roots) const {
    return ui::suggestionsToOffer(suggested, roots);
}

QStringList ScreenRules::rootsWith(const QStringList& roots, const QString& path) const {
    return ui::rootsWith(roots, path);
}

QStringList ScreenRules::rootsWithout(const QStringList& roots, const QString& path) const {
    return ui::rootsWithout(roots, path);
}

bool ScreenRules::rootIsMissing(const QString& root, const QStringList& missingRoots) const {
    return ui::rootIsMissing(root, missingRoots);
}

QString ScreenRules::countersText(double indexed, double commandsRun) const {
    // QML numbers arrive as double. The cast truncates toward zero, so 12.9 gives 12.
    return ui::countersText(static_cast<qint64>(indexed), static_cast<qint64>(commandsRun));
}

bool ScreenRules::opensConnectAfterDashboard(const QVariant& result, bool startScreenShown) const {
    return ui::opensConnectAfterDashboard(result, startScreenShown);
}

// Returns an empty string for a non-file URL, which rootsWith then ignores.
QString ScreenRules::localPath(const QUrl& url) const { return url.toLocalFile(); }

// Registering here lets setTrayShown reach this object until its destructor removes it.
ScreenRules::ScreenRules(QObject* parent) : QObject(parent) { trayPresence().listeners.insert(this); }

ScreenRules::~ScreenRules() { trayPresence().listeners.erase(this); }

bool ScreenRules::trayShown() const { return trayPresence().shown; }

QString ScreenRules::keepsRunningNote(bool trayShown, bool startsAtSignIn) const {
    return ui::keepsRunningNote(trayShown, startsAtSignIn);
}

QString ScreenRules::readablePath(const QString& path) const { return obrisk::readablePath(path, userPlaces()); }

QString ScreenRules::readableText(const QString& text, const QStringList& roots) const {
    return obrisk::readableText(text, roots, userPlaces());
}

}  // namespace obrisk::ui
