#include "app/attention.h"

#include "core/agent/runner.h"
#include "core/index/watcher.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <optional>

namespace obrisk {
namespace {

// The controller's message while the credential store does not answer.
constexpr const char* kWaitingForKeyring = "Connecting";

// Whether `text` is `source` as translated now (plural form for `count`,
// -1 for none) with any values in place of its %1, %2...: the texts arrive
// filled in and in the user's language. Gives the values.
std::optional<QStringList> filledIn(const std::string& text, const char* source, int count = -1) {
    const QString pattern = QCoreApplication::translate("Agent", source, nullptr, count);
    QString expression = QStringLiteral("^");
    static const QRegularExpression placeholder(QStringLiteral("%(\\d)"));
    qsizetype at = 0;
    for (auto it = placeholder.globalMatch(pattern); it.hasNext();) {
        const auto match = it.next();
        expression += QRegularExpression::escape(pattern.mid(at, match.capturedStart() - at)) + "(.*?)";
        at = match.capturedEnd();
    }
    expression += QRegularExpression::escape(pattern.mid(at)) + "$";
    const QRegularExpression filled(expression, QRegularExpression::DotMatchesEverythingOption);
    const auto match = filled.match(QString::fromStdString(text));
    if (!match.hasMatch()) return std::nullopt;
    QStringList values = match.capturedTexts();
    values.removeFirst();
    return values;
}

bool isUnwatchedNotice(const std::string& text) {
    // Languages have one to a few plural forms: one of these counts picks each.
    for (int count : {1, 2, 5, 21})
        if (filledIn(text, kUnwatchedNoticeText, count)) return true;
    return false;
}

}  // namespace

Attention attentionFor(const AgentStatus& status, bool driveGoneLong) {
    if (status.state == AgentState::unpaired) {
        // The runner says why; without a message the controller found no token
        // to read after waiting for the keyring.
        const bool refused = status.message && filledIn(*status.message, kPairingWithdrawnText);
        return refused ? Attention::pairingWithdrawn : Attention::keyringUnavailable;
    }
    if (status.state == AgentState::starting && status.message == kWaitingForKeyring)
        return Attention::keyringUnavailable;
    if (status.lastActivity && !status.progress) {
        const std::string& activity = *status.lastActivity;
        if (const auto failed = filledIn(activity, kCommandFailedText); failed && failed->size() == 2) {
            if (failed->at(1).contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) return Attention::diskFull;
            if (failed->at(0).startsWith(QLatin1String("transfer_"))) return Attention::transferFailed;
        }
        if (isUnwatchedNotice(activity)) return Attention::watchLimit;
    }
    if (driveGoneLong && !status.missingRoots.empty()) return Attention::driveGone;
    return Attention::none;
}

bool attentionLasts(Attention cause) {
    switch (cause) {
    case Attention::pairingWithdrawn:
    case Attention::keyringUnavailable:
    case Attention::driveGone: return true;
    default: return false;
    }
}

TrayLook trayLookFor(const AgentStatus& status, bool paired, bool paused, Attention cause) {
    if (cause != Attention::none) return TrayLook::attention;
    if (!paired) return TrayLook::offline;
    if (paused) return TrayLook::paused;
    switch (status.state) {
    case AgentState::online: return status.progress ? TrayLook::working : TrayLook::connected;
    case AgentState::starting: return TrayLook::working;
    default: return TrayLook::offline;
    }
}

}  // namespace obrisk
