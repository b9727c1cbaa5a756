#pragma once

// The programs' diagnostics, one category per module. Warnings show by
// default (on standard error, which is the journal for the service); the
// rest is switched on with QT_LOGGING_RULES, e.g. "obrisk.*.debug=true".
// Never log a token, a header or a request body.

#include <QLoggingCategory>

namespace obrisk {

Q_DECLARE_LOGGING_CATEGORY(lcApi)        // obrisk.api
Q_DECLARE_LOGGING_CATEGORY(lcRunner)     // obrisk.runner
Q_DECLARE_LOGGING_CATEGORY(lcIndexer)    // obrisk.indexer
Q_DECLARE_LOGGING_CATEGORY(lcWatcher)    // obrisk.watcher
Q_DECLARE_LOGGING_CATEGORY(lcTransfers)  // obrisk.transfers

}  // namespace obrisk
