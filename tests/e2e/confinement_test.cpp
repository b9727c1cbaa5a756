// obrisk-service held by the kernel (Landlock) to the folders it serves:
// what the confined process can and cannot reach, and every command of the
// demo's tour still working confined.

#include "app/server_address.h"
#include "platform/landlock_confinement.h"
#include "support/file_digests.h"
#include "support/service_fixture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::Finished;
using test::kCode;
using test::read;
using test::waitUntil;
using ConfinementTest = test::ServiceFixture;
namespace ds = devserver;

// Creates any missing parent folders, then replaces the file's content.
void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Makes the Landlock system calls fail with ENOSYS in the child, as on a
// kernel built without Landlock. Runs between fork and exec.
void withoutLandlock() {
    // Loads the system call number. Numbers below landlock_create_ruleset jump two ahead to ALLOW.
    // Numbers above landlock_restrict_self jump one ahead to ALLOW. Everything from create_ruleset
    // through restrict_self inclusive falls through to the ENOSYS return.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_landlock_create_ruleset, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_landlock_restrict_self, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The program length counts instructions, here five.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs an unprivileged process may not install a seccomp filter. Exit code 99
    // makes a failed setup show as the child's exit status. The filter is inherited across exec,
    // so it binds the service.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(99);
}

#ifndef PR_SET_MDWE
// Fallback values used only when the system headers lack the MDWE prctl.
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

// What the unit's hardening does to the process, as far as a test can do it
// without a user manager: no new privileges, and the kernel's own
// MemoryDenyWriteExecute (Linux 6.3), so that whatever the service loads
// must do without memory both writable and executable.
void asTheUnitHardensIt() {
    // Distinct exit codes, 98 and 97, tell which hardening step failed in the child.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(98);
    // EINVAL is tolerated, so on kernels that do not know this prctl the child runs without it
    // instead of exiting.
    if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0 && errno != EINVAL) ::_exit(97);
}

TEST_F(ConfinementTest, TheConfinedServiceReachesOnlyWhatItServes) {
    // landlockAbi returns 0 when the kernel offers no Landlock; higher numbers enable more rules,
    // such as TCP from ABI 4.
    const int abi = landlockAbi();
    if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    pairAndShare();
    const QString home = path("home");
    // Files outside the shared folder that the confined process must not read or overwrite.
    writeText(home + "/.ssh/x", "private key");
    writeText(home + "/.bashrc", "echo hello\n");
    writeText(path("shadow"), "root:$6$secret:19000:0:99999:7:::\n");
    // A program outside the allowed folders: a copy of a system one, and the
    // system's shell, which no exploit should get to run.
    const QString ownProgram = home + "/bin/true";
    QDir().mkpath(home + "/bin");
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("true"), ownProgram));
    // Owner-only permissions, so only Landlock, not file modes, can refuse the exec.
    QFile::setPermissions(ownProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Resolved to the real file, since /bin/sh is often a symlink and the check should hit the
    // actual program.
    const QString shell = QFileInfo("/bin/sh").canonicalFilePath();
    const QString keychainHelper =
        qEnvironmentVariable("OBRISK_BINARY_DIR") + "/src/keychain_helper/obrisk-keychain-helper";
    // The one TCP port the confined service is expected to reach.
    const int serverPort = QUrl(QString::fromStdString(defaultServerUrl())).port();

    // One probe: the access kind, its target, and the outcome word that confinement-check prints
    // for it.
    struct Case {
        QString access;
        QString target;
        std::string outcome;
    };
    std::vector<Case> cases = {
        {"read", home + "/.ssh/x", "EACCES"},
        {"write", home + "/.bashrc", "EACCES"},
        {"write", home + "/.profile", "EACCES"},
        {"list", home, "EACCES"},
        {"read", path("shadow"), "EACCES"},
        {"exec", ownProgram, "EACCES"},
        {"exec", shell, "EACCES"},
        // What it serves and needs stays reachable.
        {"read", sharedFolder() + "/note.txt", "ok"},
        {"write", sharedFolder() + "/made-confined.txt", "ok"},
        {"list", path("data") + "/Trash/files", "ok"},
        // The desktop's thumbnail cache, shared with the file manager; nothing else of the cache folder.
        {"write", path("cache") + "/thumbnails/made-confined.png", "ok"},
        {"write", path("cache") + "/made-confined.txt", "EACCES"},
        {"read", "/etc/ssl/certs/ca-certificates.crt", "ok"},
        {"exec", keychainHelper, "ok"},
    };
    // Network rules exist only from ABI 4. The refused port is 22, or 23 when the server itself
    // uses 22, so it never equals the allowed port.
    if (abi >= 4) {
        // TCP: the server's port only.
        cases.push_back({"connect", QString::number(serverPort), "ok"});
        cases.push_back({"connect", QString::number(serverPort == 22 ? 23 : 22), "EACCES"});
    }
    // The probes go on the command line as access and target pairs after the subcommand.
    QStringList args{"confinement-check"};
    for (const auto& c : cases) args << c.access << c.target;

    const Finished check = cli(args);
    EXPECT_EQ(check.exitCode, 0) << check.err;
    // The ABI must be reported both in the command's output and in its log on stderr.
    EXPECT_NE(check.out.find("confinement Landlock ABI " + std::to_string(abi) + ","), std::string::npos) << check.out;
    EXPECT_NE(check.err.find("obrisk.confinement: Confined with Landlock ABI " + std::to_string(abi)),
              std::string::npos)
        << check.err;
    for (const auto& c : cases) {
        // Each probe must appear as its own output line, for example "read <home>/.ssh/x EACCES".
        const std::string line = (c.access + " " + c.target).toStdString() + " " + c.outcome + "\n";
        EXPECT_NE(check.out.find(line), std::string::npos) << line << check.out;
    }
    // The refused writes left .bashrc as it was and created no .profile. The allowed write
    // produced "x".
    EXPECT_EQ(read(home + "/.bashrc"), "echo hello\n");
    EXPECT_FALSE(QFile::exists(home + "/.profile"));
    EXPECT_EQ(read(sharedFolder() + "/made-confined.txt"), "x");
    struct stat thumbnails {};
    ASSERT_EQ(::stat((path("cache") + "/thumbnails").toLocal8Bit().constData(), &thumbnails), 0);
    // Only the permission bits are compared; the thumbnails folder must be private to its owner.
    EXPECT_EQ(thumbnails.st_mode & 07777, 0700u);
}

