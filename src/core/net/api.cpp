#include "core/net/api.h"

#include "core/base/errors.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <regex>

namespace obrisk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotAServer = "That address didn't answer like a Zenthra server. Check the server address.";
constexpr std::size_t kErrorCut = 2000;

// Relays everything that can end a wait on a reply into one signal.
std::atomic<void (*)()> newConnectionHook{nullptr};

void newConnectionMayHaveOpened() {
    if (auto hook = newConnectionHook.load()) hook();
}

class ReplyActivity : public QObject {
    Q_OBJECT
public:
    explicit ReplyActivity(QNetworkReply* reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::finished, this, &ReplyActivity::happened);
        // The manager deletes its replies when the client is closed.
        connect(reply, &QObject::destroyed, this, &ReplyActivity::happened);
    }

Q_SIGNALS:
    void happened();
};

// Owns a reply until its exchange is over. The manager may delete it first
// (close()), hence the guarded pointer.
class ReplyHandle {
public:
    explicit ReplyHandle(QNetworkReply* reply) : _reply(reply) {
        // A new connection's socket exists once it starts connecting, or at
        // the latest once the request has been written.
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, &newConnectionMayHaveOpened);
        QObject::connect(reply, &QNetworkReply::requestSent, reply, &newConnectionMayHaveOpened);
    }
    ~ReplyHandle() {
        if (_reply) _reply->deleteLater();
    }
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;

    QNetworkReply* get() const { return _reply.data(); }
    const QPointer<QNetworkReply>& pointer() const { return _reply; }

private:
    QPointer<QNetworkReply> _reply;
};

bool headArrived(const QNetworkReply& reply) {
    return reply.isFinished() || reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool finished(const QNetworkReply& reply) { return reply.isFinished(); }

// A downloaded chunk passes through Qt's buffer in pieces of at most this.
constexpr qint64 kChunkReadBuffer = 64 << 10;
// Room made for a chunk up front, whatever length its answer announces.
constexpr qint64 kChunkReserveMax = qint64(256) << 20;

bool bytesOrFinished(const QNetworkReply& reply) { return reply.isFinished() || reply.bytesAvailable() > 0; }

[[noreturn]] void throwClosed() {
    throw TransportError(QNetworkReply::OperationCanceledError,
                         "The connection was closed before the server answered.");
}

// Waits until `done` holds for the reply. `limit` bounds the whole wait or,
// with `idle`, each stretch in which nothing arrives. On expiry the reply is
// aborted and TimeoutError thrown.
QCoro::Task<void> awaitReply(QPointer<QNetworkReply> reply, bool (*done)(const QNetworkReply&), Millis limit,
                             bool idle) {
    auto deadline = Clock::now() + limit;
    while (reply && !done(*reply)) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        std::optional<std::tuple<>> seen;
        if (left > Millis(0)) {
            ReplyActivity activity(reply.data());
            seen = co_await qCoro(&activity, &ReplyActivity::happened, left);
        }
        if (!seen) {
            if (reply) reply->abort();
            throw TimeoutError("The Zenthra server took too long to answer.");
        }
        if (idle) deadline = Clock::now() + limit;
    }
    if (!reply) throwClosed();
}

// The HTTP status of a finished reply; throws TransportError when the
// exchange failed below HTTP (no answer, or the connection broke mid-body).
int httpStatus(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto code = reply.error();
    const bool transport = code != QNetworkReply::NoError && code < QNetworkReply::ContentAccessDenied;
    if (!status.isValid() || transport) {
        if (code == QNetworkReply::NoError) {
            throw TransportError(QNetworkReply::ProtocolFailure, "The server's answer could not be read.");
        }
        throw TransportError(code, reply.errorString().toStdString());
    }
    return status.toInt();
}

// The body as UTF-8 text: by the charset of the content type; a JSON content
// type without one is UTF-8, anything else without a usable one Latin-1.
std::string decodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    std::optional<QStringConverter::Encoding> encoding;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray name = part.mid(eq + 1).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
        encoding = QStringConverter::encodingForName(name.constData());
    }
    if (!encoding) encoding = mime == "application/json" ? QStringConverter::Utf8 : QStringConverter::Latin1;
    if (*encoding == QStringConverter::Utf8) return body.toStdString();
    QStringDecoder decoder(*encoding);
    const QString text = decoder(body);
    return text.toUtf8().toStdString();
}

