#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <QDir>

#include <sstream>
#include <thread>

namespace obrisk {
namespace {

using namespace std::chrono_literals;

// What reaches standard output (the journal): every change, but running
// texts of the same state at most once per interval.
TEST(ServiceHost, ProgressLinesAreThinnedOthersNever) {
    std::ostringstream out, err;
    ServiceHost host(out, err, QDir::tempPath() + "/obrisk-no-ui");
    host.progressLineEvery = 500ms;
    const std::string connected = "Zenthra is connected";
    host.updateNotification(connected, "Scanning /data… 1,000 items", true);
    host.updateNotification(connected, "Scanning /data… 2,000 items", true);
    host.updateNotification(connected, "Scanning /data… 1,000 items", true);  // the same line again
    host.updateNotification("Zenthra: offline", "Scanning /data… 2,000 items", true);
    host.updateNotification(connected, "Scanning /data… 3,000 items", true);
    host.updateNotification(connected, "mkdir ✓", false);
    std::this_thread::sleep_for(600ms);
    host.updateNotification(connected, "Uploading a.mov · 40 % · 12 MB/s", true);
    EXPECT_EQ(out.str(),
              "Zenthra is connected: Scanning /data… 1,000 items\n"
              "Zenthra: offline: Scanning /data… 2,000 items\n"
              "Zenthra is connected: Scanning /data… 3,000 items\n"
              "Zenthra is connected: mkdir ✓\n"
              "Zenthra is connected: Uploading a.mov · 40 % · 12 MB/s\n");
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace obrisk
