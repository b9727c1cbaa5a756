#pragma once

// Resumable, chunked upload and download of file bytes. Every chunk carries
// its SHA-256; a download keeps its bytes in a partial file next to its
// destination and resumes from that file's length, an upload continues from
// whatever offset the server names.

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/timing.h"
#include "core/files/sandbox.h"
#include "core/index/path_indexer.h"
#include "core/net/api.h"
#include "core/transfer/file_transfers.h"
#include "core/transfer/network_policy.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <boost/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace obrisk {

namespace json = boost::json;

struct PartialFile;  // transfers.cpp

// How far one transfer has come.
struct TransferProgress {
    bool upload = true;
    std::string name;  // the file's name
    int64_t doneBytes = 0;
    int64_t totalBytes = 0;
    // Bytes moved since this run of the transfer began, per second.
    double bytesPerSecond = 0;
};
using TransferProgressHook = std::function<void(const TransferProgress&)>;

// Holds no state between commands, so any number of transfers run at once;
// each keeps its worker alive until it ends.
class TransferWorker final : public FileTransfers, public std::enable_shared_from_this<TransferWorker> {
public:
    // A chunk request is tried at most this many times.
    static constexpr int kChunkAttempts = 7;
    // Consecutive chunks with a wrong digest at one offset before a download gives up.
    static constexpr int kMaxDamagedChunks = 7;

    TransferWorker(std::shared_ptr<AgentApi> api, std::shared_ptr<const Sandbox> sandbox,
                   std::shared_ptr<PathIndexer> indexer, std::shared_ptr<NetworkPolicy> network, Timing timing = {});

    // Called after every chunk of every transfer.
    void setProgressHook(TransferProgressHook hook) { _onProgress = std::move(hook); }

    // Ends every transfer, running or started later, at its next chunk
    // boundary with DeferCommand(reason): what arrived stays, and the
    // transfer resumes from there when the server offers it again.
    void interrupt(std::string reason) { _interruption = std::move(reason); }

    // "transfer_send": uploads a file; gives an empty object.
    QCoro::Task<json::object> send(json::object payload) override;
    // "transfer_receive": downloads a file; gives {"path", "sizeBytes"}.
    QCoro::Task<json::object> receive(json::object payload) override;

private:
    // Runs one chunk request, retrying transport errors, time-outs and 5xx
    // answers with waits of 2, 4, 8, 16, 32 and 32 s.
    template <typename T>
    QCoro::Task<T> _retrying(std::function<QCoro::Task<T>()> request);

    // Fails with DeferCommand while the network policy holds transfers back.
    QCoro::Task<void> _checkNetwork();
    // Fails with DeferCommand once the transfers are interrupted.
    void _checkInterrupted() const;

    static bool _retryable(const std::exception_ptr& failure);
    static QString _describe(const std::exception_ptr& failure);
    // Receives chunks into the open partial file until it holds `totalBytes`.
    QCoro::Task<void> _receiveChunks(std::string transferId, std::string name, int64_t totalBytes, PartialFile partial,
                                     int64_t offset);
    // Tells the hook how far a transfer has come; `moved` bytes went over
    // the network since `clock` started.
    void _report(bool upload, const std::string& name, int64_t done, int64_t total, int64_t moved,
                 const QElapsedTimer& clock) const;

    std::shared_ptr<AgentApi> _api;
    std::shared_ptr<const Sandbox> _sandbox;
    std::shared_ptr<PathIndexer> _indexer;
    std::shared_ptr<NetworkPolicy> _network;
    Timing _timing;
    // Partial files being written now; a second download into one is deferred.
    std::set<std::string> _receiving;
    TransferProgressHook _onProgress;
    std::optional<std::string> _interruption;
};

template <typename T>
QCoro::Task<T> TransferWorker::_retrying(std::function<QCoro::Task<T>()> request) {
    auto self = shared_from_this();
    Millis delay = _timing.transferRetryStart;
    for (int attempt = 0;; ++attempt) {
        try {
            co_return co_await request();
        } catch (...) {
            if (!_retryable(std::current_exception()) || attempt == kChunkAttempts - 1) throw;
            qCWarning(lcTransfers).noquote() << QStringLiteral("Chunk request failed (attempt %1 of %2), retrying:")
                                                    .arg(attempt + 1)
                                                    .arg(kChunkAttempts)
                                             << _describe(std::current_exception());
        }
        co_await wait(_timing, "transferRetry", delay);
        // The chunk went nowhere: ending here is at a boundary too.
        _checkInterrupted();
        if (delay < _timing.transferRetryDoubleBelow) delay *= 2;
    }
}

}  // namespace obrisk