TEST_F(ConfinementTest, EveryCommandOfTheTourWorksConfined) {
    const int abi = landlockAbi();
    if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    const QString python = QStandardPaths::findExecutable("python3");
    // The tour is a Python script, so the test needs python3.
    if (python.isEmpty()) GTEST_SKIP() << "python3 is not installed";
    const QString tour = qEnvironmentVariable("OBRISK_SOURCE_DIR") + "/scripts/demo-tour";
    QProcessEnvironment tourEnvironment = environment();
    // Proxy variables are removed so the tour's HTTP requests go straight to the local development
    // server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        tourEnvironment.remove(name);
    // Output and errors are merged into `out`, so `err` of the result stays empty.
    auto runTour = [&](const QStringList& args) {
        QProcess process;
        process.setProcessEnvironment(tourEnvironment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(python, QStringList{tour} + args);
        // The event loop keeps turning: the notify socket is read meanwhile.
        EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 300s));
        return Finished{process.exitCode(), process.readAll().toStdString(), {}};
    };
    // The sample step fills the shared folder before pairing and sharing, so the first scan sees
    // the tour's files.
    const Finished sample = runTour({"sample", sharedFolder()});
    ASSERT_EQ(sample.exitCode, 0) << sample.out;
    pairAndShare();

    // Kept in the fixture's `services` list, so the process object outlives this test body's
    // locals.
    QProcess* process = services.emplace_back(std::make_unique<QProcess>()).get();
    process->setProcessEnvironment(environment());
    process->setWorkingDirectory(dir.path());
    // The hardening runs in the child between fork and exec, like the unit's settings.
    process->setChildProcessModifier(&asTheUnitHardensIt);
    process->start(program(), {"run"});
    Running service{process, {}};
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 30s)) << service.out;
    // The service's stderr serves as its journal.
    const QByteArray journal = service.process->readAllStandardError();
    EXPECT_TRUE(journal.contains("obrisk.confinement: Confined with Landlock ABI " + QByteArray::number(abi)))
        << journal.toStdString();
    const Finished status = cli({"status"});
    EXPECT_NE(status.out.find("Confinement: Landlock ABI " + std::to_string(abi) + ","), std::string::npos)
        << status.out;

    const Finished tourRun = runTour({"tour", "http://" + QString::fromStdString(host), sharedFolder()});
    EXPECT_EQ(tourRun.exitCode, 0) << tourRun.out << service.process->readAllStandardError().toStdString();
    // The tour must report that all of its steps passed, not just exit 0.
    EXPECT_NE(tourRun.out.find("all 13 steps passed"), std::string::npos) << tourRun.out;

    // A change made now reaches the server in a change report.
    writeText(sharedFolder() + "/after the tour.txt", "new");
    const std::string id = deviceId();
    // Shows the confined service still watches the shared folder after the tour.
    EXPECT_TRUE(waitUntil([&] { return server->indexEntry(id, shared() + "/after the tour.txt").has_value(); }, 30s));
    ::kill(static_cast<pid_t>(service.process->processId()), SIGTERM);
    ASSERT_TRUE(exited(service.process));
    EXPECT_EQ(service.process->exitCode(), 0);
}

