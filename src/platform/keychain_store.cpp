#include "platform/keychain_store.h"

#include <qt6keychain/keychain.h>
#include <QCoroSignal>

#include <memory>

namespace obrisk {

namespace {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
template <typename J>
using JobPtr = std::unique_ptr<J, DeleteLater>;

template <typename J>
JobPtr<J> makeJob(const QString& service, const std::string& key) {
    JobPtr<J> job(new J(service));
    job->setAutoDelete(false);
    // macOS: qtkeychain files a generic password in the login (file-based)
    // keychain, accessible while the Mac is unlocked, not synchronised and
    // not bound to the Secure Enclave.
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    return job;
}

// Runs the job to its end. A store that does not answer within `timeout`
// is unreachable; the job then deletes itself whenever it ends.
template <typename J>
QCoro::Task<JobPtr<J>> run(JobPtr<J> job, Millis timeout) {
    auto finished = qCoro(job.get(), &QKeychain::Job::finished, timeout);
    job->start();
    if (!co_await std::move(finished)) {
        job.release()->setAutoDelete(true);
        throw CredentialStoreError("The system's credential store did not answer.");
    }
    co_return job;
}

[[noreturn]] void fail(const QKeychain::Job& job) {
    throw CredentialStoreError("The system's credential store failed: " + job.errorString().toStdString());
}

}  // namespace

KeychainStore::KeychainStore(QString service, Millis timeout) : _service(std::move(service)), _timeout(timeout) {}

QCoro::Task<std::optional<std::string>> KeychainStore::read(std::string key) {
    const auto job = co_await run(makeJob<QKeychain::ReadPasswordJob>(_service, key), _timeout);
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job->error() != QKeychain::NoError) fail(*job);
    co_return job->textData().toStdString();
}

QCoro::Task<void> KeychainStore::write(std::string key, std::string value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
    job->setTextData(QString::fromStdString(value));
    job = co_await run(std::move(job), _timeout);
    if (job->error() != QKeychain::NoError) fail(*job);
}

QCoro::Task<void> KeychainStore::remove(std::string key) {
    const auto job = co_await run(makeJob<QKeychain::DeletePasswordJob>(_service, key), _timeout);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) fail(*job);
}

}  // namespace obrisk
