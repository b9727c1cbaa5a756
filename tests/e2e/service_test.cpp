// obrisk-service as users run it: its subcommands, staying online, its
// status and notifications, and the files it moves.

#include "app/server_address.h"
#include "core/base/version.h"
#include "platform/agent_lock.h"
#include "platform/status_port.h"
#include "support/file_digests.h"
#include "support/service_fixture.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <random>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
namespace ds = devserver;
namespace json = boost::json;

using test::Finished;
using test::kCode;
using test::stateOf;
using ServiceTest = test::ServiceFixture;

// Each case gives the arguments, the expected exit code and text that must appear in standard
// error. Exit 2 marks a command line that cannot be parsed. Exit 1 marks one that parses but
// cannot be carried out. Nothing is paired here, so the last case reaches the pairing check once
// the folder exists.
TEST_F(ServiceTest, WrongArgumentsAreUsageErrors) {
    struct Case {
        QStringList args;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {{}, 2, "No command given."},
        {{"frobnicate"}, 2, "Unknown command \"frobnicate\"."},
        {{"pair"}, 2, "\"pair\" needs the pairing code shown in Zenthra."},
        {{"pair", "A", "B"}, 2, "\"pair\" takes one pairing code."},
        {{"pair", kCode, "--name"}, 2, "\"--name\" needs a device name after it."},
        {{"pair", kCode, "--name", "  "}, 2, "The device name must not be blank."},
        {{"pair", kCode, "--colour"}, 2, "Unknown option \"--colour\" for \"pair\"."},
        {{"share"}, 2, "\"share\" needs at least one folder."},
        {{"unshare", "-x"}, 2, "Unknown option \"-x\" for \"unshare\""},
        {{"status", "now"}, 2, "\"status\" takes no arguments."},
        {{"run", "--fast"}, 2, "\"run\" takes no arguments."},
        {{"share", "no-such-folder"}, 1, "Not an existing folder: no-such-folder"},
        {{"share", "Shared"}, 1, "This computer is not paired. Pair it first: obrisk-service pair CODE"},
    };
    for (const auto& c : cases) {
        const Finished finished = cli(c.args);
        // The joined arguments label the failing case.
        EXPECT_EQ(finished.exitCode, c.exitCode) << c.args.join(' ').toStdString();
        // A substring match, so the message may carry more text around it.
        EXPECT_NE(finished.err.find(c.says), std::string::npos) << finished.err;
        // Only usage errors (exit 2) must point the user to --help.
        if (c.exitCode == 2) {
            EXPECT_NE(finished.err.find("Run \"obrisk-service --help\" for usage."), std::string::npos);
        }
    }
    const Finished help = cli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind(prefix, 0) == 0 checks that the help text starts with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: obrisk-service COMMAND [ARGUMENTS]", 0), 0u) << help.out;
    // With no pairing stored, status prints exactly one line.
    EXPECT_EQ(cli({"status"}).out, "Not paired\n");
}

// The folder is shared by its absolute path under the fixture's home. The journal, the
// notification status and the window must all show it as ~/Pictures.
TEST_F(ServiceTest, TheJournalAndStatusLineNameAFolderUnderHomeAsTheWindowDoes) {
    ASSERT_EQ(cli({"pair", kCode, "--name", "Home box"}).exitCode, 0);
    const QString pictures = path("home") + "/Pictures";
    ASSERT_TRUE(QDir().mkpath(pictures));
    QFile photo(pictures + "/beach.jpg");
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write("jpeg");
    photo.close();
    ASSERT_EQ(cli({"share", pictures}).exitCode, 0);

    Running service = run();
    // waitUntil polls the service's output for up to 30 s until the connected line with the
    // finished scan appears.
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out;
    EXPECT_NE(service.out.find(": Scanning ~/Pictures…"), std::string::npos) << service.out;
    EXPECT_TRUE(notify->saw(": Scanning ~/Pictures…"));
    // The absolute path followed by the ellipsis must not appear, so the ~ form is the only one
    // printed.
    EXPECT_EQ(service.out.find(pictures.toStdString() + "…"), std::string::npos) << service.out;
}

