// Path attacks through the server's commands, run by the built obrisk-service:
// links out of the shared folder, "..", encoded and odd names, a shared
// folder that is itself a link, hard links, and download names that try to
// step aside. Whatever each command does, nothing outside the shared
// folders is read, written, moved or deleted.

#include "support/file_digests.h"
#include "support/service_fixture.h"

#include <QFileInfo>

#include <unistd.h>

#include <map>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using PathAttacks = ServiceFixture;

// Writes bytes to a file and fails the test when it cannot be opened. ASSERT_TRUE returns only
// from this helper, so the calling test keeps running after such a failure.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Sets up an outside folder that the shared folder reaches only through symlinks and a hard link.
// It then runs each command and checks both its outcome and that the outside tree's digest is
// unchanged after it.
TEST_F(PathAttacks, NothingOutsideTheSharedFoldersIsTouched) {
    const QString shared = QString::fromStdString(this->shared());
    const QString outside = path("outside");
    QDir().mkpath(outside + "/private");
    QDir().mkpath(shared + "/docs");
    QDir().mkpath(path("RealRoot"));
    write(outside + "/private/secret.txt", "secret");
    write(outside + "/private/hard.txt", "hard");
    write(shared + "/docs/a.txt", "a");
    write(shared + "/photo.jpg", "not a picture");
    write(path("RealRoot") + "/inside.txt", "inside");
    // Relative link targets resolve against the link's own folder. So "../outside" in the shared
    // folder reaches the sibling outside folder, and "up" points at the shared folder's parent.
    ASSERT_TRUE(QFile::link("../outside", shared + "/out"));
    ASSERT_TRUE(QFile::link(outside + "/private", shared + "/docs/abs"));
    ASSERT_TRUE(QFile::link("../../outside/private/secret.txt", shared + "/docs/secret-link"));
    ASSERT_TRUE(QFile::link("..", shared + "/up"));
    // LinkedRoot is a shared folder that is itself a symlink to RealRoot. Listing a file through
    // it is expected to succeed.
    ASSERT_TRUE(QFile::link("RealRoot", path("LinkedRoot")));
    // ::link gives the same file a second name inside the shared folder. Deleting that name must
    // leave the outside name and its bytes, which the digest check confirms.
    ASSERT_EQ(::link((outside + "/private/hard.txt").toUtf8().constData(), (shared + "/hard.txt").toUtf8().constData()),
              0);

    ASSERT_EQ(cli({"pair", kCode, "--name", "Attacked"}).exitCode, 0);
    ASSERT_EQ(cli({"share", "Shared", "LinkedRoot"}).exitCode, 0);
    Running service = run();
    // Accepts either the connected form of the line or any "Scan finished" text in the output. The
    // test goes on whichever form is printed.
    ASSERT_TRUE(waitUntil(
        [&] {
            return service.printed(connectedLine("Scan finished")) ||
                   service.out.find("Scan finished") != std::string::npos;
        },
        60s))
        << service.out;
    const std::string deviceId = server->devices().at(0).id;
    // The digest of everything below outside is taken once, after the scan. Every case is compared
    // against it.
    const auto before = treeDigest(outside.toStdString());
    const std::string s = shared.toStdString();
    const std::string o = outside.toStdString();
    // The upload expects 6 bytes, the length of "secret", so sending the linked secret file would
    // fit. The download holds "payload", 7 bytes, matching totalBytes 7 in every transfer_receive
    // case.
    const std::string upload = server->addUpload(6, 1024);
    const std::string download = server->addDownload("payload", 1024);

    struct Case {
        const char* type;
        json::object payload;
        // Whether the final result must be ok. A case marked false passes with any error.
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"list", {{"path", s + "/out"}}, false},
        {"list", {{"path", s + "/up/outside/private"}}, false},
        {"list", {{"path", s + "/docs/../../outside"}}, false},
        {"mkdir", {{"path", s + "/out/new"}}, false},
        {"mkdir", {{"path", s + "/docs/abs/new"}}, false},
        {"mkdir", {{"path", s + "/..%2Foutside%2Fx"}}, true},  // a name, not a way up
        {"mkdir", {{"path", s + "/line\nbreak"}}, true},
        {"rename", {{"path", s + "/docs/a.txt"}, {"newName", "../../outside/x"}}, false},
        {"rename", {{"path", s + "/docs/secret-link"}, {"newName", "renamed"}}, false},
        {"rename", {{"path", s + "/line\nbreak"}, {"newName", "two\nlines"}}, true},
        {"move", {{"from", s + "/docs/abs"}, {"to", s + "/abs"}}, false},
        {"move", {{"from", s + "/docs"}, {"to", s + "/out/docs"}}, false},
        {"move", {{"from", o + "/private/secret.txt"}, {"to", s + "/stolen.txt"}}, false},
        {"copy", {{"from", s + "/docs/secret-link"}, {"to", s + "/leak.txt"}}, false},
        {"copy", {{"from", s + "/up/outside"}, {"to", s + "/leak"}}, false},
        {"copy", {{"from", s + "/docs"}, {"to", s + "/docs-copy"}}, true},  // its links left out
        {"delete", {{"path", s + "/out"}}, false},
        {"delete", {{"path", s + "/up"}}, false},
        {"delete", {{"path", s + "/docs/abs/secret.txt"}}, false},
        {"delete", {{"path", s + "/hard.txt"}}, true},  // the other name stays
        {"prune", {{"path", s + "/out"}}, false},
        {"restore", {{"path", o + "/private/restored.txt"}, {"trashedAs", s + "/photo.jpg"}}, false},
        {"thumbnails", {{"paths", json::array{s + "/docs/secret-link"}}, {"size", 64}}, true},  // a null, unread
        {"list", {{"path", path("LinkedRoot").toStdString() + "/inside.txt"}}, true},
        {"transfer_send",
         {{"transferId", upload}, {"totalBytes", 6}, {"chunkSize", 1024}, {"path", s + "/docs/secret-link"}},
         false},
        {"transfer_receive",
         {{"transferId", download}, {"totalBytes", 7}, {"folder", s + "/out"}, {"name", "x"}},
         false},
        {"transfer_receive", {{"transferId", download}, {"totalBytes", 7}, {"folder", s}, {"name", "../x"}}, false},
        {"transfer_receive",
         {{"transferId", download}, {"totalBytes", 7}, {"folder", s}, {"name", ".obrisk-part-x"}},
         false},
        {"transfer_receive",
         {{"transferId", download}, {"totalBytes", 7}, {"folder", s + "/docs/abs"}, {"name", "x"}},
         false},
        {"transfer_receive", {{"transferId", download}, {"totalBytes", 7}, {"folder", s}, {"name", "photo.jpg"}}, true},
    };
    // Cases run one at a time, each waiting for its result. A change to the outside digest is
    // therefore tied to the command just run.
    for (const Case& c : cases) {
        const std::string payload = json::serialize(c.payload);
        const std::string id = server->queueCommand(deviceId, c.type, c.payload);
        const auto result = waitForResult(id);
        ASSERT_TRUE(result) << c.type << " " << payload;
        EXPECT_EQ(result->ok, c.succeeds) << c.type << " " << payload << ": " << result->error.value_or("");
        EXPECT_EQ(treeDigest(outside.toStdString()), before) << "after " << c.type << " " << payload;
    }

    // What the allowed commands did, inside.
    EXPECT_TRUE(QFileInfo(shared + "/..%2Foutside%2Fx").isDir());
    // The rename case kept the newline as part of the new name instead of rejecting it.
    EXPECT_TRUE(QFileInfo(shared + "/two\nlines").isDir());
    // A copy leaves the links inside the folder out: nothing in it leads outside.
    EXPECT_TRUE(QFileInfo(shared + "/docs-copy").isDir());
    // exists() follows links and is false for a dangling one. isSymLink is also checked, so a
    // copied link with an unresolved target still fails the test.
    EXPECT_FALSE(QFileInfo(shared + "/docs-copy/secret-link").exists() ||
                 QFileInfo(shared + "/docs-copy/secret-link").isSymLink());
    EXPECT_FALSE(QFileInfo(shared + "/docs-copy/abs").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(shared + "/hard.txt"));
    // photo.jpg already existed, so the received download is saved as "photo (1).jpg" and the
    // original is not replaced.
    QFile saved(shared + "/photo (1).jpg");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "payload");
    const auto received = server->transfer(upload);
    ASSERT_TRUE(received);
    // Zero received bytes shows the refused transfer_send sent nothing through the link.
    EXPECT_EQ(received->receivedBytes, 0u);
    EXPECT_EQ(received->bytes.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace obrisk::test