TEST_F(ConfinementTest, WithoutLandlockItRunsAsBeforeAndSaysSoOnce) {
    pairAndShare();
    QProcess* process = services.emplace_back(std::make_unique<QProcess>()).get();
    process->setProcessEnvironment(environment());
    process->setWorkingDirectory(dir.path());
    // The child sees Landlock calls fail with ENOSYS, as on a kernel built without Landlock.
    process->setChildProcessModifier(&withoutLandlock);
    process->start(program(), {"run"});
    Running service{process, {}};
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out << process->readAllStandardError().toStdString();
    // A diagnostics round trip shows the unconfined service still serves commands.
    const auto result = waitForResult(server->queueCommand(deviceId(), "diagnostics"));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    const std::string journal = process->readAllStandardError().toStdString();
    const std::string warning = "obrisk.confinement: Not confined: this kernel has no Landlock";
    // The second search starts past the first match, so the warning must appear exactly once, and
    // no "Confined with" line may appear.
    const auto first = journal.find(warning);
    EXPECT_NE(first, std::string::npos) << journal;
    EXPECT_EQ(journal.find(warning, first + 1), std::string::npos) << journal;
    EXPECT_EQ(journal.find("Confined with"), std::string::npos) << journal;
    const Finished status = cli({"status"});
    EXPECT_NE(status.out.find("Confinement: none (this kernel has no Landlock"), std::string::npos) << status.out;
}

// A shared folder on a drive that is not plugged in when the service starts.
class ConfinedDrive : public test::ServiceFixture {
protected:
    // If the base setup skipped or failed, nothing more is prepared. The drive is a tmpfs that is
    // bind-mounted at Drive while pairing and sharing Drive/share. It is unmounted again, so each
    // test starts the service with the shared folder missing.
    void SetUp() override {
        ServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (!mountTmpfs(path("store"), "size=16m,mode=0755")) GTEST_SKIP() << "cannot mount a tmpfs";
        writeText(path("store") + "/share/photo.txt", "on the drive");
        ASSERT_TRUE(bindMount(path("store"), drive()));
        ASSERT_EQ(cli({"pair", kCode, "--name", "Drive box"}).exitCode, 0);
        ASSERT_EQ(cli({"share", "Shared", "Drive/share"}).exitCode, 0);
        ASSERT_TRUE(unmount(drive()));
    }
    QString drive() const { return path("Drive"); }
    std::string driveRoot() const { return drive().toStdString() + "/share"; }
    void plugIn() { ASSERT_TRUE(bindMount(path("store"), drive())); }
    // The notifications from the first RELOADING=1 on.
    std::vector<std::string> sinceReloading() {
        // Empty when no RELOADING=1 has arrived yet.
        const auto& all = notify->messages();
        const auto at = std::find_if(all.begin(), all.end(),
                                     [](const std::string& m) { return m.find("RELOADING=1") != std::string::npos; });
        return {at, all.end()};
    }
    // The final result of a command. One handed to an agent that ended
    // before answering (restarted, killed) gets no answer: the test offers
    // it again, as the server does.
    std::optional<devserver::CommandResult> finalResult(const std::string& id) {
        // Up to 20 rounds of 3 s, about a minute in all. A round that sees no result re-offers the
        // command only when it was delivered more times than it was answered.
        std::optional<devserver::CommandResult> done;
        for (int round = 0; round < 20; ++round) {
            if (waitUntil([&] { return (done = server->waitForResult(id, 0ms)).has_value(); }, 3s)) break;
            const auto command = server->command(id);
            if (command && command->state == devserver::CommandState::Delivered &&
                command->results.size() < std::size_t(command->deliveries))
                server->reofferCommand(id);
        }
        return done;
    }
    // READY=1 must come at or after the first RELOADING=1, meaning the restart finished.
    bool readyAfterReloading() {
        const auto since = sinceReloading();
        return std::any_of(since.begin(), since.end(),
                           [](const std::string& m) { return m.find("READY=1") != std::string::npos; });
    }
};

