#include "core/transfer/transfers.h"

#include "core/base/worker.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/paths.h"

#include <QCoroTimer>
#include <QElapsedTimer>

#include <openssl/evp.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

namespace obrisk {
namespace {

constexpr std::string_view kPartPrefix = ".obrisk-part-";
const char* const kFileChanged = "File changed since it was indexed — refresh and try again";

// ---- payload ---------------------------------------------------------------

std::string textMember(const json::object& payload, std::string_view key) {
    const json::value* value = payload.if_contains(key);
    if (!value || !value->is_string()) {
        throw TypeError("Expected the transfer command's \"" + std::string(key) + "\" to be a string.");
    }
    return std::string(value->get_string());
}

// Any JSON number, the fraction dropped.
int64_t numberMember(const json::object& payload, std::string_view key) {
    if (const json::value* value = payload.if_contains(key)) {
        if (value->is_int64()) return value->get_int64();
        if (value->is_uint64() && value->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
            return int64_t(value->get_uint64());
        }
        if (value->is_double()) {
            const double whole = std::trunc(value->get_double());
            if (whole >= -0x1p63 && whole < 0x1p63) return int64_t(whole);
        }
    }
    throw TypeError("Expected the transfer command's \"" + std::string(key) + "\" to be a number.");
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

std::string sha256Hex(const char* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
        throw Error("The SHA-256 digest could not be computed.");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(size_t(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0xf];
    }
    return hex;
}

struct OpenPartial {
    int fd;
    int64_t length;
};

// Opens the partial file for appending; one longer than the whole file
// cannot be a prefix of it and starts again from nothing.
OpenPartial openPartial(const std::string& path, int64_t totalBytes) {
    fs::Fd file(fs::openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0666));
    int64_t length = fs::fileSize(file.get(), path);
    if (length > totalBytes) {
        if (::ftruncate(file.get(), 0) != 0) throwErrno(path);
        length = 0;
    }
    return {file.release(), length};
}

// Checks the digest of a received chunk and appends it, but never more than
// `room` bytes: nothing is written past the declared size. Gives the number
// of bytes written, or -1 when the digest does not match.
int64_t storeChunk(int fd, const std::string& path, const ChunkGet& chunk, int64_t room) {
    if (sha256Hex(chunk.bytes.constData(), size_t(chunk.bytes.size())) != chunk.sha256) return -1;
    const int64_t length = std::min<int64_t>(chunk.bytes.size(), room);
    fs::writeAll(fd, chunk.bytes.constData(), size_t(length), path);
    return length;
}

// Renames the finished partial file to the first free name, never over
// another file (two downloads of one name may finish at the same moment).
std::string moveIntoPlace(const std::string& partPath, const std::string& folder, const std::string& name) {
    for (;;) {
        const std::string target = firstFreePath(paths::join(folder, name), fs::exists);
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

struct SourceChunk {
    QByteArray bytes;
    std::string sha256;
};

// Reads `length` bytes at `offset` and their digest. The file must still
// have the size it was announced with: a file that grows or shrinks while
// it is sent would reach the server as a mix of two versions.
SourceChunk readChunk(int fd, const std::string& path, int64_t offset, int64_t length, int64_t totalBytes) {
    if (fs::fileSize(fd, path) != totalBytes) throw StateError(kFileChanged);
    QByteArray bytes(qsizetype(length), Qt::Uninitialized);
    if (fs::readAt(fd, bytes.data(), size_t(length), offset, path) != size_t(length)) {
        throw StateError(kFileChanged);
    }
    std::string digest = sha256Hex(bytes.constData(), size_t(bytes.size()));
    return {std::move(bytes), std::move(digest)};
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
    const std::string transferId = textMember(payload, "transferId");
    const int64_t totalBytes = numberMember(payload, "totalBytes");
    const std::string folder = _sandbox->resolve(textMember(payload, "folder"));
    const std::string name = textMember(payload, "name");
    if (!validFileName(name)) throw StateError("Invalid file name");
    if (!validTransferId(transferId)) throw StateError("Invalid transfer id");
    if (totalBytes < 0) throw StateError("Invalid file size: " + std::to_string(totalBytes));
    co_await _checkNetwork();

    const std::string partPath = paths::join(folder, std::string(kPartPrefix) + transferId);
    if (!_receiving.insert(partPath).second) {
        throw DeferCommand("This file is already being received; waiting for that download to end");
    }
    const ReceivingMark mark(_receiving, partPath);

    // Lambdas are named before they are awaited: GCC 12 destroys a closure
    // made inside a co_await expression twice.
    auto open = [folder, partPath, totalBytes] {
        fs::makeFolders(folder);
        return openPartial(partPath, totalBytes);
    };
    const OpenPartial opened = co_await onWorker(std::move(open));
    fs::Fd file(opened.fd);
    co_await _receiveChunks(transferId, totalBytes, file.get(), partPath, opened.length);
    auto sync = [fd = file.get(), partPath] { fs::syncFile(fd, partPath); };
    co_await onWorker(std::move(sync));
    file.close(partPath);

    auto rename = [partPath, folder, name] { return moveIntoPlace(partPath, folder, name); };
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

QCoro::Task<void> TransferWorker::_receiveChunks(std::string transferId, int64_t totalBytes, int fd,
                                                 std::string partPath, int64_t offset) {
    auto self = shared_from_this();
    int damaged = 0;
    while (offset < totalBytes) {
        QElapsedTimer asked;
        asked.start();
        const std::function<QCoro::Task<std::optional<ChunkGet>>()> request = [api = _api, transferId, offset] {
            return api->getChunk(transferId, offset);
        };
        std::optional<ChunkGet> chunk = co_await _retrying(request);
        if (!chunk || chunk->bytes.isEmpty()) {
            // Nothing yet. A server that held the request is asked again at
            // once; one that answered straight away is not hammered.
            if (asked.elapsed() < _timing.real(_timing.chunkEmptyPause).count()) {
                co_await wait(_timing, "chunkEmptyPause", _timing.chunkEmptyPause);
            }
            continue;
        }
        auto store = [fd, partPath, received = std::move(*chunk), room = totalBytes - offset]() mutable {
            // Freed here, before the next chunk is asked for, so that its
            // memory is taken again instead of piling up.
            const ChunkGet bytes = std::move(received);
            return storeChunk(fd, partPath, bytes, room);
        };
        const int64_t written = co_await onWorker(std::move(store));
        if (written < 0) {
            if (++damaged == kMaxDamagedChunks) {
                throw Error("The data received at byte " + std::to_string(offset) + " failed its SHA-256 check " +
                            std::to_string(kMaxDamagedChunks) + " times in a row.");
            }
            continue;
        }
        damaged = 0;
        offset += written;
    }
}

QCoro::Task<json::object> TransferWorker::send(json::object payload) {
    auto self = shared_from_this();
    const std::string transferId = textMember(payload, "transferId");
    const int64_t totalBytes = numberMember(payload, "totalBytes");
    const int64_t chunkSize = numberMember(payload, "chunkSize");
    const std::string path = _sandbox->resolve(textMember(payload, "path"));
    if (chunkSize < 1) throw StateError("Invalid chunk size: " + std::to_string(chunkSize));
    if (totalBytes < 0) throw StateError("Invalid file size: " + std::to_string(totalBytes));
    co_await _checkNetwork();

    // Lambdas are named before they are awaited (see receive).
    auto open = [path, totalBytes] { return openSource(path, totalBytes); };
    fs::Fd file(co_await onWorker(std::move(open)));
    int64_t offset = 0;
    for (;;) {
        // One turn of the event loop first: the last chunk's reply and
        // futures, deleted later, let go of its bytes, so that one chunk is
        // held at a time.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const int64_t length = std::min(chunkSize, totalBytes - offset);
        auto read = [fd = file.get(), path, offset, length, totalBytes] {
            return readChunk(fd, path, offset, length, totalBytes);
        };
        const SourceChunk chunk = co_await onWorker(std::move(read));
        const std::function<QCoro::Task<ChunkPut>()> request = [api = _api, transferId, offset, chunk] {
            return api->putChunk(transferId, offset, chunk.bytes, chunk.sha256);
        };
        const ChunkPut answer = co_await _retrying(request);
        if (answer.retryAfter) {
            co_await wait(_timing, "retryAfter", *answer.retryAfter);
            continue;
        }
        if (!answer.nextOffset || *answer.nextOffset < 0) {
            throw TypeError("The server named no valid offset to continue the upload from.");
        }
        offset = *answer.nextOffset;
        if (offset >= totalBytes) break;
        // Every four chunks' worth of offset (written so that it cannot overflow).
        if (offset % chunkSize == 0 && (offset / chunkSize) % 4 == 0) co_await _checkNetwork();
    }
    co_return json::object{};
}

QCoro::Task<void> TransferWorker::_checkNetwork() {
    auto self = shared_from_this();
    if (std::optional<std::string> reason = co_await _network->blockReason()) throw DeferCommand(*reason);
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
    } catch (...) {
        return true;
    }
}

}  // namespace obrisk
