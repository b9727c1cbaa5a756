// What needs the user, read from the agent's status as the runner and the
// controller write it (in English and in German), and what the tray shows.

#include "app/attention.h"

#include "core/agent/runner.h"
#include "core/base/user_text.h"
#include "core/index/watcher.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTranslator>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace obrisk {
namespace {

// The texts as the runner writes them now, in the installed language.
std::string withdrawn() { return translatedText("Agent", kPairingWithdrawnText); }
// Builds the command-failure text through the runner's translation, so rows differ only in type
// and error: a transfer type gives transferFailed, a rename gives none, an ENOSPC error gives
// diskFull.
std::string failed(const std::string& type, const std::string& error) {
    return translatedText("Agent", kCommandFailedText, type, error);
}
// Uses the count-aware translation so both the one-folder and many-folder forms are read back; the
// count goes in once as plural selector and once as text.
std::string unwatched(int64_t count) {
    return translatedCountText("Agent", kUnwatchedNoticeText, count, std::to_string(count),
                               std::string("the system's limit of watched folders is reached"));
}
// The error text is the C library's ENOSPC message, not a Qt translation, so it does not change
// when the German translator is installed.
std::string noSpace() { return std::string(std::strerror(ENOSPC)) + ": /home/ada/Pictures/.partial-1"; }

AgentStatus online(std::optional<std::string> activity, bool progress = false) {
    return AgentStatus{.state = AgentState::online, .lastActivity = std::move(activity), .progress = progress};
}

// Status is a function because kCases is built before SetUp installs the translator; calling it
// inside the test makes withdrawn(), failed() and unwatched() come out in that run's language.
struct Case {
    const char* name;
    std::function<AgentStatus()> status;
    bool driveGoneLong;
    Attention expected;
};

// Missing roots count only when driveGoneLong is true; an unpaired state with the withdrawn text
// gives pairingWithdrawn, one with no message gives keyringUnavailable; literals such as "Paused"
// are not translated.
const Case kCases[] = {
    {"routine work", [] { return online("list ✓"); }, false, Attention::none},
    {"a transfer under way", [] { return online("Uploading a.jpg · 40 % · 2 MB/s", true); }, false, Attention::none},
    {"offline", [] { return AgentStatus{.state = AgentState::offline, .message = "Can't reach the server"}; }, false,
     Attention::none},
    {"paused", [] { return AgentStatus{.message = "Paused"}; }, false, Attention::none},
    {"the server refused the device", [] { return AgentStatus{.state = AgentState::unpaired, .message = withdrawn()}; },
     false, Attention::pairingWithdrawn},
    {"no token after waiting for the keyring", [] { return AgentStatus{.state = AgentState::unpaired}; }, false,
     Attention::keyringUnavailable},
    {"waiting for the keyring", [] { return AgentStatus{.state = AgentState::starting, .message = "Connecting"}; },
     false, Attention::keyringUnavailable},
    {"a transfer failed for good", [] { return online(failed("transfer_send", "Not found: /home/ada/a.jpg")); }, false,
     Attention::transferFailed},
    {"another command failed", [] { return online(failed("rename", "Invalid name: ..")); }, false, Attention::none},
    {"a transfer put off", [] { return online("Waiting for /media/usb to be plugged in again"); }, false,
     Attention::none},
    {"a download met a full disk", [] { return online(failed("transfer_receive", noSpace())); }, false,
     Attention::diskFull},
    {"a copy met a full disk", [] { return online(failed("copy", noSpace())); }, false, Attention::diskFull},
    {"the watch limit, one folder", [] { return online(unwatched(1)); }, false, Attention::watchLimit},
    {"the watch limit, many folders", [] { return online(unwatched(1234)); }, false, Attention::watchLimit},
    {"a drive gone a moment", [] { return AgentStatus{.state = AgentState::online, .missingRoots = {"/media/usb"}}; },
     false, Attention::none},
    {"a drive gone for minutes",
     [] { return AgentStatus{.state = AgentState::online, .missingRoots = {"/media/usb"}}; }, true,
     Attention::driveGone},
    {"a failure beats a gone drive",
     [] {
         // A transfer failure and a long-missing root are both present, so this row fixes which
         // cause wins.
         AgentStatus status = online(failed("transfer_send", "Timed out"));
         status.missingRoots = {"/media/usb"};
         return status;
     },
     true, Attention::transferFailed},
};

// False runs with no translator, true with the German one.
class AttentionCauses : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) return;
        _german = std::make_unique<QTranslator>();
        // The assertion ends the run if the German catalogue is absent from the resource path.
        ASSERT_TRUE(_german->load(QStringLiteral("obrisk_de"), QStringLiteral(":/i18n")));
        QCoreApplication::installTranslator(_german.get());
        // Proves the withdrawn text really changed from English, so the German run is not a
        // repeat.
        ASSERT_NE(withdrawn(), "This device was disconnected from Zenthra. Pair it again.");
    }
    void TearDown() override {
        // Removes the translator before the fixture's unique_ptr deletes it, so the next run
        // starts in English.
        if (_german) QCoreApplication::removeTranslator(_german.get());
    }
    std::unique_ptr<QTranslator> _german;
};

TEST_P(AttentionCauses, EachCauseIsReadFromTheStatusAndRoutineWorkIsNone) {
    // All rows run inside one test; the trace names the row in any failure.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attentionFor(c.status(), c.driveGoneLong), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, AttentionCauses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "German" : "English"; });

// Any attention cause wins over paused, paused wins over the state; the cause is passed directly
// rather than derived from the status.
TEST(TrayLooks, AttentionBeatsPausedBeatsTheState) {
    // A default status that is not paired shows offline, a starting state shows working like a
    // scan with progress, and a gone drive shows attention even while paused.
    const struct {
        const char* name;
        AgentStatus status;
        bool paired;
        bool paused;
        Attention cause;
        TrayLook expected;
    } cases[] = {
        {"connected", online("list ✓"), true, false, Attention::none, TrayLook::connected},
        {"scanning", online("Scanning /home/ada: 1200 items", true), true, false, Attention::none, TrayLook::working},
        {"connecting", AgentStatus{.state = AgentState::starting}, true, false, Attention::none, TrayLook::working},
        {"offline", AgentStatus{.state = AgentState::offline}, true, false, Attention::none, TrayLook::offline},
        {"not paired", AgentStatus{}, false, false, Attention::none, TrayLook::offline},
        {"paused", AgentStatus{.message = "Paused"}, true, true, Attention::none, TrayLook::paused},
        {"paused, drive gone", AgentStatus{}, true, true, Attention::driveGone, TrayLook::attention},
        {"withdrawn", AgentStatus{.state = AgentState::unpaired}, false, false, Attention::pairingWithdrawn,
         TrayLook::attention},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayLookFor(c.status, c.paired, c.paused, c.cause), c.expected);
    }
}

}  // namespace
}  // namespace obrisk
