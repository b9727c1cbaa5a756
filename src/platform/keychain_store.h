#pragma once

// Secrets in the platform's credential store through qtkeychain: the Secret
// Service on Linux (GNOME Keyring, KWallet), the login keychain on macOS.
// Never a plain-text fallback.

#include "core/agent/config.h"
#include "core/base/timing.h"

#include <QString>

namespace obrisk {

// The service the token item is filed under. Fixed for good: a stored token
// must stay readable across versions.
inline constexpr const char* kKeychainService = "com.obrisk.agent";

class KeychainStore final : public CredentialStore {
public:
    // `timeout` bounds each operation; a store that does not answer in time
    // counts as unreachable.
    explicit KeychainStore(QString service = kKeychainService, Millis timeout = Millis(30000));

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

private:
    QString _service;
    Millis _timeout;
};

}  // namespace obrisk
