// The obrisk-devserver program: its options, what it prints, Ctrl+C.

#include "support/dev_server_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

namespace obrisk::test {
namespace {
namespace json = boost::json;

// In the build folder, which holds this test in tests/.
QString program() {
    // OBRISK_BINARY_DIR takes precedence; otherwise the parent of the folder holding the test
    // program is used.
    QString build = qEnvironmentVariable("OBRISK_BINARY_DIR", QCoreApplication::applicationDirPath() + "/..");
    return build + "/tools/devserver/obrisk-devserver";
}

// Holds the exit code and all of stdout and stderr from a run that has ended.
struct Finished {
    int exitCode;
    QString out;
    QString err;
};

// If the program is still running after 10 s, the expectation fails but whatever QProcess has is
// still returned.
Finished runToEnd(const QStringList& arguments) {
    QProcess process;
    process.start(program(), arguments);
    EXPECT_TRUE(process.waitForFinished(10000));
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// Starts the program and reads its address and pairing code.
struct Started {
    std::string url;
    std::string code;
};

// Reads stdout in steps of up to 100 ms, at most 100 times (about 10 s), until the address and
// code lines have both appeared.
Started startAndRead(QProcess& process, const QStringList& arguments) {
    process.start(program(), arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    QString out;
    // The regex needs "at <url>" on one line and "Pairing code: <code>" on the next; \S+ stops at
    // whitespace.
    static const QRegularExpression shape("at (\\S+)\\nPairing code: (\\S+)\\n");
    QRegularExpressionMatch match;
    // match is reassigned on each pass, so the last attempt is the one returned.
    for (int i = 0; i < 100 && !(match = shape.match(out)).hasMatch(); ++i) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    EXPECT_TRUE(match.hasMatch()) << out.toStdString();
    // When nothing matched, the captures are empty strings.
    return {match.captured(1).toStdString(), match.captured(2).toStdString()};
}

// SIGINT stands for Ctrl+C; the program must exit normally with code 0, not crash.
void interruptAndExpectCleanEnd(QProcess& process) {
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST(DevServerProgram, RefusesBadOptionsWithAClearMessage) {
    // The test needs the program to be built already.
    ASSERT_TRUE(QFile::exists(program())) << "build obrisk-devserver first";
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "http"}, "--port needs a number from 1 to 65535, not http"},
        {{"--port", "70000"}, "--port needs a number from 1 to 65535, not 70000"},
        {{"--cert", "c.pem"}, "--cert and --key go together"},
        {{"--code", "ABC-DEF"}, "--code needs 8 letters or digits"},
    };
    // Each bad option must exit with code 2 and put its message on stderr.
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        Finished run = runToEnd(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(message)) << run.err.toStdString();
    }
    // --help exits with code 0 and mentions every option.
    Finished help = runToEnd({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--port", "--cert", "--key", "--code", "--help"}) EXPECT_TRUE(help.out.contains(option));

    // These options are valid but the files cannot be read, so the exit code is 1, not 2, and the
    // message names the certificate path.
    Finished unreadable = runToEnd({"--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_TRUE(unreadable.err.contains("/nonexistent/c.pem")) << unreadable.err.toStdString();
}

TEST(DevServerProgram, PrintsItsAddressAndAPairingCodeAndStopsOnCtrlC) {
    QProcess first;
    Started started = startAndRead(first, {});
    ASSERT_TRUE(started.url.starts_with("http://127.0.0.1:")) << started.url;
    ASSERT_EQ(started.code.size(), 9u);
    auto res =
        WireClient(started.url)
            .post("/api/agent/pair",
                  json::object{
                      {"code", started.code}, {"name", "Box"}, {"platform", "linux"}, {"agentVersion", "0.3.2"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    interruptAndExpectCleanEnd(first);

    // Again on that port, with a fixed code.
    const std::string port = started.url.substr(started.url.rfind(':') + 1);
    QProcess second;
    started = startAndRead(second, {"--port", QString::fromStdString(port), "--code", "wxyz2345"});
    EXPECT_EQ(started.url, "http://127.0.0.1:" + port);
    // The 8 lowercase characters given with --code are printed in upper case with a dash after the
    // fourth.
    EXPECT_EQ(started.code, "WXYZ-2345");
    res = WireClient(started.url)
              .post("/api/agent/pair",
                    json::object{
                        {"code", "WXYZ-2345"}, {"name", "Box"}, {"platform", "linux"}, {"agentVersion", "0.3.2"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    interruptAndExpectCleanEnd(second);
}

}  // namespace
}  // namespace obrisk::test
