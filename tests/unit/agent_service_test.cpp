/*
 * Pins the title and text of the service's notification for each agent state. The title depends on
 * the state alone. In the table, the text is the last activity when one is set, otherwise the
 * message, otherwise a count of the shared folders.
 */
#include "app/agent_service.h"

#include <gtest/gtest.h>

namespace obrisk {
namespace {

TEST(AgentService, NotificationTable) {
    struct Case {
        AgentStatus status;
        size_t roots;
        ServiceNotification expected;
    };
    // The folder count is singular only for exactly one folder: 1 gives "Sharing 1 folder", while
    // 3 and 0 both give the plural form.
    const Case cases[] = {
        {{.state = AgentState::online, .lastActivity = "Scan finished: 12 items"},
         1,
         {"Zenthra is connected", "Scan finished: 12 items"}},
        {{.state = AgentState::offline,
          .message = "The Zenthra server at 127.0.0.1:8470 isn't running or can't be reached. Retrying automatically."},
         1,
         {"Zenthra: offline",
          "The Zenthra server at 127.0.0.1:8470 isn't running or can't be reached. Retrying automatically."}},
        // The activity wins over the message.
        {{.state = AgentState::offline,
          .message = "No network connection. Retrying automatically.",
          .lastActivity = "mkdir ✓"},
         2,
         {"Zenthra: offline", "mkdir ✓"}},
        {{.state = AgentState::starting}, 3, {"Zenthra: starting", "Sharing 3 folders"}},
        {{.state = AgentState::online}, 1, {"Zenthra is connected", "Sharing 1 folder"}},
        {{.state = AgentState::unpaired, .message = "This device was disconnected from Zenthra. Pair it again."},
         1,
         {"Zenthra: unpaired", "This device was disconnected from Zenthra. Pair it again."}},
        {{.state = AgentState::stopped}, 0, {"Zenthra: stopped", "Sharing 0 folders"}},
    };
    for (const auto& c : cases) {
        // The streamed state name and expected text label whichever row fails.
        EXPECT_EQ(serviceNotification(c.status, c.roots), c.expected)
            << stateName(c.status.state) << " " << c.expected.text;
    }
}

}  // namespace
}  // namespace obrisk