// Covers one service run from pairing to SIGTERM, including a server restart in between. The steps
// depend on each other: the device from the pairing, the shared folder and the running process are
// reused all the way down.
TEST_F(ServiceTest, PairShareRunAndSurviveAServerRestart) {
    const Finished paired = cli({"pair", "abcd-efgh", "--name", "E2E box"});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_EQ(paired.out,
              "Paired with Dev workspace as E2E box. Choose folders to share: obrisk-service share PATH...\n");
    // The server must have recorded exactly one device, under the name given with --name.
    const auto devices = server->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "E2E box");
    // A second pairing while already paired is refused with exit 1.
    EXPECT_EQ(cli({"pair", kCode}).exitCode, 1);

    // A relative folder is stored as an absolute one.
    const Finished sharing = cli({"share", "Shared"});
    ASSERT_EQ(sharing.exitCode, 0) << sharing.err;
    EXPECT_EQ(sharing.out, "Shared folders:\n  " + shared() + "\n");

    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out;
    EXPECT_TRUE(service.printed("Zenthra: starting: Sharing 1 folder"));
    EXPECT_TRUE(notify->saw("READY=1"));
    EXPECT_TRUE(notify->saw("STATUS=Zenthra is connected: Scan finished: 2 items"));
    // Waits until the newest status-port message reports 2 indexed items. The empty check comes
    // first because back() on an empty container is undefined.
    ASSERT_TRUE(
        waitUntil([&] { return !portMessages.empty() && portMessages.back().at("indexed").to_number<int>() == 2; }));
    EXPECT_EQ(stateOf(portMessages.back()), "online");
    // The server's index holds the shared file under this device's id.
    EXPECT_TRUE(server->indexEntry(devices[0].id, shared() + "/note.txt").has_value());

    // The live status, and a second runner is refused.
    const Finished status = cli({"status"});
    EXPECT_NE(status.out.find("State: online\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Items indexed: 2\n"), std::string::npos) << status.out;
    // The holder text names the running service by its process id; status, a second run and unpair
    // must all show it.
    const std::string holder = "obrisk-service (process " + std::to_string(service.process->processId()) + ")";
    EXPECT_NE(status.out.find("Running in: " + holder), std::string::npos) << status.out;
    // A second runner for the same user is refused with exit 1 and the exact message.
    const Finished second = cli({"run"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "Obrisk is already running for this user in " + holder +
                              ". Only one agent can run per user at a time.\n");
    // Unpairing is refused while another process holds the agent.
    const Finished unpairWhileRunning = cli({"unpair"});
    EXPECT_EQ(unpairWhileRunning.exitCode, 1);
    EXPECT_NE(unpairWhileRunning.err.find(holder + " is running the agent. Stop it first"), std::string::npos);

    // A queued diagnostics command must come back ok and show in the journal as the newest
    // activity.
    const std::string first = server->queueCommand(devices[0].id, "diagnostics");
    const auto firstResult = waitForResult(first);
    ASSERT_TRUE(firstResult);
    EXPECT_TRUE(firstResult->ok);
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("diagnostics ✓")); }));

    // The server goes away and comes back; a command queued meanwhile arrives.
    server->stop();
    // The activity, when there is one, is the notification's text; the
    // connection problem travels as the message.
    const std::string offline = "Zenthra: offline: diagnostics ✓";
    ASSERT_TRUE(waitUntil([&] { return service.printed(offline); }, 30s)) << service.out;
    // The status port must report offline, with the connection text naming the fixture's host as
    // the message.
    ASSERT_TRUE(waitUntil([&] { return stateOf(portMessages.back()) == "offline"; }));
    EXPECT_EQ(
        portMessages.back().at("message"),
        json::value("The Zenthra server at " + host + " isn't running or can't be reached. Retrying automatically."));
    // Warnings reach the journal by default, with what actually failed.
    const QByteArray warnings = service.process->readAllStandardError();
    EXPECT_TRUE(warnings.contains("obrisk.runner: Command poll failed, retrying in")) << warnings.toStdString();
    // Queued while the server is stopped; the service can only pick it up after start().
    const std::string queuedWhileDown = server->queueCommand(devices[0].id, "diagnostics");
    server->start();
    const auto secondResult = waitForResult(queuedWhileDown);
    ASSERT_TRUE(secondResult);
    EXPECT_TRUE(secondResult->ok);
    // printedAfter requires the connected line to come after the offline line, so the earlier
    // connected line cannot satisfy it.
    EXPECT_TRUE(waitUntil([&] { return service.printedAfter(offline, connectedLine("diagnostics ✓")); }));
    // Reconnecting reused the stored pairing; no second device was registered.
    EXPECT_EQ(server->devices().size(), 1u);

    ::kill(static_cast<pid_t>(service.process->processId()), SIGTERM);
    // SIGTERM must give a normal exit with code 0, a STOPPING=1 notification and a final "stopped"
    // state.
    ASSERT_TRUE(exited(service.process));
    EXPECT_EQ(service.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.process->exitCode(), 0);
    EXPECT_TRUE(notify->saw("STOPPING=1"));
    EXPECT_TRUE(waitUntil([&] { return stateOf(portMessages.back()) == "stopped"; }));
    // The lock went with it.
    EXPECT_NE(cli({"status"}).out.find("Running in: nothing"), std::string::npos);
}

