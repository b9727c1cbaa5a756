/*
 * Exercises a status channel over a Unix-domain socket at a path inside a temporary folder. A
 * StatusPortListener binds the path and emits received once per incoming line, while a
 * StatusPortSender writes each boost::json object as one compact JSON line. The tests pin down
 * four behaviours: delivery order, messages sent while nobody listens being dropped, finish
 * delivering queued messages before the sender is destroyed, and how listen treats a socket file
 * already at the path. Lines are only collected through the received signal, so each test connects
 * to it before sending anything it expects to see.
 */
#include "platform/status_port.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace obrisk {
namespace {

using test::waitUntil;

boost::json::object message(const char* state) { return {{"state", state}}; }

TEST(StatusPort, DeliversEachMessageAsOneJsonLineInOrder) {
    QTemporaryDir dir;
    const QString name = dir.path() + "/port";
    StatusPortListener listener(name);
    ASSERT_TRUE(listener.listen());
    std::vector<QByteArray> lines;
    QObject::connect(&listener, &StatusPortListener::received, [&](QByteArray line) { lines.push_back(line); });

    StatusPortSender sender(name);
    sender.send(message("starting"));
    sender.send(message("online"));
    // Delivery is asynchronous, so the test waits for it; if both lines never arrive, the
    // assertion stops the test before lines is indexed.
    ASSERT_TRUE(waitUntil([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines[0], R"({"state":"starting"})");
    EXPECT_EQ(lines[1], R"({"state":"online"})");
}

TEST(StatusPort, SendingWithNobodyListeningDoesNothingAndALaterListenerGetsLaterMessages) {
    QTemporaryDir dir;
    const QString name = dir.path() + "/port";
    StatusPortSender sender(name);
    sender.send(message("starting"));
    // Gives the sender time to try and drop the "starting" message; the final check proves it
    // never reaches the listener created afterwards.
    test::spin(std::chrono::milliseconds(50));

    StatusPortListener listener(name);
    ASSERT_TRUE(listener.listen());
    std::vector<QByteArray> lines;
    QObject::connect(&listener, &StatusPortListener::received, [&](QByteArray line) { lines.push_back(line); });
    sender.send(message("online"));
    ASSERT_TRUE(waitUntil([&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<QByteArray>{R"({"state":"online"})"});
}

TEST(StatusPort, FinishDeliversWhatIsQueuedBeforeShutdown) {
    QTemporaryDir dir;
    const QString name = dir.path() + "/port";
    StatusPortListener listener(name);
    ASSERT_TRUE(listener.listen());
    std::vector<QByteArray> lines;
    QObject::connect(&listener, &StatusPortListener::received, [&](QByteArray line) { lines.push_back(line); });
    {
        StatusPortSender sender(name);
        sender.send(message("unpaired"));
        // The sender is destroyed at the closing brace right after this call, so the message has
        // to go out within finish's one-second bound rather than from a later queue.
        sender.finish(std::chrono::seconds(1));
    }
    ASSERT_TRUE(waitUntil([&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<QByteArray>{R"({"state":"unpaired"})"});
}

TEST(StatusPort, ListenReplacesASocketLeftBehindButNotALiveOne) {
    QTemporaryDir dir;
    const QString name = dir.path() + "/port";
    // A socket file whose program ended: bound, never listened on, closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always writes the terminating NUL.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.toLocal8Bit().constData());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(name));

    StatusPortListener first(name);
    // The left-behind file refuses connections, so listen is expected to take the path over.
    EXPECT_TRUE(first.listen());
    StatusPortListener second(name);
    // first still listens at the same path, so a second listener must fail instead of taking it
    // over.
    EXPECT_FALSE(second.listen());
}

}  // namespace
}  // namespace obrisk
