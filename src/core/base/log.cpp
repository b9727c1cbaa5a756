#include "core/base/log.h"

namespace obrisk {

Q_LOGGING_CATEGORY(lcApi, "obrisk.api", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRunner, "obrisk.runner", QtWarningMsg)
Q_LOGGING_CATEGORY(lcIndexer, "obrisk.indexer", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWatcher, "obrisk.watcher", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTransfers, "obrisk.transfers", QtWarningMsg)

}  // namespace obrisk