TEST_F(ConfinedDrive, FoldersThatAppearLaterAreServedByTheSameProcessStartedAgain) {
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 30s)) << service.out;
    // Kept to show that the drive's arrival does not replace the process.
    const auto pid = service.process->processId();
    // A command on the missing drive waits for it.
    const std::string mkdir = server->queueCommand(deviceId(), "mkdir", {{"path", driveRoot() + "/new"}});
    ASSERT_TRUE(waitUntil([&] { return server->commandResult(mkdir).has_value(); }, 30s));
    // While the drive is missing, the mkdir is deferred rather than failed, and no reload has
    // begun.
    EXPECT_TRUE(server->commandResult(mkdir)->defer);
    EXPECT_TRUE(sinceReloading().empty());

    // Plugging in the drive must make the service reload, index the drive and finish the deferred
    // mkdir.
    plugIn();
    ASSERT_TRUE(waitUntil([&] { return server->indexEntry(deviceId(), driveRoot() + "/photo.txt").has_value(); }, 60s))
        << service.out << service.process->readAllStandardError().toStdString();
    EXPECT_TRUE(readyAfterReloading());
    const auto made = finalResult(mkdir);
    // The comma expression evaluates service.printed("") for its effect before streaming
    // service.out.
    ASSERT_TRUE(made) << (service.printed(""), service.out);
    EXPECT_TRUE(made->ok) << made->error.value_or("");
    EXPECT_TRUE(QFileInfo(drive() + "/share/new").isDir());
    EXPECT_EQ(service.process->processId(), pid);
    EXPECT_EQ(service.process->state(), QProcess::Running);

    // A folder shared while it runs.
    writeText(path("Later") + "/later.txt", "later");
    // Notifications before the share are skipped, so only a reload caused by it counts.
    const std::size_t before = notify->messages().size();
    ASSERT_EQ(cli({"share", "Later"}).exitCode, 0);
    const std::string later = path("Later").toStdString() + "/later.txt";
    ASSERT_TRUE(waitUntil([&] { return server->indexEntry(deviceId(), later).has_value(); }, 60s)) << service.out;
    const auto& all = notify->messages();
    EXPECT_TRUE(std::any_of(all.begin() + std::ptrdiff_t(before), all.end(),
                            [](const std::string& m) { return m.find("RELOADING=1") != std::string::npos; }));
    const Finished status = cli({"status"});
    // The status names the same process id, so sharing reloads without starting a new service
    // process.
    EXPECT_NE(status.out.find("Running in: obrisk-service (process " + std::to_string(pid) + ")"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("Confinement: Landlock ABI"), std::string::npos) << status.out;

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(exited(service.process));
    EXPECT_EQ(service.process->exitCode(), 0);
    // After a clean exit the status shows no running agent.
    EXPECT_NE(cli({"status"}).out.find("Running in: nothing"), std::string::npos);
}

TEST_F(ConfinedDrive, KilledWhileStartingAgainItLosesNothing) {
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 30s)) << service.out;
    const std::string mkdir = server->queueCommand(deviceId(), "mkdir", {{"path", driveRoot() + "/new"}});
    ASSERT_TRUE(waitUntil([&] { return server->commandResult(mkdir).has_value(); }, 30s));

    plugIn();
    // SIGKILL lands while the restart is under way, after RELOADING=1 but possibly before READY=1.
    ASSERT_TRUE(waitUntil([&] { return !sinceReloading().empty(); }, 60s)) << service.out;
    ::kill(static_cast<pid_t>(service.process->processId()), SIGKILL);
    ASSERT_TRUE(exited(service.process));
    // Its child went with it: nothing holds the agent lock.
    ASSERT_TRUE(waitUntil([&] { return cli({"status"}).out.find("Running in: nothing") != std::string::npos; }, 10s));

    // A fresh service must still index the drive and complete the mkdir queued before the kill.
    Running again = run();
    ASSERT_TRUE(waitUntil([&] { return server->indexEntry(deviceId(), driveRoot() + "/photo.txt").has_value(); }, 60s))
        << again.out;
    const auto done = finalResult(mkdir);
    ASSERT_TRUE(done) << again.out;
    EXPECT_TRUE(done->ok) << done->error.value_or("");
    EXPECT_TRUE(QFileInfo(drive() + "/share/new").isDir());
}

