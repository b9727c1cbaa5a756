// The dashboard's health check against the development server: the server
// gets the connection time-out to take the request and then the answer
// time-out to answer, each on its own.

#include "ui/health_check.h"

#include "support/dev_server_fixture.h"
#include "support/run_task.h"

#include <QElapsedTimer>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

class HealthCheckTest : public DevServerTest {
protected:
    // 300 ms to connect, then 500 ms to answer.
    static Timing timing() {
        Timing timing;
        timing.scale = 0.1;
        return timing;
    }
    QUrl base() const { return QUrl(serverUrl() + "/some/page"); }
};

TEST_F(HealthCheckTest, AnswersWithinTheAnswerTimeCount) {
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;
        int status;
        bool healthy;
    };
    const Case cases[] = {
        {"at once", 0ms, 200, true},
        // Longer than the connection time-out, which no longer limits the answer.
        {"after 400 ms", 400ms, 200, true},
        {"after the answer time-out", 900ms, 200, false},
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

TEST_F(HealthCheckTest, NoServerIsNotHealthy) {
    server.stop();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(runTask(ui::checkHealth(base(), timing())));
    EXPECT_LT(clock.elapsed(), 800);
}

}  // namespace
}  // namespace obrisk::test
