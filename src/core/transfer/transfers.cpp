#include "core/transfer/transfers.h"

#include "core/base/sha256.h"
#include "core/base/worker.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/paths.h"

#include <QElapsedTimer>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

namespace obrisk {

// A download's partial file. A chunk's bytes are written as they arrive and
// checked against its digest after the last one, so the file may hold bytes
// no check has passed yet. How much has passed is kept beside it, in a small
// file of its own: a resumed download trusts no more than that.
struct PartialFile {
    int fd;
    std::string path;
    int checkedFd;
    std::string checkedPath;
};

namespace {

constexpr std::string_view kPartPrefix = ".obrisk-part-";
constexpr std::string_view kCheckedPrefix = ".obrisk-checked-";
// The checked length is written with this many digits, so that each
// rewrite covers the one before.
constexpr size_t kLengthDigits = 20;
// An upload hashes its file in pieces of this size: below a mebibyte, like
// the pieces the HTTP client asks for, so that the buffer comes from the heap.
constexpr int64_t kSourcePiece = 512 * 1024;
const char* const kFileChanged = "File changed since it was indexed — refresh and try again";

// ---- payload ---------------------------------------------------------------

std::string payloadText(const json::object& payload, std::string_view key) {
    std::string text = requiredText(payload, key, "Expected the transfer command's \"{}\" to be a string.");
    refuseNul(text, key);
    return text;
}

// Any JSON number, the fraction dropped.
int64_t payloadNumber(const json::object& payload, std::string_view key) {
    return requiredNumber(payload, key, "Expected the transfer command's \"{}\" to be a number.");
}

// One plain name, not an agent's own item (which the sandbox would never
// show or touch again, and which a download could take for its partial file).
bool validFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos && !name.starts_with(".obrisk");
}

// The id becomes part of the partial file's name: it must stay one component.
bool validTransferId(std::string_view id) {
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// ---- files -----------------------------------------------------------------

void writeCheckedLength(const PartialFile& partial, int64_t length) {
    const std::string digits = std::to_string(length);
    const std::string text = std::string(kLengthDigits - digits.size(), '0') + digits;
    fs::writeAllAt(partial.checkedFd, text.data(), text.size(), 0, partial.checkedPath);
}

// The length written by writeCheckedLength; none when the file holds no such number.
std::optional<int64_t> readCheckedLength(const PartialFile& partial) {
    char text[kLengthDigits];
    if (fs::readAt(partial.checkedFd, text, sizeof text, 0, partial.checkedPath) != sizeof text) return std::nullopt;
    int64_t length = 0;
    const auto [end, error] = std::from_chars(text, text + sizeof text, length);
    if (error != std::errc() || end != text + sizeof text || length < 0) return std::nullopt;
    return length;
}

struct OpenedPartial {
    PartialFile partial;
    int64_t length;  // to go on from
};

// Opens the partial file and its checked length, cut back to what passed
// its checks.
OpenedPartial openPartial(const std::string& path, const std::string& checkedPath, int64_t totalBytes) {
    // A partial file without one comes from a version that wrote each chunk
    // only once it was checked.
    const bool checkedKept = fs::exists(checkedPath);
    fs::Fd file(fs::openFile(path, O_WRONLY | O_CREAT, 0666));
    fs::Fd checked(fs::openFile(checkedPath, O_RDWR | O_CREAT, 0600));
    const PartialFile partial{file.get(), path, checked.get(), checkedPath};
    int64_t length = fs::fileSize(partial.fd, partial.path);
    if (checkedKept) length = std::min(length, readCheckedLength(partial).value_or(0));
    // One longer than the whole file cannot be a prefix of it.
    if (length > totalBytes) length = 0;
    fs::truncateFile(partial.fd, length, partial.path);
    writeCheckedLength(partial, length);
    file.release();
    checked.release();
    return {partial, length};
}

// Writes a piece of a download where it belongs, on a worker.
QCoro::Task<void> writePiece(int fd, std::string path, int64_t at, QByteArray piece) {
    auto write = [fd, path = std::move(path), at, piece = std::move(piece)] {
        fs::writeAllAt(fd, piece.constData(), size_t(piece.size()), at, path);
    };
    co_await onWorker(std::move(write));
}

// The chunk at `offset` goes into the partial file as it arrives, each
// piece at its own offset (two may be written at once); nothing is written
// past the declared size.
ChunkSink writeChunkAt(const PartialFile& partial, int64_t offset, int64_t totalBytes) {
    return [fd = partial.fd, path = partial.path, at = offset, totalBytes](QByteArray piece) mutable {
        const int64_t start = at;
        at += piece.size();
        // Only when it must: the piece's block is shared with the reader, and
        // resizing a shared block copies it.
        if (const int64_t allowed = std::max<int64_t>(totalBytes - start, 0); piece.size() > allowed)
            piece.truncate(qsizetype(allowed));
        return writePiece(fd, path, start, std::move(piece));
    };
}

// Renames the finished partial file to the first free name, never over
// another file (two downloads of one name may finish at the same moment).
std::string moveIntoPlace(const std::string& partPath, const std::string& folder, const std::string& name) {
    for (;;) {
        std::string target = firstFreePath(paths::join(folder, name), fs::exists);
        try {
            fs::renameNoReplace(partPath, target);
        } catch (const FileSystemError& error) {
            if (error.errorNumber() == EEXIST) continue;  // taken since it was found free
            throw;
        }
        fs::syncFolder(folder);
        return target;
    }
}

int openSource(const std::string& path, int64_t totalBytes) {
    fs::Fd file(fs::openFile(path, O_RDONLY));
    if (fs::fileSize(file.get(), path) != totalBytes) throw StateError(kFileChanged);
    return file.release();
}

// The file must still have the size it was announced with: a file that
// grows or shrinks while it is sent would reach the server as a mix of two
// versions.
void checkSourceSize(int fd, const std::string& path, int64_t totalBytes) {
    if (fs::fileSize(fd, path) != totalBytes) throw StateError(kFileChanged);
}

// Reads `length` bytes at `offset` into `into`.
void readSource(int fd, const std::string& path, char* into, int64_t offset, int64_t length) {
    if (fs::readAt(fd, into, size_t(length), offset, path) != size_t(length)) throw StateError(kFileChanged);
}

// The digest of `length` bytes at `offset`, read a piece at a time so that
// the chunk is never held whole.
std::string hashSourceRegion(int fd, const std::string& path, int64_t offset, int64_t length, int64_t totalBytes) {
    checkSourceSize(fd, path, totalBytes);
    Sha256 digest;
    QByteArray piece(qsizetype(std::min(length, kSourcePiece)), Qt::Uninitialized);
    for (int64_t done = 0; done < length;) {
        const int64_t size = std::min<int64_t>(piece.size(), length - done);
        readSource(fd, path, piece.data(), offset + done, size);
        digest.add(piece.constData(), size_t(size));
        done += size;
    }
    return digest.hex();
}

QByteArray readSourceRegion(int fd, const std::string& path, int64_t offset, int64_t length, int64_t totalBytes) {
    checkSourceSize(fd, path, totalBytes);
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    readSource(fd, path, bytes.data(), offset, length);
    return bytes;
}

QCoro::Task<std::string> hashSourceChunk(std::shared_ptr<fs::Fd> file, std::string path, int64_t offset, int64_t length,
                                         int64_t totalBytes) {
    auto hash = [file, path, offset, length, totalBytes] {
        return hashSourceRegion(file->get(), path, offset, length, totalBytes);
    };
    co_return co_await onWorker(std::move(hash));
}

QCoro::Task<QByteArray> readSourcePiece(std::shared_ptr<fs::Fd> file, std::string path, int64_t offset, int64_t length,
                                        int64_t totalBytes) {
    auto read = [file, path, offset, length, totalBytes] {
        return readSourceRegion(file->get(), path, offset, length, totalBytes);
    };
    co_return co_await onWorker(std::move(read));
}

// The chunk at `offset` as a request body, read from the file as it is sent.
BodySource sourceChunkBody(std::shared_ptr<fs::Fd> file, std::string path, int64_t offset, int64_t length,
                           int64_t totalBytes) {
    return {length, [file, path, offset, totalBytes](qint64 at, qint64 size) {
                return readSourcePiece(file, path, offset + at, size, totalBytes);
            }};
}

// Removes a partial file's name from the running downloads when its
// download ends in any way.
class ReceivingMark {
public:
    ReceivingMark(std::set<std::string>& receiving, std::string partPath)
        : _receiving(receiving), _partPath(std::move(partPath)) {}
    ~ReceivingMark() { _receiving.erase(_partPath); }
    ReceivingMark(const ReceivingMark&) = delete;
    ReceivingMark& operator=(const ReceivingMark&) = delete;

private:
    std::set<std::string>& _receiving;
    std::string _partPath;
};

}  // namespace

TransferWorker::TransferWorker(std::shared_ptr<AgentApi> api, std::shared_ptr<const Sandbox> sandbox,
                               std::shared_ptr<PathIndexer> indexer, std::shared_ptr<NetworkPolicy> network,
                               Timing timing)
    : _api(std::move(api)), _sandbox(std::move(sandbox)), _indexer(std::move(indexer)), _network(std::move(network)),
      _timing(std::move(timing)) {}

QCoro::Task<json::object> TransferWorker::receive(json::object payload) {
    auto self = shared_from_this();
    const std::string transferId = payloadText(payload, "transferId");
    const int64_t totalBytes = payloadNumber(payload, "totalBytes");
    const std::string folder = _sandbox->resolve(payloadText(payload, "folder"));
    const std::string name = payloadText(payload, "name");
    if (!validFileName(name)) throw StateError("Invalid file name");
    if (!validTransferId(transferId)) throw StateError("Invalid transfer id");
    if (totalBytes < 0) throw StateError("Invalid file size: " + std::to_string(totalBytes));
    _checkInterrupted();
    co_await _checkNetwork();

    const std::string partPath = paths::join(folder, std::string(kPartPrefix) + transferId);
    const std::string checkedPath = paths::join(folder, std::string(kCheckedPrefix) + transferId);
    if (!_receiving.insert(partPath).second) {
        throw DeferCommand("This file is already being received; waiting for that download to end");
    }
    const ReceivingMark mark(_receiving, partPath);

    // Lambdas are named before they are awaited (see docs/HACKING.md, coroutines).
    auto open = [folder, partPath, checkedPath, totalBytes] {
        fs::makeFolders(folder);
        return openPartial(partPath, checkedPath, totalBytes);
    };
    const OpenedPartial opened = co_await onWorker(std::move(open));
    fs::Fd file(opened.partial.fd);
    const fs::Fd checked(opened.partial.checkedFd);
    qCInfo(lcTransfers).noquote() << "Receiving" << QString::fromStdString(transferId) << totalBytes << "bytes from"
                                  << opened.length;
    co_await _receiveChunks(transferId, name, totalBytes, opened.partial, opened.length);
    auto sync = [fd = file.get(), partPath] { fs::syncFile(fd, partPath); };
    co_await onWorker(std::move(sync));
    file.close(partPath);

    auto rename = [partPath, checkedPath, folder, name] {
        std::string target = moveIntoPlace(partPath, folder, name);
        // The file is in place: a checked length left behind (hidden, like
        // the partial file) does not make the download a failure.
        try {
            fs::removeFile(checkedPath);
        } catch (const FileSystemError& error) {
            qCWarning(lcTransfers) << "Could not remove" << QString::fromStdString(checkedPath) << error.what();
        }
        return target;
    };
    const std::string target = co_await onWorker(std::move(rename));
    const std::function<void(int64_t)> noProgress;
    co_await _indexer->indexPath(target, true, noProgress);

    const std::optional<fs::Status> stored = fs::lstat(target);
    if (!stored) throwErrno(ENOENT, target);
    json::object result;
    result["path"] = target;
    result["sizeBytes"] = stored->size;
    co_return result;
}

QCoro::Task<void> TransferWorker::_receiveChunks(std::string transferId, std::string name, int64_t totalBytes,
                                                 PartialFile partial, int64_t offset) {
    auto self = shared_from_this();
    int damaged = 0;
    const int64_t startOffset = offset;
    QElapsedTimer clock;
    clock.start();
    while (offset < totalBytes) {
        _checkInterrupted();
        QElapsedTimer asked;
        asked.start();
        const std::function<QCoro::Task<std::optional<ChunkGet>>()> request = [api = _api, transferId, partial, offset,
                                                                               totalBytes] {
            return api->getChunk(transferId, offset, writeChunkAt(partial, offset, totalBytes));
        };
        const std::optional<ChunkGet> chunk = co_await _retrying(request);
        if (!chunk || chunk->size == 0) {
            // Nothing yet. A server that held the request is asked again at
            // once; one that answered straight away is not hammered.
            if (asked.elapsed() < _timing.real(_timing.chunkEmptyPause).count()) {
                co_await wait(_timing, "chunkEmptyPause", _timing.chunkEmptyPause);
            }
            continue;
        }
        const bool intact = chunk->bytesSha256 == chunk->sha256;
        // Nothing past the declared size was written.
        const int64_t length = std::min<int64_t>(chunk->size, totalBytes - offset);
        // What passed the check is trusted from now on; what failed it goes.
        auto settle = [partial, offset, length, intact] {
            if (intact) {
                writeCheckedLength(partial, offset + length);
            } else {
                fs::truncateFile(partial.fd, offset, partial.path);
            }
        };
        co_await onWorker(std::move(settle));
        if (!intact) {
            if (++damaged == kMaxDamagedChunks) {
                throw Error("The data received at byte " + std::to_string(offset) + " failed its SHA-256 check " +
                            std::to_string(kMaxDamagedChunks) + " times in a row.");
            }
            continue;
        }
        damaged = 0;
        offset += length;
        _report(false, name, offset, totalBytes, offset - startOffset, clock);
    }
}

void TransferWorker::_report(bool upload, const std::string& name, int64_t done, int64_t total, int64_t moved,
                             const QElapsedTimer& clock) const {
    if (!_onProgress) return;
    const double seconds = std::max<qint64>(clock.elapsed(), 1) / 1000.0;
    _onProgress(TransferProgress{.upload = upload,
                                 .name = name,
                                 .doneBytes = done,
                                 .totalBytes = total,
                                 .bytesPerSecond = double(moved) / seconds});
}

QCoro::Task<json::object> TransferWorker::send(json::object payload) {
    auto self = shared_from_this();
    const std::string transferId = payloadText(payload, "transferId");
    const int64_t totalBytes = payloadNumber(payload, "totalBytes");
    const int64_t chunkSize = payloadNumber(payload, "chunkSize");
    const std::string path = _sandbox->resolve(payloadText(payload, "path"));
    // Each chunk is one request that the server takes whole: a size beyond reason is refused at once.
    if (chunkSize < 1 || chunkSize > kMaxChunkSize)
        throw StateError("Invalid chunk size: " + std::to_string(chunkSize));
    if (totalBytes < 0) throw StateError("Invalid file size: " + std::to_string(totalBytes));
    _checkInterrupted();
    co_await _checkNetwork();

    // Lambdas are named before they are awaited (see docs/HACKING.md, coroutines).
    auto open = [path, totalBytes] { return openSource(path, totalBytes); };
    // Shared with the read running ahead, which an upload that ends early leaves to finish on its own.
    const auto file = std::make_shared<fs::Fd>(co_await onWorker(std::move(open)));
    const std::string name(paths::lastComponent(path));
    qCInfo(lcTransfers).noquote() << "Sending" << QString::fromStdString(transferId) << totalBytes << "bytes";
    const auto hashAt = [file, path, chunkSize, totalBytes](int64_t offset) {
        return hashSourceChunk(file, path, offset, std::min(chunkSize, totalBytes - offset), totalBytes);
    };
    int64_t sent = 0;
    QElapsedTimer clock;
    clock.start();
    int64_t offset = 0;
    // The next chunk's digest, taken while this one is on the wire.
    std::optional<QCoro::Task<std::string>> ahead;
    for (;;) {
        QCoro::Task<std::string> hashing = ahead ? std::move(*ahead) : hashAt(offset);
        ahead.reset();
        const std::string digest = co_await std::move(hashing);
        const int64_t length = std::min(chunkSize, totalBytes - offset);
        const int64_t following = offset + length;
        if (following < totalBytes) ahead.emplace(hashAt(following));
        ChunkPut answer;
        for (;;) {
            const std::function<QCoro::Task<ChunkPut>()> request = [api = _api, transferId, file, path, offset, length,
                                                                    totalBytes, digest] {
                return api->putChunk(transferId, offset, sourceChunkBody(file, path, offset, length, totalBytes),
                                     digest);
            };
            answer = co_await _retrying(request);
            if (!answer.retryAfter) break;
            co_await wait(_timing, "retryAfter", *answer.retryAfter);
        }
        if (!answer.nextOffset || *answer.nextOffset < 0) {
            throw TypeError("The server named no valid offset to continue the upload from.");
        }
        offset = *answer.nextOffset;
        sent += length;
        _report(true, name, std::min(offset, totalBytes), totalBytes, sent, clock);
        if (offset >= totalBytes) break;
        // The server keeps what it took: sent again, the upload goes on from its offset.
        _checkInterrupted();
        // Every four chunks' worth of offset (written so that it cannot overflow).
        if (offset % chunkSize == 0 && (offset / chunkSize) % 4 == 0) co_await _checkNetwork();
        // A digest taken ahead may predate a change to the file's size.
        auto unchanged = [file, path, totalBytes] { checkSourceSize(file->get(), path, totalBytes); };
        co_await onWorker(std::move(unchanged));
        // The server may name another offset than the one hashed ahead: that
        // work finishes on its own.
        if (offset != following) ahead.reset();
    }
    co_return json::object{};
}

QString TransferWorker::_describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QCoro::Task<void> TransferWorker::_checkNetwork() {
    auto self = shared_from_this();
    if (std::optional<std::string> reason = co_await _network->blockReason()) throw DeferCommand(*reason);
}

void TransferWorker::_checkInterrupted() const {
    if (_interruption) throw DeferCommand(*_interruption);
}

bool TransferWorker::_retryable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UnauthorizedException&) {
        return false;
    } catch (const TransferGone&) {
        return false;
    } catch (const ApiException& error) {
        return error.status() >= 500;
    } catch (const TypeError&) {
        // A malformed answer: asking again would not mend it.
        return false;
    } catch (const FileSystemError&) {
        // The disk's failure (a download's write): nor would that.
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace obrisk
