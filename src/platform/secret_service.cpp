/*
 * Probes the credential store by reading an item that is not expected to exist: found or not found
 * both show the store answers, while a timeout or any other error counts as unreachable.
 */
#include "platform/secret_service.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

namespace obrisk {

const char* const kNoSecretServiceMessage =
    "No Secret Service is reachable, so Obrisk can't read or store its device token "
    "(it is never kept in plain text). Run obrisk-service inside a D-Bus session with an "
    "unlocked Secret Service such as gnome-keyring, for example: dbus-run-session -- sh -c "
    "'gnome-keyring-daemon --unlock --components=secrets && obrisk-service run'";

QCoro::Task<bool> secretServiceReachable(std::chrono::milliseconds timeout) {
    // The job deletes itself once it finishes, also after we stopped waiting.
    auto* job = new QKeychain::ReadPasswordJob(QStringLiteral("obrisk-reachability"));
    job->setAutoDelete(true);
    // Without the insecure fallback, only the store itself can answer the read.
    job->setInsecureFallback(false);
    job->setKey(QStringLiteral("probe"));
    // The awaiter is made before start, so a finished signal sent at once is not missed.
    auto whenFinished = qCoro(job, &QKeychain::Job::finished, timeout);
    job->start();
    const auto finished = co_await std::move(whenFinished);
    // An empty result means the timeout ran out first.
    if (!finished) co_return false;
    const QKeychain::Error error = (*finished)->error();
    co_return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace obrisk
