#pragma once

// The programs' diagnostics, one category per module. Warnings show by
// default (on standard error, which is the journal for the service); the
// rest is switched on with QT_LOGGING_RULES, e.g. "obrisk.*.debug=true".
// Never log a token, a header or a request body.
//
// Where standard error is the journal (systemd says so in JOURNAL_STREAM, the
// stream's "device:inode"), each line starts with its syslog priority as
// sd-daemon(3) describes ("<4>" for a warning), so `journalctl -p warning`
// finds the warnings. On a terminal, a file or a pipe, lines are unchanged.

#include <QLoggingCategory>

#include <string>
#include <string_view>

namespace obrisk {

Q_DECLARE_LOGGING_CATEGORY(lcApi)         // obrisk.api
Q_DECLARE_LOGGING_CATEGORY(lcRunner)      // obrisk.runner
Q_DECLARE_LOGGING_CATEGORY(lcIndexer)     // obrisk.indexer
Q_DECLARE_LOGGING_CATEGORY(lcWatcher)     // obrisk.watcher
Q_DECLARE_LOGGING_CATEGORY(lcTransfers)   // obrisk.transfers
Q_DECLARE_LOGGING_CATEGORY(lcThumbnails)  // obrisk.thumbnails
Q_DECLARE_LOGGING_CATEGORY(lcAgent)       // obrisk.agent: starting, stopping and pairing the agent

// The syslog priorities the programs write at.
enum class Priority { Critical = 2, Error = 3, Warning = 4, Info = 6, Debug = 7 };

Priority priorityOf(QtMsgType type);

// Whether the open file `fd` is the stream `journalStream` (the value of
// JOURNAL_STREAM, null when unset) names. A program started by a service
// inherits the variable with other streams, so the stream itself is compared.
bool isJournalStream(int fd, const char* journalStream);

// Whether this process's standard error is the journal; asked once.
bool stderrIsJournal();

// `text` with each of its lines prefixed by the priority when `journal`;
// no final newline is added.
std::string withPriority(Priority priority, std::string_view text, bool journal);

// `text` as it goes to standard error: with its priority when that is the
// journal.
std::string forStderr(Priority priority, std::string_view text);

// Qt's messages (the categories above and Qt's own) get their priority when
// standard error is the journal; elsewhere Qt's own handler stays.
void installJournalPriorities();

}  // namespace obrisk