// Each size goes to the server and back, and both copies are compared by SHA-256. chunk is 4 << 20
// = 4194304 bytes. So the sizes cover an empty file, one byte, exactly one chunk, one chunk plus
// one byte (a second chunk of a single byte) and 300 MiB.
TEST_F(ServiceTest, FilesOfEverySizeGoBothWaysWithTheirDigest) {
    pairAndShare();
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out;
    const std::string deviceId = server->devices().at(0).id;
    constexpr std::size_t chunk = 4 << 20;
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 random(7);
    for (const std::size_t size : {std::size_t(0), std::size_t(1), chunk, chunk + 1, std::size_t(300) << 20}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // Fills whole 8-byte words only. With 4194305 bytes, the loop stops at 4194304 and the one
        // remaining byte stays zero until the next line sets it.
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, 8);
        }
        // When the size is not a multiple of 8, the last byte is set to 'z', so size 1 gives "z".
        // Sizes 0 and multiples of 8 are left as filled.
        if (size % 8) bytes.back() = 'z';
        const std::string name = "file-" + std::to_string(size) + ".bin";
        const std::string source = shared() + "/" + name;
        {
            // The scope closes the file before the transfer is queued, so all bytes are on disk
            // when the service reads them.
            QFile file(QString::fromStdString(source));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(bytes.data(), qint64(size)), qint64(size));
        }

        // The upload is registered on the server with the file size and chunk size; transfer_send
        // then tells the service which file to send into it.
        const std::string upload = server->addUpload(size, chunk);
        const std::string sending = server->queueCommand(
            deviceId, "transfer_send",
            {{"transferId", upload}, {"totalBytes", size}, {"chunkSize", chunk}, {"path", source}});
        std::optional<ds::CommandResult> sent;
        // Each poll asks for the result without waiting (0ms) and keeps it in `sent` for the
        // checks below; waitUntil allows up to 180 s.
        ASSERT_TRUE(waitUntil([&] { return (sent = server->waitForResult(sending, 0ms)).has_value(); }, 180s));
        EXPECT_TRUE(sent->ok) << sent->error.value_or("");
        const auto received = server->transfer(upload);
        ASSERT_TRUE(received && received->complete);
        EXPECT_EQ(received->sha256, test::sha256(bytes));

        // The server serves the same bytes as a download, and transfer_receive saves them as
        // `name` in shared()/Back.
        const std::string download = server->addDownload(bytes, chunk);
        const std::string receiving = server->queueCommand(
            deviceId, "transfer_receive",
            {{"transferId", download}, {"totalBytes", size}, {"folder", shared() + "/Back"}, {"name", name}});
        std::optional<ds::CommandResult> done;
        ASSERT_TRUE(waitUntil([&] { return (done = server->waitForResult(receiving, 0ms)).has_value(); }, 180s));
        ASSERT_TRUE(done->ok) << done->error.value_or("");
        // The service reports where it saved the file; that path and the file's digest are both
        // checked.
        const std::string landed = std::string(done->result->at("path").as_string());
        EXPECT_EQ(landed, shared() + "/Back/" + name);
        EXPECT_EQ(test::fileSha256(landed), test::sha256(bytes));
    }
}

TEST_F(ServiceTest, TheTokenIsNeverShownStoredOrSentOutsideItsHeader) {
    pairAndShare();
    const std::string token = server->devices().at(0).token;
    // With at least 32 characters, a hit in any search below can only be the token itself, not a
    // chance match.
    ASSERT_GE(token.size(), 32u);
    // Every diagnostic switched on.
    QProcessEnvironment verbose = environment();
    // Turns on every logging category under obrisk, debug included, so the widest output is
    // searched.
    verbose.insert("QT_LOGGING_RULES", "obrisk.*=true");
    // spawn is used directly so that the verbose environment applies to this run.
    Running service{spawn({"run"}, verbose), {}};
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out;
    const std::string deviceId = server->devices().at(0).id;
    // Failures travel to the server as texts.
    const std::string failing = server->queueCommand(deviceId, "list", {{"path", "/etc"}});
    const auto failed = waitForResult(failing);
    ASSERT_TRUE(failed && !failed->ok);
    const std::string unknown = server->queueCommand(deviceId, "format");
    ASSERT_TRUE(waitForResult(unknown));

    const auto pid = service.process->processId();
    auto contains = [&](const QByteArray& bytes) { return bytes.contains(QByteArray::fromStdString(token)); };
    // The service's command line and environment, as the kernel shows them under /proc.
    for (const char* procFile : {"cmdline", "environ"}) {
        QFile file(QString("/proc/%1/%2").arg(pid).arg(procFile));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << procFile;
        EXPECT_FALSE(contains(file.readAll())) << procFile;
    }
    const Finished status = cli({"status"});
    EXPECT_EQ(status.out.find(token), std::string::npos);
    EXPECT_EQ(status.err.find(token), std::string::npos);
    // Every status-port message is searched in its serialized form.
    for (const json::object& message : portMessages) EXPECT_EQ(json::serialize(message).find(token), std::string::npos);

    // Only the authorization header carries it.
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.body.find(token), std::string::npos) << request.path;
        EXPECT_EQ((request.path + "?" + request.query).find(token), std::string::npos);
        for (const auto& [name, value] : request.headers)
            if (name != "authorization") EXPECT_EQ(value.find(token), std::string::npos) << name;
    }

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(exited(service.process));
    // Output written after the last poll is appended before the final search.
    service.out += service.process->readAllStandardOutput().toStdString();
    EXPECT_EQ(service.out.find(token), std::string::npos);
    const QByteArray diagnostics = service.process->readAllStandardError();
    EXPECT_FALSE(contains(diagnostics));
    // They were on.
    for (const char* category : {"obrisk.runner: "})
        EXPECT_TRUE(diagnostics.contains(category)) << category << "\n" << diagnostics.toStdString();
    // Nothing on disk under the program's folders holds it.
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "Shared"}) {
        QDirIterator files(path(sub), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly)) EXPECT_FALSE(contains(file.readAll())) << file.fileName().toStdString();
        }
    }
}