// At most `count` code points of `text`, invalid UTF-8 replaced.
std::string cutText(const std::string& text, std::size_t count) {
    const QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    qsizetype end = 0;
    for (std::size_t n = 0; n < count && end < whole.size(); ++n) {
        end += (whole[end].isHighSurrogate() && end + 1 < whole.size()) ? 2 : 1;
    }
    return whole.left(end).toUtf8().toStdString();
}

// --- The index batch, written straight into one buffer.

// Length of the valid UTF-8 sequence at p, or 0.
std::size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
    const auto left = end - p;
    const auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

void appendString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8Sequence(p, end);
            if (n == 0) throw TypeError("A name that is not valid UTF-8 cannot be sent to the server.");
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void appendInteger(std::string& out, int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendDigits(std::string& out, int64_t value, int width) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    for (auto n = result.ptr - buffer; n < width; ++n) out.push_back('0');
    out.append(buffer, result.ptr);
}

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; years outside 0..9999 take a sign and six digits.
void appendUtcTime(std::string& out, int64_t millis) {
    constexpr int64_t perDay = 86400000;
    int64_t days = millis / perDay;
    int64_t ofDay = millis % perDay;
    if (ofDay < 0) {
        ofDay += perDay;
        --days;
    }
    // Days to civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    if (year >= 0 && year <= 9999) {
        appendDigits(out, year, 4);
    } else if (year < 0 && year >= -9999) {
        out.push_back('-');
        appendDigits(out, -year, 4);
    } else {
        out.push_back(year < 0 ? '-' : '+');
        appendDigits(out, year < 0 ? -year : year, 6);
    }
    out.push_back('-');
    appendDigits(out, month, 2);
    out.push_back('-');
    appendDigits(out, day, 2);
    out.push_back('T');
    appendDigits(out, ofDay / 3600000, 2);
    out.push_back(':');
    appendDigits(out, ofDay / 60000 % 60, 2);
    out.push_back(':');
    appendDigits(out, ofDay / 1000 % 60, 2);
    out.push_back('.');
    appendDigits(out, ofDay % 1000, 3);
    out.push_back('Z');
}

void appendOptionalString(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        appendString(out, *text);
    } else {
        out.append("null");
    }
}

void appendStringArray(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(',');
        appendString(out, texts[i]);
    }
    out.push_back(']');
}

std::string indexBatch(const std::vector<IndexEntry>& entries, const std::vector<std::string>& removedPaths,
                       const std::optional<std::string>& scanId, const std::vector<std::string>& completedDirs) {
    std::string out;
    std::size_t estimate = 64;
    for (const auto& entry : entries) estimate += 2 * entry.path.size() + entry.name.size() + 160;
    for (const auto& path : removedPaths) estimate += path.size() + 4;
    for (const auto& path : completedDirs) estimate += path.size() + 4;
    out.reserve(estimate);

    out.append("{\"entries\":[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IndexEntry& entry = entries[i];
        if (i) out.push_back(',');
        out.append("{\"path\":");
        appendString(out, entry.path);
        out.append(",\"parentPath\":");
        appendOptionalString(out, entry.parentPath);
        out.append(",\"name\":");
        appendString(out, entry.name);
        out.append(entry.isFolder ? ",\"isFolder\":true,\"sizeBytes\":" : ",\"isFolder\":false,\"sizeBytes\":");
        appendInteger(out, entry.sizeBytes);
        out.append(",\"mimeType\":");
        appendOptionalString(out, entry.mimeType);
        if (entry.modifiedAtMillis) {
            out.append(",\"modifiedAt\":\"");
            appendUtcTime(out, *entry.modifiedAtMillis);
            out.push_back('"');
        }
        out.push_back('}');
    }
    out.push_back(']');
    if (!removedPaths.empty()) {
        out.append(",\"removedPaths\":");
        appendStringArray(out, removedPaths);
    }
    if (scanId) {
        out.append(",\"scanId\":");
        appendString(out, *scanId);
    }
    if (!completedDirs.empty()) {
        out.append(",\"completedDirs\":");
        appendStringArray(out, completedDirs);
    }
    out.push_back('}');
    return out;
}

QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

std::string authorityOf(const std::string& serverUrl) {
    const QUrl url(QString::fromStdString(serverUrl), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) return url.adjusted(QUrl::RemoveUserInfo).authority().toStdString();
    return serverUrl;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void setNewConnectionHook(void (*hook)()) { newConnectionHook = hook; }

const char* platformName() {
#ifdef Q_OS_MACOS
    return "macos";
#else
    return "linux";
#endif
}

AgentApi::AgentApi(const std::string& serverUrl, std::optional<std::string> token, Timing timing)
    : _baseUrl(serverUrl), _token(std::move(token)), _timing(std::move(timing)),
      _client(std::make_unique<QNetworkAccessManager>()) {
    while (!_baseUrl.empty() && _baseUrl.back() == '/') _baseUrl.pop_back();
    // Redirects are answers like any other: no body or token goes to
    // another address behind the caller's back.
    _client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

AgentApi::~AgentApi() { close(); }

void AgentApi::close() {
    // Later, not now: requests still in flight wake from the event loop and
    // fail, instead of resuming inside this call.
    if (_client) _client.release()->deleteLater();
}

QNetworkAccessManager& AgentApi::_http() {
    if (!_client) throw StateError("The connection to the server was closed.");
    return *_client;
}

std::map<std::string, std::string> AgentApi::_auth() const {
    if (!_token) return {};
    return {{"authorization", "Bearer " + *_token}};
}

std::string AgentApi::_statusMessage(int status) {
    const std::string code = std::to_string(status);
    if (status >= 500) return "Zenthra had a problem on its side (error " + code + "). Try again in a minute.";
    if (status == 404) return "That address doesn't have a Zenthra server. Check the server address.";
    return "The server refused this (error " + code + ").";
}

std::optional<json::value> AgentApi::_json(std::string_view text) { return parseJsonReply(text); }

QCoro::Task<std::optional<json::value>> AgentApi::_send(std::string method, std::string path,
                                                        std::optional<json::value> body,
                                                        std::optional<Millis> timeout) {
    const auto keep = weak_from_this().lock();
    std::optional<std::string> text;
    if (body) text = json::serialize(*body);
    co_return co_await _sendText(std::move(method), std::move(path), std::move(text), timeout);
}

QCoro::Task<std::optional<json::value>> AgentApi::_sendText(std::string method, std::string path,
                                                            std::optional<std::string> bodyText,
                                                            std::optional<Millis> timeout) {
    const auto keep = weak_from_this().lock();
    QNetworkRequest request(QUrl(QString::fromStdString(_baseUrl + path)));
    request.setRawHeader("content-type", "application/json");
    for (const auto& [name, value] : _auth()) request.setRawHeader(bytesOf(name), bytesOf(value));
    const ReplyHandle reply(
        _http().sendCustomRequest(request, bytesOf(method), bodyText ? bytesOf(*bodyText) : QByteArray()));

    // The time-out covers the answer's head; then the body may take as long
    // as it keeps arriving, but never stall for that long.
    const Millis limit = _timing.real(timeout.value_or(_timing.requestTimeout));
    co_await awaitReply(reply.pointer(), headArrived, limit, false);
    co_await awaitReply(reply.pointer(), finished, limit, true);
    const int status = httpStatus(*reply.get());
    if (status == 401) throw UnauthorizedException();
    const std::string text = decodeBody(reply.get()->readAll(), reply.get()->rawHeader("content-type"));
    std::optional<json::value> value = _json(text);

    if (status >= 400) {
        std::string message = _statusMessage(status);
        if (value && value->is_object()) {
            const json::value* error = value->as_object().if_contains("error");
            if (error && error->is_string()) message = std::string(error->as_string());
        }
        throw ApiException(status, message);
    }
    if (text.empty()) co_return std::nullopt;
    if (!value) throw ApiException(status, kNotAServer);
    co_return value;
}

QCoro::Task<PairResult> AgentApi::pair(std::string code, std::string name) {
    const auto keep = weak_from_this().lock();
    json::object body;
    body["code"] = code;
    body["name"] = name;
    body["platform"] = platformName();
    body["agentVersion"] = kAgentVersion;
    const auto reply = co_await _send("POST", "/api/agent/pair", json::value(std::move(body)));
    PairResult result = readPairReply(reply);
    _token = result.token;
    co_return result;
}

QCoro::Task<int64_t> AgentApi::heartbeat(int64_t freeBytes, std::vector<RootReport> roots, int64_t totalBytes) {
    const auto keep = weak_from_this().lock();
    json::array rootArray;
    rootArray.reserve(roots.size());
    for (auto& root : roots) {
        json::object item;
        item["path"] = root.path;
        item["available"] = root.available;
        rootArray.emplace_back(std::move(item));
    }
    json::object body;
    body["freeBytes"] = freeBytes;
    body["totalBytes"] = totalBytes;
    body["agentVersion"] = kAgentVersion;
    body["roots"] = std::move(rootArray);
    const auto reply = co_await _send("POST", "/api/agent/heartbeat", json::value(std::move(body)));
    co_return readHeartbeatReply(reply);
}

QCoro::Task<std::vector<AgentCommand>> AgentApi::pollCommands() {
    const auto keep = weak_from_this().lock();
    const auto reply = co_await _send("GET", "/api/agent/commands?wait=" + std::to_string(_timing.pollWaitSeconds),
                                      std::nullopt, _timing.pollTimeout);
    co_return readPollReply(reply);
}

QCoro::Task<void> AgentApi::reportResult(std::string commandId, bool ok, std::optional<json::value> result,
                                         std::optional<std::string> error, bool defer) {
    const auto keep = weak_from_this().lock();
    json::object body;
    body["ok"] = ok;
    if (result) body["result"] = std::move(*result);
    if (defer) body["defer"] = true;
    if (error) body["error"] = cutText(*error, kErrorCut);
    co_await _send("POST", "/api/agent/commands/" + commandId + "/result", json::value(std::move(body)));
}

QCoro::Task<void> AgentApi::index(std::vector<IndexEntry> entries, std::vector<std::string> removedPaths,
                                  std::optional<std::string> scanId, std::vector<std::string> completedDirs) {
    const auto keep = weak_from_this().lock();
    std::string body = indexBatch(entries, removedPaths, scanId, completedDirs);
    entries.clear();
    entries.shrink_to_fit();
    co_await _sendText("POST", "/api/agent/index", std::move(body));
}

QCoro::Task<std::optional<ChunkGet>> AgentApi::getChunk(std::string transferId, int64_t offset) {
    const auto keep = weak_from_this().lock();
    QNetworkRequest request(QUrl(QString::fromStdString(_baseUrl + "/api/agent/transfers/" + transferId +
                                                        "/data?offset=" + std::to_string(offset) +
                                                        "&wait=" + std::to_string(_timing.chunkWaitSeconds))));
    for (const auto& [name, value] : _auth()) request.setRawHeader(bytesOf(name), bytesOf(value));
    const ReplyHandle reply(_http().get(request));
    // The body goes straight into one buffer of the announced size, so that
    // a chunk is not held twice (Qt's pieces and their concatenation).
    reply.get()->setReadBufferSize(kChunkReadBuffer);
    const auto deadline = Clock::now() + _timing.real(_timing.chunkGetTimeout);
    QByteArray body;
    qsizetype filled = 0;
    for (;;) {
        co_await awaitReply(reply.pointer(), bytesOrFinished,
                            std::chrono::duration_cast<Millis>(deadline - Clock::now()), false);
        if (body.isEmpty()) {
            const QVariant length = reply.get()->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid()) body = QByteArray(std::min(length.toLongLong(), kChunkReserveMax), Qt::Uninitialized);
        }
        const qint64 available = reply.get()->bytesAvailable();
        if (filled + available > body.size()) body.resize(filled + available);
        filled += std::max<qint64>(reply.get()->read(body.data() + filled, available), 0);
        if (reply.get()->isFinished() && reply.get()->bytesAvailable() == 0) break;
    }
    body.truncate(filled);

    const int status = httpStatus(*reply.get());
    if (status == 200) {
        co_return ChunkGet{body, reply.get()->rawHeader("x-chunk-sha256").toStdString()};
    }
    if (status == 204) co_return std::nullopt;
    if (status == 401) throw UnauthorizedException();
    if (status == 410) throw TransferGone();
    throw ApiException(status, "Download failed (HTTP " + std::to_string(status) + ")");
}

QCoro::Task<ChunkPut> AgentApi::putChunk(std::string transferId, int64_t offset, QByteArray bytes,
                                         std::string sha256Hex) {
    const auto keep = weak_from_this().lock();
    QNetworkRequest request(QUrl(QString::fromStdString(_baseUrl + "/api/agent/transfers/" + transferId +
                                                        "/data?offset=" + std::to_string(offset))));
    for (const auto& [name, value] : _auth()) request.setRawHeader(bytesOf(name), bytesOf(value));
    request.setRawHeader("content-type", "application/octet-stream");
    request.setRawHeader("x-chunk-sha256", bytesOf(sha256Hex));
    const ReplyHandle reply(_http().put(request, bytes));
    bytes = QByteArray();
    co_await awaitReply(reply.pointer(), finished, _timing.real(_timing.chunkPutTimeout), false);

    const int status = httpStatus(*reply.get());
    if (status == 401) throw UnauthorizedException();
    if (status == 410) throw TransferGone();
    const std::string body = decodeBody(reply.get()->readAll(), reply.get()->rawHeader("content-type"));
    co_return readChunkPutReply(status, body, reply.get()->rawHeader("retry-after").toStdString(),
                                _timing.defaultRetryAfter);
}

std::string describeConnectionError(const std::exception& error, const std::string& serverUrl) {
    const std::string host = authorityOf(serverUrl);
    std::string cantFind = "Can't find " + host + ". Check your internet connection. Retrying automatically.";
    std::string refused =
        "The Zenthra server at " + host + " isn't running or can't be reached. Retrying automatically.";
    std::string noNetwork = "No network connection. Retrying automatically.";
    std::string insecure = "Couldn't make a secure connection to " + host + ". Check the server address.";
    std::string slow = "The Zenthra server at " + host + " is taking too long to respond. Retrying automatically.";

    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        if (api->status() >= 500) {
            return "The Zenthra server had a problem (error " + std::to_string(api->status()) +
                   "). Retrying automatically.";
        }
        if (api->status() == 429) return "The Zenthra server is busy. Retrying shortly.";
        return api->what();
    }
    if (dynamic_cast<const TimeoutError*>(&error)) return slow;
    if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
        switch (transport->code()) {
        case QNetworkReply::HostNotFoundError: return cantFind;
        case QNetworkReply::ConnectionRefusedError: return refused;
        case QNetworkReply::TimeoutError: return slow;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError: return noNetwork;
        case QNetworkReply::SslHandshakeFailedError: return insecure;
        default: break;
        }
    }

    std::string text = error.what();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::regex refusedErrno(R"(errno = (1225|111|61)\b)");
    if (containsAny(text, {"failed host lookup", "no such host", "nodename nor servname"})) return cantFind;
    if (containsAny(text, {"refused"}) || std::regex_search(text, refusedErrno)) return refused;
    // Qt words these "Network unreachable" and "Host unreachable".
    if (containsAny(text, {"network is unreachable", "no route to host", "errno = 1231", "network unreachable",
                           "host unreachable"})) {
        return noNetwork;
    }
    if (containsAny(text, {"handshake", "certificate"})) return insecure;
    return "Can't reach the Zenthra server at " + host + ". Retrying automatically.";
}

std::string describeConnectionError(std::exception_ptr error, const std::string& serverUrl) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeConnectionError(e, serverUrl);
    } catch (...) {
        return describeConnectionError(std::runtime_error(""), serverUrl);
    }
}

}  // namespace obrisk

#include "api.moc"
