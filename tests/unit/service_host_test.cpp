#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace obrisk {
namespace {

using namespace std::chrono_literals;

// What reaches standard output (the journal): every change, but running
// texts of the same state at most once per interval.
TEST(ServiceHost, ProgressLinesAreThinnedOthersNever) {
    std::ostringstream out, err;
    ServiceHost host(out, err, QDir::tempPath() + "/obrisk-no-ui");
    host.progressLineEvery = 500ms;
    SteadyTime at{};
    host.now = [&at] { return at; };
    const std::string connected = "Zenthra is connected";
    host.updateNotification(connected, "Scanning /data… 1,000 items", true);
    host.updateNotification(connected, "Scanning /data… 2,000 items", true);
    host.updateNotification(connected, "Scanning /data… 1,000 items", true);  // the same line again
    host.updateNotification("Zenthra: offline", "Scanning /data… 2,000 items", true);
    host.updateNotification(connected, "Scanning /data… 3,000 items", true);
    host.updateNotification(connected, "mkdir ✓", false);
    at += 499ms;
    host.updateNotification(connected, "Uploading a.mov · 10 % · 12 MB/s", true);  // too soon
    at += 1ms;
    host.updateNotification(connected, "Uploading a.mov · 40 % · 12 MB/s", true);
    EXPECT_EQ(out.str(),
              "Zenthra is connected: Scanning /data… 1,000 items\n"
              "Zenthra: offline: Scanning /data… 2,000 items\n"
              "Zenthra is connected: Scanning /data… 3,000 items\n"
              "Zenthra is connected: mkdir ✓\n"
              "Zenthra is connected: Uploading a.mov · 40 % · 12 MB/s\n");
    EXPECT_EQ(err.str(), "");
}

// Records what the host tells it; asked to end for a restart, it finishes
// its work when the test says.
class RecordingTask final : public TaskHandler {
public:
    RecordingTask(std::vector<std::string>& events, std::function<void(std::function<void()>)> finish)
        : _events(events), _finish(std::move(finish)) {}
    void onStart() override {
        _events.push_back("start");
        ::raise(SIGHUP);
    }
    void onDestroy() override { _events.push_back("destroy"); }
    void onRestart(std::function<void()> done) override {
        _events.push_back("restart");
        _finish([this, done] {
            _events.push_back("work done");
            done();
        });
    }

private:
    std::vector<std::string>& _events;
    std::function<void(std::function<void()>)> _finish;
};

struct RestartCase {
    const char* name;
    // Given the task's "work done", from the moment the restart is asked for.
    std::function<void(QObject& context, std::function<void()> workDone)> meanwhile;
    int exitCode;
    std::vector<std::string> events;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class ServiceHostRestart : public ::testing::TestWithParam<RestartCase> {};

// SIGHUP ends the task for a restart only once its work is done; a
// termination signal meanwhile ends it at once, as a stop.
TEST_P(ServiceHostRestart, EndsOnceTheWorkIsDone) {
    const RestartCase& c = GetParam();
    std::ostringstream out, err;
    ServiceHost host(out, err, QDir::tempPath() + "/obrisk-no-ui");
    std::vector<std::string> events;
    // The timers go with it, not into the next test's event loop.
    QObject context;
    host.setTaskHandler(std::make_unique<RecordingTask>(
        events, [&](std::function<void()> workDone) { c.meanwhile(context, std::move(workDone)); }));
    EXPECT_EQ(host.exec(), c.exitCode);
    EXPECT_EQ(events, c.events);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceHostRestart,
                         ::testing::Values(RestartCase{"WorkDoneLater",
                                                       [](QObject& context, std::function<void()> workDone) {
                                                           QTimer::singleShot(100ms, &context, workDone);
                                                       },
                                                       ServiceHost::kRestartExitCode,
                                                       {"start", "restart", "work done", "destroy"}},
                                           RestartCase{"WorkDoneAtOnce",
                                                       [](QObject&, std::function<void()> workDone) { workDone(); },
                                                       ServiceHost::kRestartExitCode,
                                                       {"start", "restart", "work done", "destroy"}},
                                           RestartCase{"StoppedMeanwhile",
                                                       [](QObject& context, std::function<void()> workDone) {
                                                           QTimer::singleShot(50ms, &context, [] { ::raise(SIGTERM); });
                                                           QTimer::singleShot(5s, &context, workDone);
                                                       },
                                                       0,
                                                       {"start", "restart", "destroy"}}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace obrisk
