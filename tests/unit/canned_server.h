#pragma once

// A tiny HTTP(S) server on 127.0.0.1 that answers every request with the
// next canned answer and records what arrived, for tests of the request layer.

#include <httplib.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace obrisk::test {

struct Canned {
    int status = 200;
    std::string body;
    // Empty: no content-type header.
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Before the answer's head is sent.
    std::chrono::milliseconds delay{0};
    // After the first `stallAfter` bytes of the body, wait this long before the rest.
    std::chrono::milliseconds stall{0};
    std::size_t stallAfter = 0;
    // After the first `stallAfter` bytes, close the connection instead.
    bool cut = false;
};

struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// Runs the openssl tool in `folder`; throws with its complaint when it fails.
inline void runOpenssl(const QStringList& args, const QString& folder) {
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.start("openssl", args);
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        throw std::runtime_error("openssl " + args.join(' ').toStdString() +
                                 " failed: " + openssl.readAllStandardError().toStdString());
    }
}

// A server certificate and its key, in a folder of their own.
struct CertificateFiles {
    QTemporaryDir dir;
    std::string certFile = (dir.path() + "/cert.pem").toStdString();
    std::string keyFile = (dir.path() + "/key.pem").toStdString();
};

// A self-signed certificate for 127.0.0.1.
struct SelfSignedCertificate : CertificateFiles {
    SelfSignedCertificate() {
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", "key.pem", "-out", "cert.pem"},
                   dir.path());
    }
};

// A certificate authority of the test's own, which issues server
// certificates for chosen names and dates.
class TestAuthority {
public:
    TestAuthority() {
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Obrisk Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                    "-keyout", "ca.key", "-out", "ca.pem"},
                   _dir.path());
        QFile config(_dir.path() + "/ca.cnf");
        config.open(QIODevice::WriteOnly);
        config.write(
            "[ca]\ndefault_ca = test\n"
            "[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
            "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
            "[any]\ncommonName = supplied\n");
    }

    QString certificateFile() const { return _dir.path() + "/ca.pem"; }

    // A certificate for `subjectAltName` (as "IP:127.0.0.1" or "DNS:name"),
    // valid from `start` to `end` (YYMMDDHHMMSSZ).
    std::unique_ptr<CertificateFiles> issue(const QString& subjectAltName, const QString& start, const QString& end) {
        auto files = std::make_unique<CertificateFiles>();
        const QString request = files->dir.path() + "/request.csr";
        runOpenssl(
            {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + subjectAltName.section(':', 1), "-addext",
             "subjectAltName=" + subjectAltName, "-keyout", QString::fromStdString(files->keyFile), "-out", request},
            _dir.path());
        QFile::remove(_dir.path() + "/index.txt");
        QFile index(_dir.path() + "/index.txt");
        index.open(QIODevice::WriteOnly);
        index.close();
        QFile serial(_dir.path() + "/serial");
        serial.open(QIODevice::WriteOnly);
        serial.write(QByteArray::number(++_issued, 16).rightJustified(2, '0') + "\n");
        serial.close();
        runOpenssl({"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in",
                    request, "-out", QString::fromStdString(files->certFile), "-startdate", start, "-enddate", end},
                   _dir.path());
        return files;
    }

private:
    QTemporaryDir _dir;
    int _issued = 0;
};

class CannedServer {
public:
    CannedServer() : _server(std::make_unique<httplib::Server>()) { _setUp(); }
    explicit CannedServer(const CertificateFiles& certificate)
        : _server(std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(), certificate.keyFile.c_str())),
          _scheme("https") {
        _setUp();
    }
    ~CannedServer() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _server->stop();
        if (_thread.joinable()) _thread.join();
    }

    // Answers in the order given; when none is left: 200 "{}".
    void answer(Canned canned) {
        std::lock_guard lock(_mutex);
        _answers.push_back(std::move(canned));
    }

    std::string url() const { return _scheme + "://127.0.0.1:" + std::to_string(_port); }
    int port() const { return _port; }

    std::vector<Seen> seen() const {
        std::lock_guard lock(_mutex);
        return _seen;
    }

    Seen last() const {
        std::lock_guard lock(_mutex);
        return _seen.empty() ? Seen{} : _seen.back();
    }

private:
    void _setUp() {
        _server->set_keep_alive_timeout(1);
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            _handle(request, response);
        };
        _server->Get(".*", handler);
        _server->Post(".*", handler);
        _server->Put(".*", handler);
        _server->Delete(".*", handler);
        _port = _server->bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Sleeps, cut short when the server stops.
    void _sleep(std::chrono::milliseconds duration) {
        std::unique_lock lock(_mutex);
        _wake.wait_for(lock, duration, [this] { return _stopping; });
    }

    void _handle(const httplib::Request& request, httplib::Response& response) {
        Canned canned{200, "{}"};
        {
            std::lock_guard lock(_mutex);
            _seen.push_back({request.method, request.target, request.body, request.headers});
            if (!_answers.empty()) {
                canned = std::move(_answers.front());
                _answers.pop_front();
            }
        }
        if (canned.delay.count() > 0) _sleep(canned.delay);
        response.status = canned.status;
        for (const auto& [name, value] : canned.headers) response.set_header(name, value);
        if (canned.stall.count() > 0 || canned.cut) {
            auto body = std::make_shared<std::string>(canned.body);
            const std::size_t first = canned.stallAfter;
            const auto stall = canned.stall;
            const bool cut = canned.cut;
            response.set_content_provider(
                body->size(), canned.contentType.empty() ? "application/octet-stream" : canned.contentType,
                [this, body, first, stall, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0 && first > 0) return sink.write(body->data(), first);
                    if (cut) return false;  // the library drops the connection
                    _sleep(stall);
                    return sink.write(body->data() + offset, body->size() - offset);
                });
            return;
        }
        if (canned.contentType.empty()) {
            response.body = canned.body;
        } else {
            response.set_content(canned.body, canned.contentType.c_str());
        }
    }

    std::unique_ptr<httplib::Server> _server;
    std::string _scheme = "http";
    int _port = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::deque<Canned> _answers;
    std::vector<Seen> _seen;
};

}  // namespace obrisk::test
