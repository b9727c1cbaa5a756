/*
 * Runs credential-store operations in a separate helper process, and also holds the helper's side
 * of that exchange. Each KeychainHelperStore operation goes through _ask. It starts the program
 * with service, operation and key, writes any value to the helper's standard input, and waits for
 * the helper to end within one deadline. It then splits standard output at the first newline into
 * a status and a payload. answerKeychainRequest maps the helper's arguments onto a CredentialStore
 * call and writes its answer with the same status words, so store errors cross the pipe as
 * "failed" answers.
 */
#include "platform/keychain_helper.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <chrono>

// The helper's arguments are SERVICE OPERATION KEY, none of them secret; the
// value to write comes on its standard input. It answers on standard output
// with one status line, then the payload: "found\n" and the value, "missing\n",
// "done\n", or "failed\n" and the store's error text.

namespace obrisk {
namespace {

constexpr char kFound[] = "found";
constexpr char kMissing[] = "missing";
constexpr char kDone[] = "done";
constexpr char kFailed[] = "failed";

// With a payload, answer(kFound, "abc") gives "found\nabc"; answer(kMissing) gives "missing\n",
// whose payload is empty.
QByteArray answer(const char* status, const QByteArray& payload = {}) { return status + QByteArray("\n") + payload; }

const char* const kNoAnswer = "The system's credential store did not answer.";

[[noreturn]] void helperFailed(const QString& why) {
    throw CredentialStoreError("The system's credential store failed: " + why.toStdString());
}

}  // namespace

// applicationDirPath needs an application instance, so without one, or when the installed copy is
// not executable, the build path is used.
QString keychainHelperProgram() {
    if (QCoreApplication::instance()) {
        const QString installed =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(OBRISK_KEYCHAIN_HELPER_RELATIVE));
        if (QFileInfo(installed).isExecutable()) return QDir::cleanPath(installed);
    }
    return QStringLiteral(OBRISK_KEYCHAIN_HELPER_BUILD_PATH);
}

KeychainHelperStore::KeychainHelperStore(QString service, Millis timeout, QString program)
    : _service(std::move(service)), _timeout(timeout), _program(std::move(program)) {}

QCoro::Task<KeychainHelperStore::Answer> KeychainHelperStore::_ask(QString operation, std::string key,
                                                                   QByteArray input) {
    QProcess helper;
    // The helper's error output goes straight to ours, so only its standard output is read as the
    // answer.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The deadline is taken before start so that starting and running share one timeout budget.
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    helper.start(_program, {_service, operation, QString::fromStdString(key)});
    // Blocks for the fork and exec only; a helper that cannot be started
    // says so here rather than never finishing.
    if (!helper.waitForStarted(static_cast<int>(_timeout.count()))) {
        // A program that is missing or cannot be executed is reported with its path. Any other
        // start failure, such as the wait running out, counts as no answer.
        if (helper.error() == QProcess::FailedToStart) helperFailed(_program + ": " + helper.errorString());
        throw CredentialStoreError(kNoAnswer);
    }
    helper.write(input);
    // Closing the channel marks the end of the value, which carries no length or terminator of its
    // own.
    helper.closeWriteChannel();
    // Whatever the start left of the budget: with a 30000 ms timeout and a 120 ms start, 29880 ms.
    // The wait is clamped below to 1 ms, so a spent budget still waits the shortest positive time.
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // A helper that has already ended has emitted finished before this await could see it, so
    // there is no wait.
    if (helper.state() != QProcess::NotRunning &&
        !co_await qCoro(&helper, &QProcess::finished, std::max(left, Millis(1)))) {
        helper.kill();
        // The killed helper is reaped before the QProcess goes out of scope.
        helper.waitForFinished();
        throw CredentialStoreError(kNoAnswer);
    }
    const QByteArray output = helper.readAllStandardOutput();
    // Only the first newline ends the status: "found\nab\ncd" gives status "found" and payload
    // "ab\ncd".
    const qsizetype end = output.indexOf('\n');
    if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0 || end < 0)
        helperFailed(QStringLiteral("its helper ended without an answer (exit code %1)").arg(helper.exitCode()));
    Answer result{output.left(end), output.mid(end + 1)};
    // The store's own error text is rethrown unchanged.
    if (result.status == kFailed) throw CredentialStoreError(result.payload.toStdString());
    co_return result;
}

QCoro::Task<std::optional<std::string>> KeychainHelperStore::read(std::string key) {
    const Answer got = co_await _ask(QStringLiteral("read"), std::move(key), {});
    if (got.status == kMissing) co_return std::nullopt;
    // A read takes only "found" or "missing"; any other status, "done" included, is an error.
    if (got.status != kFound) helperFailed(QStringLiteral("its helper answered %1").arg(got.status));
    co_return got.payload.toStdString();
}

QCoro::Task<void> KeychainHelperStore::write(std::string key, std::string value) {
    const Answer got = co_await _ask(QStringLiteral("write"), std::move(key), QByteArray::fromStdString(value));
    // A write, like a remove, takes only "done".
    if (got.status != kDone) helperFailed(QStringLiteral("its helper answered %1").arg(got.status));
}

QCoro::Task<void> KeychainHelperStore::remove(std::string key) {
    const Answer got = co_await _ask(QStringLiteral("remove"), std::move(key), {});
    if (got.status != kDone) helperFailed(QStringLiteral("its helper answered %1").arg(got.status));
}

QCoro::Task<std::optional<QByteArray>> answerKeychainRequest(CredentialStore& store, QStringList arguments,
                                                             QByteArray input) {
    // Exactly the operation and the key; any other count is not a request.
    if (arguments.size() != 2) co_return std::nullopt;
    const QString& operation = arguments[0];
    const std::string key = arguments[1].toStdString();
    try {
        if (operation == QLatin1String("read")) {
            const std::optional<std::string> value = co_await store.read(key);
            co_return value ? answer(kFound, QByteArray::fromStdString(*value)) : answer(kMissing);
        }
        if (operation == QLatin1String("write")) {
            co_await store.write(key, input.toStdString());
            co_return answer(kDone);
        }
        if (operation == QLatin1String("remove")) {
            co_await store.remove(key);
            co_return answer(kDone);
        }
    } catch (const CredentialStoreError& e) {
        // The message passes through unchanged, so _ask on the calling side rethrows the same
        // text.
        co_return answer(kFailed, e.what());
    } catch (const std::exception& e) {
        // Anything else escaping would leave the helper waiting forever.
        co_return answer(kFailed, QByteArray("The system's credential store failed: ") + e.what());
    }
    // An unknown operation name ends here, like a wrong argument count.
    co_return std::nullopt;
}

}  // namespace obrisk
