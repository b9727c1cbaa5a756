#pragma once

// The development server in-process for tests: a fixture that starts it with
// short delays, and a small JSON-over-HTTP client that is independent of the
// agent's own client.

#include "devserver/dev_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <QString>
#include <boost/json.hpp>

#include <chrono>
#include <string>

namespace obrisk::test {

// Options for tests: a deferred command comes back after 200 ms.
inline devserver::Options devServerTestOptions() {
    devserver::Options options;
    options.deferDelay = std::chrono::milliseconds(200);
    return options;
}

// Starts a development server on 127.0.0.1 (any free port) before each test.
class DevServerTest : public ::testing::Test {
protected:
    explicit DevServerTest(devserver::Options options = devServerTestOptions()) : server(std::move(options)) {}
    void SetUp() override { server.start(); }

    QString serverUrl() const { return QString::fromStdString(server.url()); }

    devserver::DevServer server;
};

// A plain HTTP client for asserting on the server's wire, with an optional
// bearer token. Results are httplib's: null when no answer came.
class WireClient {
public:
    explicit WireClient(const std::string& url, std::string token = {}) : _client(url), _token(std::move(token)) {
        _client.set_read_timeout(std::chrono::seconds(30));
        _client.enable_server_certificate_verification(false);
    }

    httplib::Result get(const std::string& pathAndQuery) { return _client.Get(pathAndQuery, headers()); }
    httplib::Result post(const std::string& path, const boost::json::value& body) {
        return _client.Post(path, headers(), boost::json::serialize(body), "application/json");
    }
    httplib::Result put(const std::string& path, const std::string& bytes, const std::string& sha256) {
        httplib::Headers h = headers();
        h.emplace("x-chunk-sha256", sha256);
        return _client.Put(path, h, bytes, "application/octet-stream");
    }
    httplib::Client& raw() { return _client; }

    // The body of an answer as JSON (null when it is not JSON).
    static boost::json::value json(const httplib::Result& result) {
        boost::json::error_code ec;
        boost::json::value value = boost::json::parse(result ? result->body : std::string(), ec);
        return ec ? boost::json::value() : value;
    }

private:
    httplib::Headers headers() const {
        httplib::Headers h;
        if (!_token.empty()) h.emplace("Authorization", "Bearer " + _token);
        return h;
    }

    httplib::Client _client;
    std::string _token;
};

// A development server with one device paired, and a wire client that speaks
// as that device.
class PairedDeviceTest : public DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
        device = server.createDevice();
    }
    WireClient agent() const { return WireClient(server.url(), device.token); }

    devserver::PairedDevice device;
};

}  // namespace obrisk::test
