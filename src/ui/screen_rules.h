#pragma once

// The decisions the screens make from the controller's state: texts, the
// status look, validation and navigation. Plain functions, so the tables
// are unit-tested and the QML stays declarative; `ScreenRules` hands them
// to QML as the singleton `Rules`.

#include "core/agent/agent_status.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <optional>

namespace obrisk::ui {

// The start screen's "Connect" card.
QString connectStatusLine(bool paired, bool paused, const QString& deviceName, AgentState state);
QString connectIcon(bool paired);

// The home screen's status card: label, colour role ("grey", "green",
// "blue", "orange", "error"; the theme gives the colour) and icon name.
struct StatusLook {
    QString label;
    QString colour;
    QString icon;
    bool operator==(const StatusLook&) const = default;
};
StatusLook homeStatusLook(bool paused, AgentState state, bool hasRoots);
// Up to three lines under the label; a message or activity that the other
// already says is left out.
QString homeStatusDetail(const QString& deviceName, const QString& workspaceName, bool paused,
                         const std::optional<QString>& lastActivity, const std::optional<QString>& message);
bool offersPauseResume(bool hasRoots, AgentState state);

// Pair form: the field's message, empty when the text is valid.
QString pairingCodeError(const QString& code);
QString deviceNameError(const QString& name);

// Shared folders.
QStringList suggestionsToOffer(const QStringList& suggested, const QStringList& roots);
QStringList rootsWith(const QStringList& roots, const QString& path);
QStringList rootsWithout(const QStringList& roots, const QString& path);
bool rootIsMissing(const QString& root, const QStringList& missingRoots);
QString countersText(qint64 indexed, qint64 commandsRun);
// The note under the status card: how the program keeps running on this
// platform, whether it starts at sign-in, and how to get its window back:
// from the tray icon when there is one, else from the applications menu.
QString keepsRunningNote(bool trayShown, bool startsAtSignIn);
// Whether the desktop program's tray icon shows; the host tells, the note follows.
void setTrayShown(bool shown);

// Whether the start screen goes on to the connect page once the dashboard
// closed with `result` (absent when the user just went back).
bool opensConnectAfterDashboard(const QVariant& result, bool startScreenShown);

// The state from its name; stopped for an unknown name.
AgentState stateFromName(const QString& name);

class ScreenRules : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Rules)
    QML_SINGLETON
    Q_PROPERTY(bool trayShown READ trayShown NOTIFY trayShownChanged)

public:
    explicit ScreenRules(QObject* parent = nullptr);
    ~ScreenRules() override;

    // `state` is the state's name ("online", ...).
    Q_INVOKABLE QString connectStatusLine(bool paired, bool paused, const QString& deviceName,
                                          const QString& state) const;
    Q_INVOKABLE QString connectIcon(bool paired) const;
    // {label, colour, icon}
    Q_INVOKABLE QVariantMap homeStatusLook(bool paused, const QString& state, bool hasRoots) const;
    // Empty lastActivity / message texts count as absent.
    Q_INVOKABLE QString homeStatusDetail(const QString& deviceName, const QString& workspaceName, bool paused,
                                         const QString& lastActivity, const QString& message) const;
    Q_INVOKABLE bool offersPauseResume(bool hasRoots, const QString& state) const;
    Q_INVOKABLE QString pairingCodeError(const QString& code) const;
    Q_INVOKABLE QString deviceNameError(const QString& name) const;
    Q_INVOKABLE QStringList suggestionsToOffer(const QStringList& suggested, const QStringList& roots) const;
    Q_INVOKABLE QStringList rootsWith(const QStringList& roots, const QString& path) const;
    Q_INVOKABLE QStringList rootsWithout(const QStringList& roots, const QString& path) const;
    Q_INVOKABLE bool rootIsMissing(const QString& root, const QStringList& missingRoots) const;
    Q_INVOKABLE QString countersText(double indexed, double commandsRun) const;
    Q_INVOKABLE bool opensConnectAfterDashboard(const QVariant& result, bool startScreenShown) const;
    // The folder path of a picked folder's address.
    Q_INVOKABLE QString localPath(const QUrl& url) const;
    bool trayShown() const;
    Q_INVOKABLE QString keepsRunningNote(bool trayShown, bool startsAtSignIn) const;
    // Folders as people read them ("~/Pictures"), alone or inside a text.
    Q_INVOKABLE QString readablePath(const QString& path) const;
    Q_INVOKABLE QString readableText(const QString& text, const QStringList& roots) const;

Q_SIGNALS:
    void trayShownChanged();
};

}  // namespace obrisk::ui
