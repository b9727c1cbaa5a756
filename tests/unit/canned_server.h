/*
 * A loopback HTTP or HTTPS server for tests: each request is recorded as a Seen and answered with
 * the next queued Canned, or 200 "{}" once none is left. Construction binds a free port, starts
 * listening on its own thread and waits until it runs. The test thread and the handler share the
 * queue and records under one mutex. A Canned's delay, stall and cut shape how the answer goes
 * out; their sleeps end early once destruction sets the stopping flag.
 */
#pragma once

// A tiny HTTP(S) server on 127.0.0.1 that answers every request with the
// next canned answer and records what arrived, for tests of the request layer.

#include "support/test_authority.h"

#include <httplib.h>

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
    // Used only with stall or cut. A 10-byte body with stallAfter 4 and a 500 ms stall sends bytes
    // 0 to 3, waits, then sends the other 6; with 0 the wait comes first.
    std::size_t stallAfter = 0;
    // After the first `stallAfter` bytes, close the connection instead.
    bool cut = false;
};

struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;

    // Empty when absent; Headers is a multimap, so with a repeated name this gives one value,
    // while hasHeader counts any.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class CannedServer {
public:
    CannedServer() : _server(std::make_unique<httplib::Server>()) { _setUp(); }
    // SSLServer derives from Server, so the same pointer holds it; the scheme changes so url()
    // matches.
    explicit CannedServer(const CertificateFiles& certificate)
        : _server(std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(), certificate.keyFile.c_str())),
          _scheme("https") {
        _setUp();
    }
    // Waking sleepers before stop lets a handler in a delay or stall return at once, so stop and
    // join do not wait it out.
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
        // An idle kept-alive connection is held for one second at most.
        _server->set_keep_alive_timeout(1);
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            _handle(request, response);
        };
        _server->Get(".*", handler);
        _server->Post(".*", handler);
        _server->Put(".*", handler);
        _server->Delete(".*", handler);
        _port = _server->bind_to_any_port("127.0.0.1");
        // The loop below waits until listening has begun, so a request made right after
        // construction is not refused.
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Sleeps, cut short when the server stops.
    void _sleep(std::chrono::milliseconds duration) {
        std::unique_lock lock(_mutex);
        // The predicate ends the wait once _stopping is set; otherwise it lasts the full duration.
        _wake.wait_for(lock, duration, [this] { return _stopping; });
    }

    void _handle(const httplib::Request& request, httplib::Response& response) {
        // Recording and taking the answer share one lock, so each record is paired with the answer
        // taken in the same step.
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
        // Streaming path: the body is shared so it outlives this handler while the library calls
        // the provider later; an empty content type becomes octet-stream here.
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
        // Without a content type the body is set directly and no content-type header is sent.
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
    // Mutable so the const readers can lock it.
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::deque<Canned> _answers;
    std::vector<Seen> _seen;
};

}  // namespace obrisk::test
