// The built obrisk-service on a shared folder holding what is not a regular
// file (a named pipe and a socket named like pictures), names with a NUL
// character, and a server that refuses one change report for good. Each
// command ends with a final result or error within 30 s, and the agent goes
// on serving the others.

#include "support/service_fixture.h"

#include <QFileInfo>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
namespace ds = devserver;
namespace json = boost::json;
using test::kCode;
using test::waitUntil;
using SpecialFiles = test::ServiceFixture;

// A socket file at `path`, kept bound while the returned descriptor is open.
int boundSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST_F(SpecialFiles, PipesSocketsAndNulNamesGetAFinalAnswerAndTheAgentGoesOn) {
    const std::string pipe = shared() + "/pipe.jpg";
    const std::string socket = shared() + "/sock.jpg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const int socketFd = boundSocket(socket);
    pairAndShare();
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 30s)) << service.out;
    // Still listed, as before: a name, a size of 0 and a date.
    ASSERT_TRUE(server->indexEntry(deviceId(), pipe));

    const std::string thumbs = server->queueCommand(deviceId(), "thumbnails",
                                                    {{"paths", json::array{json::string(pipe), json::string(socket)}}});
    const auto thumbnails = waitForResult(thumbs);
    ASSERT_TRUE(thumbnails) << "no answer for the thumbnails of a pipe";
    ASSERT_TRUE(thumbnails->ok && thumbnails->result);
    EXPECT_EQ(thumbnails->result->as_object().at("thumbs"), (json::object{{pipe, nullptr}, {socket, nullptr}}));

    for (const std::string& source : {pipe, socket}) {
        const std::string upload = server->addUpload(0, 1024);
        const std::string send =
            server->queueCommand(deviceId(), "transfer_send",
                                 {{"transferId", upload}, {"totalBytes", 0}, {"chunkSize", 1024}, {"path", source}});
        const auto sent = waitForResult(send);
        ASSERT_TRUE(sent) << "no answer for sending " << source;
        EXPECT_FALSE(sent->ok);
        EXPECT_FALSE(sent->defer);
        EXPECT_EQ(sent->error, "Not a regular file: " + source);
    }

    const std::string nul = shared() + "/abc" + std::string(1, '\0') + "x";
    const std::string made = server->queueCommand(deviceId(), "mkdir", {{"path", json::string(nul)}});
    const auto refused = waitForResult(made);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, "The value of \"path\" contains a NUL character, which no name can hold.");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(shared() + "/abc")));

    // The agent still serves everything else.
    std::ofstream(shared() + "/later.txt") << "later";
    const std::string list = server->queueCommand(deviceId(), "list", {{"path", shared()}});
    const auto listed = waitForResult(list);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->ok) << listed->error.value_or("");
    EXPECT_TRUE(server->indexEntry(deviceId(), shared() + "/later.txt"));
    ::close(socketFd);
}

TEST_F(SpecialFiles, AChangeReportRefusedForGoodIsDroppedAndLaterChangesArrive) {
    QDir().mkpath(QString::fromStdString(shared() + "/poisoned"));
    QDir().mkpath(QString::fromStdString(shared() + "/fine"));
    pairAndShare();
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 30s)) << service.out;
    server->addOverride({.method = "POST",
                         .pathPrefix = "/api/agent/index",
                         .bodyContains = "poison.txt",
                         .times = 1000,
                         .status = 422,
                         .body = R"({"error":"This entry can't be indexed."})"});
    const auto refusedReports = [&] {
        size_t n = 0;
        for (const auto& r : server->requests("POST", "/api/agent/index"))
            n += r.body.find("poison.txt") != std::string::npos;
        return n;
    };
    std::ofstream(shared() + "/poisoned/poison.txt") << "refused";
    ASSERT_TRUE(waitUntil([&] { return refusedReports() == 1; }, 30s));

    std::ofstream(shared() + "/fine/later.txt") << "later";
    ASSERT_TRUE(
        waitUntil([&] { return server->indexEntry(deviceId(), shared() + "/fine/later.txt").has_value(); }, 30s));
    test::spin(10s);  // five times the first retry's wait
    EXPECT_EQ(refusedReports(), 1u);
    const std::string list = server->queueCommand(deviceId(), "list", {{"path", shared()}});
    const auto listed = waitForResult(list);
    ASSERT_TRUE(listed && listed->ok);
}

}  // namespace
}  // namespace obrisk
