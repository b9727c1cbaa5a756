/*
 * Defines the per-module logging categories (warnings shown by default) and decides once whether
 * standard error is the journal, by comparing JOURNAL_STREAM's "device:inode" with what fstat
 * reports for the stream. When it is, Qt's messages go through a handler that prefixes each line
 * with its syslog priority, and forStderr does the same for text written directly; elsewhere both
 * leave lines unchanged.
 */
#include "core/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace obrisk {

Q_LOGGING_CATEGORY(lcApi, "obrisk.api", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRunner, "obrisk.runner", QtWarningMsg)
Q_LOGGING_CATEGORY(lcIndexer, "obrisk.indexer", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWatcher, "obrisk.watcher", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTransfers, "obrisk.transfers", QtWarningMsg)
Q_LOGGING_CATEGORY(lcThumbnails, "obrisk.thumbnails", QtWarningMsg)
Q_LOGGING_CATEGORY(lcAgent, "obrisk.agent", QtWarningMsg)

namespace {

// A whole unsigned decimal number, nothing around it.
bool parseNumber(std::string_view text, unsigned long long& value) {
    // An unsigned 64-bit value has at most 20 decimal digits; longer text is refused before
    // parsing, and the check below catches 20-digit values that still overflow.
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned long long next = value * 10 + static_cast<unsigned long long>(c - '0');
        // If value * 10 + digit wrapped around, dividing the result by ten no longer gives back
        // value.
        if (next / 10 != value) return false;
        value = next;
    }
    return true;
}

void journalMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // QT_MESSAGE_PATTERN still applies; only the priority is added.
    std::string line = withPriority(priorityOf(type), qFormatLogMessage(type, context, message).toStdString(), true);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Priority priorityOf(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return Priority::Debug;
    case QtInfoMsg: return Priority::Info;
    case QtWarningMsg: return Priority::Warning;
    case QtCriticalMsg: return Priority::Error;
    case QtFatalMsg: return Priority::Critical;
    }
    // Reached only for a type outside the listed cases, which is then logged as a warning.
    return Priority::Warning;
}

bool isJournalStream(int fd, const char* journalStream) {
    if (!journalStream) return false;
    const std::string_view value(journalStream);
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!parseNumber(value.substr(0, colon), device) || !parseNumber(value.substr(colon + 1), inode)) return false;
    struct stat info {};
    // A stream that cannot be examined counts as not the journal, so its lines stay unprefixed.
    if (::fstat(fd, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

bool stderrIsJournal() {
    // Computed on the first call only; later changes to the variable or to standard error are not
    // seen.
    static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}

std::string withPriority(Priority priority, std::string_view text, bool journal) {
    if (!journal) return std::string(text);
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string lines;
    lines.reserve(text.size() + prefix.size());
    std::size_t start = 0;
    // The <= lets empty text still produce one bare prefix: withPriority(Warning, "", true) gives
    // "<4>".
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A final newline ends the last line; it does not start another.
        if (end == std::string_view::npos && line.empty() && start > 0) break;
        lines += prefix;
        lines += line;
        if (end == std::string_view::npos) break;
        lines += '\n';
        start = end + 1;
    }
    return lines;
}

std::string forStderr(Priority priority, std::string_view text) {
    return withPriority(priority, text, stderrIsJournal());
}

void installJournalPriorities() {
    // Without the journal, Qt's default handler stays installed.
    if (stderrIsJournal()) qInstallMessageHandler(&journalMessageHandler);
}

}  // namespace obrisk
