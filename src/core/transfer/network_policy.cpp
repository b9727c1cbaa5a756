/*
 * A network policy that never holds transfers back.
 */
#include "core/transfer/network_policy.h"

namespace obrisk {

// Finishes without suspending, giving no reason to wait.
QCoro::Task<std::optional<std::string>> AlwaysAllowed::blockReason() { co_return std::nullopt; }

}  // namespace obrisk
