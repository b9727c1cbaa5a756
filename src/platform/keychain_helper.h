#pragma once

// The credential store reached through obrisk-keychain-helper, a short-lived
// program that runs one operation on the platform's store (KeychainStore)
// and ends. The Secret Service client (libsecret, GLib's D-Bus client,
// libgcrypt, Qt's D-Bus module) cannot be unloaded once used, so a service
// that runs for months keeps it out of its own memory this way. The token
// travels only through the two pipes: never on a command line, in the
// environment or in a file.

#include "core/agent/config.h"
#include "core/base/timing.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace obrisk {

// The helper as installed beside the programs (lib/obrisk), else where it
// was built: an absolute path, never looked up on PATH.
QString keychainHelperProgram();

class KeychainHelperStore final : public CredentialStore {
public:
    // `timeout` bounds each operation, the helper's start included; a helper
    // that has not answered by then is ended and the store counts as
    // unreachable.
    explicit KeychainHelperStore(QString service, Millis timeout = Millis(30000),
                                 QString program = keychainHelperProgram());

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

private:
    struct Answer {
        QByteArray status;
        QByteArray payload;
    };
    QCoro::Task<Answer> _ask(QString operation, std::string key, QByteArray input);

    QString _service;
    Millis _timeout;
    QString _program;
};

// The helper's side: runs the operation `arguments` names (read KEY,
// write KEY or remove KEY) on `store`, `input` being the value to write, and
// gives the answer to print on standard output. Nothing when the arguments
// are not a request.
QCoro::Task<std::optional<QByteArray>> answerKeychainRequest(CredentialStore& store, QStringList arguments,
                                                             QByteArray input);

}  // namespace obrisk