// A command the development server holds the agent in while a folder is
// shared: the agent is in the middle of it when it is told to start again.
struct WorkUnderWay {
    // The case name, used as the test name's suffix.
    std::string name;
    // Queues the command into `folder`; gives its id.
    std::function<std::string(ds::DevServer&, const std::string& device, const QString& folder)> queue;
    // The agent is held in it now.
    std::function<bool(ds::DevServer&, const std::string& id)> held;
    // What the server lets go on once the restart has begun.
    std::function<void(ds::DevServer&, const std::string& id)> release;
    // The final result, and what it did.
    std::function<void(ds::DevServer&, const ds::CommandResult&, const QString& folder)> check;
};

std::vector<WorkUnderWay> workUnderWay() {
    // 3 × 65536 + 5 = 196613 bytes: three full chunks and a short tail.
    constexpr std::size_t chunk = 64 * 1024;
    std::string bytes(3 * chunk + 5, '\0');
    // A fixed seed makes the payload the same on every run.
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    // The transfer's id, made when the case runs.
    auto transfer = std::make_shared<std::string>();
    const auto dataPath = [transfer] { return "/api/agent/transfers/" + *transfer + "/data"; };
    // Counts GET requests for the transfer's data whose offset parameter equals `offset`.
    const auto askedAt = [dataPath](ds::DevServer& server, std::size_t offset) {
        const auto asked = server.requests("GET", dataPath());
        return std::count_if(asked.begin(), asked.end(),
                             [&](const ds::RecordedRequest& r) { return r.param("offset") == std::to_string(offset); });
    };
    return {
        {"ADownloadWhoseBytesComeSlowly",
         [=](ds::DevServer& server, const std::string& device, const QString& folder) {
             // Two chunks are there: the agent writes them and waits for the third.
             *transfer = server.addDownload(bytes, chunk, 2 * chunk);
             return server.queueCommand(device, "transfer_receive",
                                        {{"transferId", *transfer},
                                         {"totalBytes", bytes.size()},
                                         {"folder", folder.toStdString() + "/Downloads"},
                                         {"name", "slow.bin"}});
         },
         [=](ds::DevServer& server, const std::string&) { return askedAt(server, 2 * chunk) > 0; },
         [transfer](ds::DevServer& server, const std::string& id) {
             // Stopped at a chunk boundary and deferred, before the rest arrives.
             EXPECT_TRUE(waitUntil(
                 [&] {
                     const auto command = server.command(id);
                     return command && !command->results.empty() && command->results.back().defer;
                 },
                 30s));
             // The rest of the bytes become available only after the deferred result, so the
             // download must resume after the restart.
             server.makeAvailable(*transfer);
         },
         [=](ds::DevServer& server, const ds::CommandResult& result, const QString& folder) {
             ASSERT_TRUE(result.ok) << result.error.value_or("");
             QFile file(folder + "/Downloads/slow.bin");
             ASSERT_TRUE(file.open(QIODevice::ReadOnly));
             EXPECT_TRUE(file.readAll() == QByteArray::fromStdString(bytes));
             // Resumed from what had arrived, not from the start.
             EXPECT_EQ(askedAt(server, 0), 1);
         }},
        {"AResultTheServerDoesNotTakeAtFirst",
         [](ds::DevServer& server, const std::string& device, const QString& folder) {
             // The result's first three posts are dropped unanswered: the
             // agent sends it again 2, 4 and 8 s later.
             server.addOverride({.method = "POST", .pathPrefix = "/api/agent/commands/", .times = 3, .drop = true});
             return server.queueCommand(device, "mkdir", {{"path", folder.toStdString() + "/made"}});
         },
         [](ds::DevServer& server, const std::string& id) {
             // Held once at least one result post has arrived.
             return !server.requests("POST", "/api/agent/commands/" + id + "/result").empty();
         },
         [](ds::DevServer&, const std::string&) {},
         [](ds::DevServer&, const ds::CommandResult& result, const QString& folder) {
             EXPECT_TRUE(result.ok) << result.error.value_or("");
             EXPECT_TRUE(QFileInfo(folder + "/made").isDir());
         }},
    };
}

