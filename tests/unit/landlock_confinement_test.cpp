// The Landlock layer on the real kernel. Each case confines a forked child,
// since a confinement cannot be undone, and the child reports the errno of
// each access it tries.

#include "platform/landlock_confinement.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <QFileInfo>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace obrisk {
namespace {

// Fixture for the Landlock cases. After the temporary folder is made, it skips when landlockAbi()
// reports 0. It then creates three folders, each holding a file "a" with content "x": one the
// policy grants fully, one it grants read-only, and one it leaves outside.
class LandlockTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        test::TempFolderTest::SetUp();
        if (landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
        for (const char* folder : {"/granted", "/readable", "/outside"}) ::mkdir((base + folder).c_str(), 0700);
        for (const char* file : {"/granted/a", "/readable/a", "/outside/a"}) test::write(base + file, "x");
    }

    // Runs `steps` in a child confined to `policy`; gives the outcome's
    // first line (the reason when not confined) and the errno of each access.
    struct Child {
        // "confined" when confineProcess succeeded, otherwise the outcome's reason text, taken
        // from the first line the child writes.
        std::string confined;
        // One entry per step, in step order: 0 when the step succeeded, otherwise the errno read
        // right after it failed.
        std::vector<int> errors;
    };
    // The child writes one line per result into the pipe. The parent reads until end of file,
    // which comes once the child's write end is closed by fclose and _exit, then reaps it. With
    // withThread, a second thread is already running when confineProcess is called.
    Child inChild(const ConfinementPolicy& policy, const std::vector<std::function<int()>>& steps,
                  bool withThread = false) {
        int pipe[2];
        EXPECT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe[0]);
            std::FILE* out = ::fdopen(pipe[1], "w");
            // The extra thread only sleeps until `stop` is set. It is stopped and joined only
            // after confineProcess returns, so it is alive during the call.
            std::thread other;
            bool stop = false;
            if (withThread)
                other = std::thread([&stop] {
                    while (!__atomic_load_n(&stop, __ATOMIC_SEQ_CST)) ::usleep(1000);
                });
            const ConfinementOutcome outcome = confineProcess(policy);
            if (withThread) {
                __atomic_store_n(&stop, true, __ATOMIC_SEQ_CST);
                other.join();
            }
            std::fprintf(out, "%s\n", outcome.confined() ? "confined" : outcome.reason.c_str());
            // Each step returns -1 on failure, so errno still holds the failing call's code when
            // it is printed here.
            for (const auto& step : steps) std::fprintf(out, "%d\n", step() == 0 ? 0 : errno);
            std::fclose(out);
            ::_exit(0);
        }
        ::close(pipe[1]);
        // The parent closed its own write end just above, so read returns 0 once the child's end
        // closes, and the whole output is gathered before parsing.
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        ::close(pipe[0]);
        ::waitpid(child, nullptr, 0);
        Child result;
        // Parsing example: "confined\n0\n13\n" gives confined "confined". Then at=8 yields "0",
        // at=10 yields "13", and at=13 stops because 14 is not below the size 14. Empty output
        // gives an empty confined and no errors.
        size_t at = text.find('\n');
        result.confined = text.substr(0, at);
        while (at != std::string::npos && at + 1 < text.size()) {
            const size_t next = text.find('\n', at + 1);
            result.errors.push_back(std::stoi(text.substr(at + 1, next - at - 1)));
            at = next;
        }
        return result;
    }

    // Opens read-only and closes at once; 0 on success, -1 with open's errno otherwise.
    static std::function<int()> readFile(std::string path) {
        return [path] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
            return fd < 0 ? -1 : 0;
        };
    }
    // O_CREAT needs the right to make files in the folder, so this probes write access rather than
    // read access.
    static std::function<int()> makeFile(std::string path) {
        return [path] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd >= 0) ::close(fd);
            return fd < 0 ? -1 : 0;
        };
    }
    // A rename needs rights in both the source and the target folder.
    static std::function<int()> renameTo(std::string from, std::string to) {
        return [from, to] { return ::rename(from.c_str(), to.c_str()); };
    }

    ConfinementPolicy policy() const {
        ConfinementPolicy policy;
        // base + "/missing" is never created, and the first test still expects "confined", so a
        // granted path that does not exist does not stop confinement.
        policy.fullAccess = {base + "/granted", base + "/missing"};
        policy.readOnly = {base + "/readable"};
        return policy;
    }
};

// The first four steps fall inside granted rights, and the last four each lack one. The final
// rename fails because "outside" grants nothing, even though its source lies in "granted".
TEST_F(LandlockTest, EachRightReachesOnlyItsFolders) {
    const Child child = inChild(policy(), {
                                              readFile(base + "/granted/a"),
                                              makeFile(base + "/granted/b"),
                                              renameTo(base + "/granted/b", base + "/granted/c"),
                                              readFile(base + "/readable/a"),
                                              makeFile(base + "/readable/b"),
                                              readFile(base + "/outside/a"),
                                              makeFile(base + "/outside/b"),
                                              renameTo(base + "/granted/a", base + "/outside/a2"),
                                          });
    EXPECT_EQ(child.confined, "confined");
    EXPECT_EQ(child.errors, (std::vector<int>{0, 0, 0, 0, EACCES, EACCES, EACCES, EACCES}));
    // The parent sees the child's changes on disk: the rename inside "granted" happened, and the
    // refused create left no file.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(base + "/granted/c")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(base + "/outside/b")));
}

TEST_F(LandlockTest, AnotherThreadRunningMeansNoConfinementAndSaysWhy) {
    const Child child = inChild(policy(), {readFile(base + "/outside/a")}, true);
    // confineProcess refuses while another thread runs and says so. The outside read then
    // succeeds, because nothing was confined.
    EXPECT_EQ(child.confined, "1 other threads already run, unconfined");
    EXPECT_EQ(child.errors, std::vector<int>{0});
}

}  // namespace
}  // namespace obrisk
