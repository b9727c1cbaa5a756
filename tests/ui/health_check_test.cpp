// The dashboard's health check against the development server: the server
// gets both time-outs together to take the request and answer it, only a 200
// counts, and a redirect is never followed.

#include "ui/health_check.h"

#include "support/dev_server_fixture.h"
#include "support/run_task.h"

#include <QElapsedTimer>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

class HealthCheckTest : public DevServerTest {
protected:
    // 300 ms to connect and 500 ms to answer: 800 ms for both together.
    static Timing timing() {
        Timing timing;
        timing.scale = 0.1;
        return timing;
    }
    QUrl base() const { return QUrl(serverUrl() + "/some/page"); }
};

TEST_F(HealthCheckTest, AnswersWithinBothTimeOutsTogetherCount) {
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;
        int status;
        bool healthy;
    };
    const Case cases[] = {
        {"at once", 0ms, 200, true},
        {"after 400 ms", 400ms, 200, true},
        // Longer than the answer time-out alone: the time the connection did
        // not take is the answer's.
        {"after 600 ms", 600ms, 200, true},
        {"after both time-outs", 900ms, 200, false},
        {"unwell", 0ms, 503, false},
    };
    for (const Case& c : cases) {
        server.clearOverrides();
        server.clearRequests();
        devserver::Override answer;
        answer.method = "GET";
        answer.pathPrefix = "/api/health";
        answer.delay = c.delay;
        answer.status = c.status;
        answer.body = "{}";
        server.addOverride(answer);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(runTask(ui::checkHealth(base(), timing())), c.healthy) << c.what;
        // Given up on within both time-outs, not at the delay of a slow server.
        EXPECT_LT(clock.elapsed(), 800 + 300) << c.what;
        // The path replaces the page's.
        EXPECT_EQ(server.requests("GET", "/api/health").size(), 1u) << c.what;
    }
}

// A redirect is an answer like any other: even one to a healthy server is
// not healthy, and that server hears nothing.
TEST_F(HealthCheckTest, ARedirectToAHealthyServerIsNotFollowed) {
    devserver::DevServer elsewhere(devServerTestOptions());
    elsewhere.start();
    for (const int status : {301, 302, 303, 307, 308}) {
        server.clearOverrides();
        devserver::Override moved;
        moved.method = "GET";
        moved.pathPrefix = "/api/health";
        moved.status = status;
        moved.headers = {{"location", elsewhere.url() + "/api/health"}};
        server.addOverride(moved);
        EXPECT_FALSE(runTask(ui::checkHealth(base(), timing()))) << status;
        EXPECT_TRUE(elsewhere.requests().empty()) << status;
    }
    // The other server is healthy itself.
    EXPECT_TRUE(runTask(ui::checkHealth(QUrl(QString::fromStdString(elsewhere.url())), timing())));
}

TEST_F(HealthCheckTest, NoServerIsNotHealthy) {
    server.stop();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(runTask(ui::checkHealth(base(), timing())));
    EXPECT_LT(clock.elapsed(), 800);
}

}  // namespace
}  // namespace obrisk::test