// Lets gtest print a case by its name.
void PrintTo(const WorkUnderWay& work, std::ostream* out) { *out << work.name; }

class ConfinedRestart : public test::ServiceFixture, public ::testing::WithParamInterface<WorkUnderWay> {};

TEST_P(ConfinedRestart, TheCommandUnderWayGetsItsResultOnce) {
    if (landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    const WorkUnderWay& work = GetParam();
    pairAndShare();
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 30s)) << service.out;
    const auto pid = service.process->processId();
    // The command is queued and the agent is held in it before the new folder is shared.
    const std::string id = work.queue(*server, deviceId(), sharedFolder());
    ASSERT_TRUE(waitUntil([&] { return work.held(*server, id); }, 30s)) << service.out;

    writeText(path("Later") + "/later.txt", "later");
    const std::size_t before = notify->messages().size();
    ASSERT_EQ(cli({"share", "Later"}).exitCode, 0);
    // Looks only at notifications after the share, for a RELOADING=1.
    const auto reloading = [&] {
        const auto& all = notify->messages();
        return std::find_if(all.begin() + std::ptrdiff_t(before), all.end(), [](const std::string& m) {
                   return m.find("RELOADING=1") != std::string::npos;
               }) != all.end();
    };
    ASSERT_TRUE(waitUntil(reloading, 30s));
    // Released only after the restart has begun, so the command is under way across the restart.
    work.release(*server, id);

    // Nobody offers it again: what the agent hands back is all there is.
    std::optional<ds::CommandResult> done;
    ASSERT_TRUE(waitUntil([&] { return (done = server->waitForResult(id, 0ms)).has_value(); }, 60s))
        << (service.printed(""), service.out) << service.process->readAllStandardError().toStdString();
    work.check(*server, *done, sharedFolder());
    const auto results = server->command(id)->results;
    // Deferred results may precede it, but exactly one final result may exist.
    EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const ds::CommandResult& r) { return !r.defer; }), 1);

    // The new child serves the new folder, under the same process.
    const std::string later = path("Later").toStdString() + "/later.txt";
    EXPECT_TRUE(waitUntil([&] { return server->indexEntry(deviceId(), later).has_value(); }, 60s)) << service.out;
    // The restart is in-process: same id, still running.
    EXPECT_EQ(service.process->processId(), pid);
    EXPECT_EQ(service.process->state(), QProcess::Running);
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(WorkUnderWay, ConfinedRestart, ::testing::ValuesIn(workUnderWay()),
                         [](const ::testing::TestParamInfo<WorkUnderWay>& info) { return info.param.name; });

TEST_F(ConfinementTest, TheUserUnitIsHardened) {
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    QProcess security;
    security.setProcessEnvironment(environment());
    security.setProcessChannelMode(QProcess::MergedChannels);
    // Offline: it reads the unit file alone, no user manager needed. Above
    // 8.5 of 10 (the unit as it was scored 9.8) fails.
    security.start(analyze, {"--user", "security", "--offline=true", "--threshold=85",
                             qEnvironmentVariable("OBRISK_SOURCE_DIR") + "/packaging/obrisk-service.service"});
    // A one-minute limit on the analysis.
    ASSERT_TRUE(security.waitForFinished(60000));
    const QString report = QString::fromUtf8(security.readAll());
    // Skipped, not failed, where the tool cannot score a user unit.
    if (report.contains("Failed to initialize manager"))
        GTEST_SKIP() << "systemd-analyze cannot score a user unit here: " << report.toStdString();
    EXPECT_EQ(security.exitCode(), 0) << report.toStdString();
    // Each listed setting must be marked as met, with a check mark, in the report.
    for (const char* setting :
         {"NoNewPrivileges=", "LockPersonality=", "RestrictRealtime=", "SystemCallArchitectures=",
          "MemoryDenyWriteExecute=", "RestrictNamespaces=~user", "RestrictAddressFamilies=~AF_PACKET"})
        EXPECT_TRUE(report.contains(QString("✓ ") + setting)) << setting << "\n" << report.toStdString();
}

}  // namespace
}  // namespace obrisk