// The Secret Service's client libraries stay loaded once used: the service
// leaves them to its helper program, which reads the token and ends (the
// token read that way works: the service is online). The network backend
// (Qt's D-Bus module or GLib's GIO) loads with the first transfer only.
TEST_F(ServiceTest, TheIdleServiceHoldsNoSecretServiceOrDBusLibraries) {
    // Pairs, shares and waits for the first scan, then inspects the memory maps of the idle
    // service process and of its direct children.
    pairAndShare();
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out;
    // The process and, where the agent runs confined, the child it runs in.
    const qint64 pid = service.process->processId();
    QStringList processes{QString::number(pid)};
    // /proc/PID/task/PID/children lists the main thread's child processes. When it cannot be
    // opened, only the service process itself is checked.
    QFile children(QString("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly))
        processes += QString::fromLatin1(children.readAll()).split(' ', Qt::SkipEmptyParts);
    for (const QString& process : processes) {
        QFile maps("/proc/" + process + "/maps");
        ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        // The maps must show the obrisk-service image, proving the right process was read.
        EXPECT_TRUE(mapped.contains("obrisk-service"));
        // Each library name is matched as a substring of the maps, so any version suffix still
        // counts.
        for (const char* library :
             {"libqt6keychain", "libsecret-1", "libgcrypt", "libgio-2.0", "libgobject-2.0", "libQt6DBus", "libdbus-1"})
            EXPECT_FALSE(mapped.contains(library)) << library << " in process " << process.toStdString();
    }
    ::kill(static_cast<pid_t>(service.process->processId()), SIGTERM);
    ASSERT_TRUE(exited(service.process));
}

// The token lives in the program's memory; a crash must not write that
// memory to a core file, even where the user allows core files.
TEST_F(ServiceTest, ACrashLeavesNoCoreFileHoldingTheToken) {
    // The core file size limit is raised in the child before the program starts. Whether a core
    // appears is then up to the program alone.
    pairAndShare();
    const std::string token = server->devices().at(0).token;
    // `services` keeps the process alive for the fixture; the test uses the raw pointer.
    QProcess* process = services.emplace_back(std::make_unique<QProcess>()).get();
    process->setProcessEnvironment(environment());
    process->setWorkingDirectory(dir.path());
    // The modifier runs in the child after fork and before exec, so only the service gets the
    // unlimited core limit.
    process->setChildProcessModifier([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
    });
    process->start(program(), {"run"});
    Running service{process, {}};
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out;

    ::kill(static_cast<pid_t>(process->processId()), SIGSEGV);
    ASSERT_TRUE(exited(process));
    EXPECT_EQ(process->exitStatus(), QProcess::CrashExit);
    QStringList cores;
    // Looks for any file whose name starts with "core" anywhere under the fixture folder, which is
    // also the working directory.
    QDirIterator files(dir.path(), {"core*"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) cores << files.next();
    EXPECT_TRUE(cores.isEmpty()) << cores.join(", ").toStdString();
    EXPECT_FALSE(process->readAllStandardError().contains(QByteArray::fromStdString(token)));
}

// Three stops follow one another and share state: first unpaired, then paired but paused, then
// resumed and revoked while running.
TEST_F(ServiceTest, StopsItselfWhenNotPairedPausedOrUnpaired) {
    // Nothing stored: the user interface hears "unpaired" and the service ends.
    Running unpaired = run();
    ASSERT_TRUE(exited(unpaired.process));
    // Exit 0 with the reason and its fix in the journal: the unit is not
    // restarted in a loop.
    EXPECT_EQ(unpaired.process->exitCode(), 0);
    const std::string notPaired = unpaired.process->readAllStandardError().toStdString();
    EXPECT_NE(notPaired.find("This computer is not paired with Zenthra"), std::string::npos) << notPaired;
    EXPECT_NE(notPaired.find("obrisk-service pair CODE"), std::string::npos) << notPaired;
    // The notification status is the journal text without its trailing newline, so both say the
    // same.
    EXPECT_TRUE(notify->saw("STATUS=" + notPaired.substr(0, notPaired.size() - 1))) << notPaired;
    ASSERT_TRUE(waitUntil([&] { return !portMessages.empty(); }));
    // The exact serialized message fixes the key order and the zero counters of an unpaired agent.
    EXPECT_EQ(
        json::serialize(portMessages.back()),
        R"({"state":"unpaired","message":null,"lastActivity":null,"commandsRun":0,"indexed":0,"missingRoots":[]})");

    // Paused: it ends at once and says nothing.
    pairAndShare();
    {
        // The QSettings object is scoped so that it is destroyed, and its change written to
        // agent.conf, before the service starts. A non-empty ob.deviceId confirms that this is the
        // file the pairing wrote.
        QSettings settings(path("config") + "/obrisk/agent.conf", QSettings::IniFormat);
        ASSERT_EQ(settings.value("ob.deviceId").toString().isEmpty(), false);
        settings.setValue("ob.paused", true);
    }
    // Cleared so that the empty check below covers only the paused run.
    portMessages.clear();
    Running paused = run();
    ASSERT_TRUE(exited(paused.process));
    EXPECT_EQ(paused.process->exitCode(), 0);
    // A short pause lets late messages arrive before checking that none came.
    test::spin(200ms);
    EXPECT_TRUE(portMessages.empty());
    const std::string pausedSays = paused.process->readAllStandardError().toStdString();
    // The paused message must open standard error.
    EXPECT_EQ(pausedSays.rfind("Sharing is paused, so the agent is not running.", 0), 0u) << pausedSays;
    EXPECT_NE(pausedSays.find("obrisk-service share PATH..."), std::string::npos) << pausedSays;

    // Revoked while running: it says so, forgets the pairing and ends.
    {
        QSettings settings(path("config") + "/obrisk/agent.conf", QSettings::IniFormat);
        settings.setValue("ob.paused", false);
    }
    Running revoked = run();
    ASSERT_TRUE(waitUntil([&] { return revoked.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << revoked.out;
    // Revoking on the server while the service runs must end it with exit 0 within 60 s.
    server->revokeDevice(server->devices().back().id);
    ASSERT_TRUE(exited(revoked.process, 60s)) << revoked.out;
    EXPECT_EQ(revoked.process->exitCode(), 0);
    EXPECT_NE(revoked.process->readAllStandardError().toStdString().find("Pair it again: obrisk-service pair CODE"),
              std::string::npos);
    EXPECT_TRUE(revoked.printed("Zenthra: unpaired: Scan finished: 2 items")) << revoked.out;
    ASSERT_TRUE(waitUntil([&] { return stateOf(portMessages.back()) == "unpaired"; }));
    EXPECT_EQ(portMessages.back().at("message"),
              json::value("This device was disconnected from Zenthra. Pair it again."));
    // The pairing was forgotten locally too.
    EXPECT_EQ(cli({"status"}).out, "Not paired\n");
}

// Under systemd, standard error is the journal's stream and JOURNAL_STREAM
// names it: each line then starts with its priority, so `journalctl -p
// warning` shows the warnings. Here a file stands in for the stream.
TEST_F(ServiceTest, TheJournalGetsEachLineAtItsPriority) {
    // Builds "device:inode" for a file, the form JOURNAL_STREAM takes. The service prefixes
    // priorities only when the identity of its standard error matches this value.
    auto journalFor = [](const QString& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.toLocal8Bit().constData(), &info), 0) << file.toStdString();
        return QString("%1:%2").arg(info.st_dev).arg(info.st_ino);
    };
    // Starts the program with standard error appended to `file`. An empty `journalStream` means:
    // name `file` itself as the journal stream. Only obrisk.runner is switched on at info level.
    auto runInto = [&](const QStringList& args, const QString& file, const QString& journalStream,
                       QProcessEnvironment env = {}) {
        // Opening with WriteOnly creates or empties the file, so its device and inode exist before
        // journalFor reads them.
        QFile(file).open(QIODevice::WriteOnly);
        if (env.isEmpty()) env = environment();
        env.insert("JOURNAL_STREAM", journalStream.isEmpty() ? journalFor(file) : journalStream);
        env.insert("QT_LOGGING_RULES", "obrisk.runner.info=true");
        auto& process = services.emplace_back(std::make_unique<QProcess>());
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(dir.path());
        process->setStandardErrorFile(file, QIODevice::Append);
        process->start(program(), args);
        EXPECT_TRUE(process->waitForStarted(5000));
        return process.get();
    };
    // Reads the whole file each time, so repeated calls see lines added since.
    auto lines = [](const QString& file) {
        QFile read(file);
        EXPECT_TRUE(read.open(QIODevice::ReadOnly));
        return read.readAll().toStdString();
    };

    // A command line it cannot understand is an error.
    const QString usage = path("usage.err");
    // A usage error is logged at priority 3.
    QProcess* wrong = runInto({"frobnicate"}, usage, {});
    ASSERT_TRUE(exited(wrong));
    EXPECT_EQ(wrong->exitCode(), 2);
    EXPECT_EQ(lines(usage),
              "<3>obrisk-service: Unknown command \"frobnicate\". Run \"obrisk-service --help\" for usage.\n");
    // Not paired: nothing to run until the user acts, a warning.
    const QString unpaired = path("unpaired.err");
    // Not paired is logged at priority 4.
    QProcess* idle = runInto({"run"}, unpaired, {});
    ASSERT_TRUE(exited(idle));
    EXPECT_EQ(idle->exitCode(), 0);
    EXPECT_EQ(lines(unpaired).rfind("<4>This computer is not paired with Zenthra", 0), 0u) << lines(unpaired);

    // The variable inherited by a program writing elsewhere changes nothing.
    const QString elsewhere = path("elsewhere.err");
    // JOURNAL_STREAM names usage.err while standard error goes to elsewhere.err. The identities
    // differ, so the line comes out without a prefix.
    QProcess* inherited = runInto({"frobnicate"}, elsewhere, journalFor(usage));
    ASSERT_TRUE(exited(inherited));
    EXPECT_EQ(lines(elsewhere),
              "obrisk-service: Unknown command \"frobnicate\". Run \"obrisk-service --help\" for usage.\n");

    // Qt's messages at theirs: the state changes (info), a refused token
    // (warning), and the end when the pairing is withdrawn (warning).
    pairAndShare();
    // Waiting for a keyring: the user has to act, a warning.
    QProcessEnvironment noKeyring = environment();
    // The bus address points at a socket that does not exist, so no keyring can answer.
    noKeyring.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("runtime") + "/no-bus");
    const QString waiting = path("waiting.err");
    QProcess* waits = runInto({"run"}, waiting, {}, noKeyring);
    ASSERT_TRUE(waitUntil([&] { return lines(waiting).find("No unlocked keyring") != std::string::npos; }, 30s));
    // After the failed read's own warning, the status line that says what to do.
    EXPECT_NE(("\n" + lines(waiting)).find("\n<4>No unlocked keyring: "), std::string::npos) << lines(waiting);
    ::kill(static_cast<pid_t>(waits->processId()), SIGTERM);
    ASSERT_TRUE(exited(waits));

    const QString running = path("running.err");
    QProcess* service = runInto({"run"}, running, {});
    ASSERT_TRUE(waitUntil([&] { return lines(running).find("Scan finished: 2 items") != std::string::npos; }, 30s))
        << lines(running);
    server->revokeDevice(server->devices().back().id);
    ASSERT_TRUE(exited(service, 60s));
    EXPECT_EQ(service->exitCode(), 0);
    const std::string journal = lines(running);
    // <6> is info; the two refusal lines that follow are warnings (<4>).
    EXPECT_NE(journal.find("<6>obrisk.runner: online · Scan finished: 2 items"), std::string::npos) << journal;
    EXPECT_NE(journal.find("<4>obrisk.runner: The server refused the device token (401)"), std::string::npos)
        << journal;
    EXPECT_NE(journal.find("<4>This device was disconnected from Zenthra and its pairing is forgotten."),
              std::string::npos)
        << journal;
    // Every line has its priority, or journald files it as info.
    for (const QString& line : QString::fromStdString(journal).split('\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(QRegularExpression("^<[2-7]>").match(line).hasMatch()) << line.toStdString();
}

// This test process takes the agent lock in the service's runtime folder. The service must then
// refuse to run, pair or unpair, but must still allow changing the folders.
TEST_F(ServiceTest, ADesktopProgramRunningTheAgentKeepsTheServiceOut) {
    pairAndShare();
    // This process plays the desktop program, in the service's runtime folder.
    const QByteArray ownRuntime = qgetenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is switched only around tryAcquire, so the lock lands in the fixture's
    // runtime folder and this process's own setting comes back right after.
    qputenv("XDG_RUNTIME_DIR", path("runtime").toLocal8Bit());
    auto desktop = AgentLock::tryAcquire("the Obrisk desktop program");
    qputenv("XDG_RUNTIME_DIR", ownRuntime);
    ASSERT_TRUE(desktop);
    // The holder text carries this test process's id, because this process holds the lock.
    const std::string holder = "the Obrisk desktop program (process " + std::to_string(::getpid()) + ")";

    const Finished second = cli({"run"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "Obrisk is already running for this user in " + holder +
                              ". Only one agent can run per user at a time.\n");
    const Finished status = cli({"status"});
    EXPECT_NE(status.out.find("Running in: " + holder + ", which shows its status itself\n"), std::string::npos)
        << status.out;
    // Both commands are refused with the same text, including how to stop the service.
    for (const QStringList& args : {QStringList{"pair", kCode}, QStringList{"unpair"}}) {
        const Finished refused = cli(args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, holder +
                                   " is running the agent. Stop it first (for the service: systemctl --user "
                                   "stop obrisk-service).\n");
    }
    // Changing the folders is allowed; the running program needs a restart.
    const Finished sharing = cli({"share", "home"});
    EXPECT_EQ(sharing.exitCode, 0);
    EXPECT_NE(sharing.out.find(holder + " is running the agent; restart it to use the new folders"), std::string::npos);

    // Releasing the lock lets the service start; it now scans the folder added above as well.
    desktop.reset();
    Running service = run();
    EXPECT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 3 items")); }, 30s))
        << service.out;
}

// Paired but nothing shared: the run ends at once with exit 0 and exactly this text.
TEST_F(ServiceTest, NothingSharedSaysHowToShare) {
    const Finished paired = cli({"pair", kCode, "--name", "E2E box"});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    Running idle = run();
    ASSERT_TRUE(exited(idle.process));
    EXPECT_EQ(idle.process->exitCode(), 0);
    const std::string says = idle.process->readAllStandardError().toStdString();
    EXPECT_EQ(says,
              "Nothing is shared, so the agent is not running. Share a folder, then start the service again: "
              "obrisk-service share PATH...\n");
}

// What the server answered is told in its words, as the window tells it; a
// server that cannot be reached gets the connection text, without the
// runner's promise to retry.
TEST_F(ServiceTest, PairingMakesOneAttemptAndSaysSo) {
    // Each case sends one pair command against a server that answers with the given status and
    // body. When `status` is empty, the server is stopped instead. The stopped case comes last
    // because the server stays down for good.
    struct Case {
        const char* what;
        std::optional<int> status;  // absent: nothing listens
        std::string body;
        std::string err;
    };
    const Case cases[] = {
        {"failing without a word", 503, "", "Zenthra had a problem on its side (error 503). Try again in a minute.\n"},
        {"failing with its reason", 502, R"({"error":"Zenthra is being updated."})", "Zenthra is being updated.\n"},
        {"not running", std::nullopt, "",
         "The Zenthra server at " + host +
             " isn't running or can't be reached. Nothing was changed; run the command again when the server can be "
             "reached.\n"},
    };
    for (const Case& c : cases) {
        // Cleared so that the request count below covers only this case.
        server->clearRequests();
        if (c.status) {
            // Overrides only POST requests whose path starts with /api/agent/pair.
            ds::Override answer;
            answer.method = "POST";
            answer.pathPrefix = "/api/agent/pair";
            answer.status = *c.status;
            answer.body = c.body;
            server->addOverride(answer);
        } else {
            server->stop();
        }
        const Finished refused = cli({"pair", kCode});
        EXPECT_EQ(refused.exitCode, 1) << c.what;
        EXPECT_EQ(refused.err, c.err) << c.what;
        // The refusal must not promise a retry, as the running agent's offline message does.
        EXPECT_EQ(refused.err.find("Retrying"), std::string::npos) << c.what;
        // One attempt.
        if (c.status) {
            EXPECT_EQ(server->requests("POST", "/api/agent/pair").size(), 1u) << c.what;
        }
        // A failed pairing must leave nothing stored.
        EXPECT_EQ(cli({"status"}).out, "Not paired\n") << c.what;
    }
}

// The messages follow the desktop's language as the C library reads it.
TEST_F(ServiceTest, SpeaksTheLanguageOfTheLocale) {
    // The C library reads LC_ALL before LC_MESSAGES, and LC_MESSAGES before LANG. So case 2 is
    // German through LC_MESSAGES de_AT despite LANG C.UTF-8. Case 3 is German through LC_ALL de_CH
    // despite LANG en_US. French falls back to English.
    const struct {
        std::map<QString, QString> variables;
        bool german;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, true},
        {{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "de_AT.UTF-8"}}, true},
        {{{"LC_ALL", "de_CH.UTF-8"}, {"LANG", "en_US.UTF-8"}}, true},
        {{{"LANG", "fr_FR.UTF-8"}}, false},
    };
    // With the server stopped, pair always fails with the connection text, which is checked in
    // both languages.
    server->stop();
    for (const auto& c : cases) {
        QProcessEnvironment env = environment();
        // All four variables are removed first, so only the case's own variables decide the
        // language.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) env.remove(name);
        for (const auto& [name, value] : c.variables) env.insert(name, value);
        // The std::map orders names as strings, so "LANG" comes before "LC_…". The trace label
        // therefore shows LANG's value, for example "en_US.UTF-8" in case 3.
        const std::string where = env.value(c.variables.begin()->first).toStdString();
        EXPECT_EQ(cli({"status"}, env).out, c.german ? "Nicht gekoppelt\n" : "Not paired\n") << where;
        const Finished unknown = cli({"frobnicate"}, env);
        EXPECT_EQ(unknown.err, c.german ? "obrisk-service: Unbekannter Befehl „frobnicate“. Die Verwendung zeigt "
                                          "„obrisk-service --help“.\n"
                                        : "obrisk-service: Unknown command \"frobnicate\". Run \"obrisk-service "
                                          "--help\" for usage.\n")
            << where;
        // The connection text comes from the agent, the advice from the command: both translated.
        const Finished refused = cli({"pair", kCode}, env);
        EXPECT_EQ(refused.err, c.german ? "Der Zenthra-Server unter " + host +
                                              " läuft nicht oder ist nicht erreichbar. Es wurde nichts geändert; führe "
                                              "den Befehl erneut aus, sobald der Server erreichbar ist.\n"
                                        : "The Zenthra server at " + host +
                                              " isn't running or can't be reached. Nothing was changed; run the "
                                              "command again when the server can be reached.\n")
            << where;
    }
    // The environment is built by an immediately called lambda that sets LC_ALL to German.
    const QString help = QString::fromStdString(cli({"--help"},
                                                    [&] {
                                                        QProcessEnvironment env = environment();
                                                        env.insert("LC_ALL", "de_DE.UTF-8");
                                                        return env;
                                                    }())
                                                    .out);
    EXPECT_TRUE(help.startsWith("Aufruf: obrisk-service BEFEHL [ARGUMENTE]")) << help.toStdString();
}

TEST_F(ServiceTest, VersionAndManualPage) {
    // The version line must start with the program name, its version and "(Qt ".
    const Finished version = cli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind(std::string("obrisk-service ") + obrisk::kAgentVersion + " (Qt ", 0), 0u)
        << version.out;
    // An extra argument after --version is a usage error.
    EXPECT_EQ(cli({"--version", "now"}).exitCode, 2);

    // The manual page renders and covers every command of the usage.
    QProcess man;
    QProcessEnvironment env = environment();
    // A fixed width makes the rendering independent of the terminal running the test.
    env.insert("MANWIDTH", "100");
    man.setProcessEnvironment(env);
    // man -l renders the page from the source tree instead of looking it up by name.
    man.start("man", {"-l", qEnvironmentVariable("OBRISK_SOURCE_DIR") + "/packaging/obrisk-service.1"});
    ASSERT_TRUE(man.waitForFinished(30000));
    ASSERT_EQ(man.exitCode(), 0) << man.readAllStandardError().toStdString();
    const std::string page = man.readAllStandardOutput().toStdString();
    for (const char* part : {"run", "pair CODE", "share PATH", "unshare PATH", "status", "unpair", "--version",
                             "EXIT STATUS", "FILES", "SYSTEMD UNIT", "agent.conf", "obrisk-service.service"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    const std::string usage = cli({"--help"}).out;
    // The help text must point to the manual page.
    EXPECT_NE(usage.find("obrisk-service(1)"), std::string::npos);
}

TEST_F(ServiceTest, UnshareAndUnpair) {
    pairAndShare();
    // "home" is not a shared folder, so unshare fails with exit 1.
    const Finished notShared = cli({"unshare", "home"});
    EXPECT_EQ(notShared.exitCode, 1);
    EXPECT_EQ(notShared.err, "Not shared: home\n");
    const Finished unshared = cli({"unshare", shared().c_str()});
    EXPECT_EQ(unshared.exitCode, 0) << unshared.err;
    // Removing the only shared folder leaves nothing shared.
    EXPECT_EQ(unshared.out, "Nothing is shared.\n");
    const Finished unpaired = cli({"unpair"});
    EXPECT_EQ(unpaired.exitCode, 0);
    EXPECT_EQ(unpaired.out, "Unpaired. Zenthra no longer sees this computer's folders.\n");
    EXPECT_EQ(cli({"status"}).out, "Not paired\n");
    // The desktop program's sign-in entry is never the service's to write or remove.
    EXPECT_FALSE(QFile::exists(path("config") + "/autostart/com.obrisk.agent.desktop"));
}

TEST_F(ServiceTest, WithoutASecretServiceItSaysHowToFixIt) {
    // A bus address pointing at a missing socket leaves no Secret Service to reach.
    QProcessEnvironment noBus = environment();
    noBus.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("runtime") + "/no-bus");
    // Never paired: nothing to ask the Secret Service about.
    const Finished neverPaired = cli({"status"}, noBus);
    EXPECT_EQ(neverPaired.exitCode, 0) << neverPaired.err;
    EXPECT_EQ(neverPaired.out, "Not paired\n");

    pairAndShare();
    const std::string says = "No Secret Service is reachable, so Obrisk can't read or store its device token";
    // Once paired, status and unpair both need the token. Both fail with exit 1, and standard
    // error starts with the message and names the keyring daemon.
    for (const QStringList& args : {QStringList{"status"}, QStringList{"unpair"}}) {
        const Finished finished = cli(args, noBus);
        EXPECT_EQ(finished.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_EQ(finished.err.rfind(says, 0), 0u) << finished.err;
        EXPECT_NE(finished.err.find("gnome-keyring"), std::string::npos);
    }
    // Paused, it has nothing to run: it says so and ends without the
    // credential store instead of failing (which systemd would restart every 10 s).
    const auto setPaused = [this](bool paused) {
        QSettings settings(path("config") + "/obrisk/agent.conf", QSettings::IniFormat);
        settings.setValue("ob.paused", paused);
    };
    setPaused(true);
    // Paused, the run must end with exit 0 without ever asking for the token.
    const Finished paused = cli({"run"}, noBus);
    EXPECT_EQ(paused.exitCode, 0) << paused.err;
    EXPECT_EQ(paused.err.rfind("Sharing is paused, so the agent is not running.", 0), 0u) << paused.err;
    EXPECT_EQ(paused.err.find("gnome-keyring"), std::string::npos) << paused.err;
    setPaused(false);
    // Nothing was lost: with the keyring back, still paired and sharing.
    const Finished status = cli({"status"});
    EXPECT_NE(status.out.find("Paired with Dev workspace as E2E box"), std::string::npos) << status.out;
}

// At boot with lingering, the service starts before anyone signs in and
// unlocks a keyring: it waits, says why once, and goes on when one answers.
TEST_F(ServiceTest, RunWaitsForAKeyringAndGoesOnWhenOneAnswers) {
    // The service starts with a bus address that does not exist yet. Later a link makes the real
    // bus appear there, and the service must connect without being restarted.
    pairAndShare();
    const QString bus = environment().value("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus.startsWith("unix:path=")) << bus.toStdString();
    // Takes the socket path after "unix:path=" up to the first comma. For example,
    // "unix:path=/run/x/bus,guid=1" gives "/run/x/bus".
    const QString socket = bus.mid(int(strlen("unix:path="))).section(',', 0, 0);
    const QString later = path("runtime") + "/bus-later";
    QProcessEnvironment noBusYet = environment();
    noBusYet.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + later);

    Running service{spawn({"run"}, noBusYet), {}};
    std::string err;
    const std::string says = "No unlocked keyring: Obrisk keeps its device token only in the Secret Service";
    // readAllStandardError drains what has arrived, so each poll appends to `err` until the
    // waiting message shows up.
    ASSERT_TRUE(waitUntil(
        [&] {
            err += service.process->readAllStandardError().toStdString();
            return err.find(says) != std::string::npos;
        },
        30s))
        << err;
    // The same text must reach the notification status.
    EXPECT_TRUE(notify->saw("STATUS=" + says));
    // Still waiting, not ended (which the unit would restart every 10 s).
    EXPECT_FALSE(exited(service.process, 6s));

    // The session's keyring appears where the service looks for it.
    ASSERT_TRUE(QFile::link(socket, later));
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 2 items")); }, 30s))
        << service.out << err;
    // Collects the rest of the error output. find equal to rfind means the waiting message occurs
    // exactly once.
    err += service.process->readAllStandardError().toStdString();
    EXPECT_EQ(err.find(says), err.rfind(says)) << "said once: " << err;
}

// Checks three required lines of the shipped unit. It then verifies a copy whose program path
// points at the built binary, so systemd-analyze finds an executable.
TEST_F(ServiceTest, TheUserUnitIsValid) {
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    QFile unit(qEnvironmentVariable("OBRISK_SOURCE_DIR") + "/packaging/obrisk-service.service");
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(unit.readAll());
    // Type=notify matches the READY=1 and STOPPING=1 notifications checked elsewhere in this file.
    EXPECT_TRUE(text.contains("Type=notify\n"));
    EXPECT_TRUE(text.contains("ExecStart=/usr/bin/obrisk-service run\n"));
    EXPECT_TRUE(text.contains("Restart=on-failure\n"));
    text.replace("/usr/bin/obrisk-service", program());
    QFile copy(path("home") + "/obrisk-service.service");
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(text.toUtf8());
    copy.close();
    // Its Documentation= names a page man finds: here the source tree's,
    // as the package installs it.
    ASSERT_TRUE(QDir().mkpath(path("man") + "/man1"));
    // The page goes under MANPATH so the unit's man: documentation reference resolves during
    // verification.
    ASSERT_TRUE(QFile::copy(qEnvironmentVariable("OBRISK_SOURCE_DIR") + "/packaging/obrisk-service.1",
                            path("man") + "/man1/obrisk-service.1"));
    QProcessEnvironment env = environment();
    env.insert("MANPATH", path("man"));
    QProcess verify;
    verify.setProcessEnvironment(env);
    // Merged channels put both streams into one output, shown in full when verify fails.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {"verify", "--user", copy.fileName()});
    ASSERT_TRUE(verify.waitForFinished(30000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAll().toStdString();
}

}  // namespace
}  // namespace obrisk
