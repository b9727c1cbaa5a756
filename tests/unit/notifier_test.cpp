// The desktop's notifications against a notification server on a bus of the
// test's own: one per cause, replaced when the cause changes, withdrawn when
// a lasting cause ends, a click reported; and a drive counted gone only
// after its grace.

#include "host/notifications.h"

#include <gtest/gtest.h>
#include <QDBusConnection>

#include "support/notification_server.h"
#include "support/wait_until.h"

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
using host::AttentionWatch;
using host::Notifier;

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(_bus.address().isEmpty()) << "dbus-daemon did not start";
        _server = std::make_unique<NotificationServer>(connection("server"));
        ASSERT_TRUE(_server->registered());
        _notifier = std::make_unique<Notifier>(connection("program"));
    }
    void TearDown() override {
        _notifier.reset();
        _server.reset();
        for (const QString& name : _names) QDBusConnection::disconnectFromBus(name);
    }
    QDBusConnection connection(const QString& role) {
        const QString name = role + QString::number(reinterpret_cast<quintptr>(this));
        _names << name;
        return QDBusConnection::connectToBus(_bus.address(), name);
    }
    // Until the server has seen `count` notifications and the notifier has its answer.
    bool notifiedTimes(size_t count) {
        return waitUntil(
            [&] {
                return _server->notified().size() >= count && _notifier->shownId() == _server->notified().back().id;
            },
            10s);
    }
    // A round trip over the bus: whatever the notifier sent before has arrived.
    void settle() {
        const size_t before = _server->notified().size();
        _notifier->show(Attention::pairingWithdrawn, {});
        ASSERT_TRUE(notifiedTimes(before + 1));
    }

    PrivateBus _bus;
    QStringList _names;
    std::unique_ptr<NotificationServer> _server;
    std::unique_ptr<Notifier> _notifier;
};

AgentStatus failedTransfer(const std::string& text) {
    return AgentStatus{.state = AgentState::online, .lastActivity = "transfer_send failed: " + text};
}

TEST_F(Notifications, OnePerCauseEachReplacingTheOneBefore) {
    _notifier->show(Attention::transferFailed, failedTransfer("Timed out"));
    ASSERT_TRUE(notifiedTimes(1));
    // The same cause again: nothing new.
    _notifier->show(Attention::transferFailed, failedTransfer("Timed out"));
    _notifier->show(Attention::watchLimit, {});
    ASSERT_TRUE(notifiedTimes(2));
    _notifier->show(Attention::watchLimit, {});

    // Copies: the list grows while the event loop runs.
    const auto first = _server->notified()[0];
    EXPECT_EQ(first.appName, "Zenthra");
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.summary, "A transfer failed");
    EXPECT_EQ(first.body, "transfer_send failed: Timed out");
    EXPECT_EQ(first.actions.mid(0, 1), QStringList{"default"});
    EXPECT_EQ(first.hints.value("desktop-entry").toString(), "com.obrisk.agent");
    const auto second = _server->notified()[1];
    EXPECT_EQ(second.replacesId, first.id);
    EXPECT_EQ(second.summary, "Zenthra cannot watch all shared folders");

    settle();
    EXPECT_EQ(_server->notified().size(), 3u);
    EXPECT_EQ(_server->notified()[2].replacesId, first.id);
    EXPECT_TRUE(_server->closed().empty());
}

TEST_F(Notifications, ALastingCauseIsWithdrawnWhenItEndsAnEventIsNot) {
    const AgentStatus gone{.state = AgentState::online, .missingRoots = {"/media/ada/Photos"}};
    _notifier->show(Attention::driveGone, gone);
    ASSERT_TRUE(notifiedTimes(1));
    EXPECT_NE(_server->notified()[0].body.indexOf("/media/ada/Photos"), -1)
        << _server->notified()[0].body.toStdString();
    _notifier->show(Attention::none, {});
    ASSERT_TRUE(waitUntil([&] { return !_server->closed().empty(); }, 10s));
    EXPECT_EQ(_server->closed(), std::vector<uint>{_server->notified()[0].id});

    _notifier->show(Attention::diskFull, failedTransfer("No space left on device"));
    ASSERT_TRUE(notifiedTimes(2));
    // Withdrawn before: a new notification, not a replacement.
    EXPECT_EQ(_server->notified()[1].replacesId, 0u);
    _notifier->show(Attention::none, {});
    settle();
    EXPECT_EQ(_server->closed().size(), 1u);
}

TEST_F(Notifications, AClickOnOursIsReportedAnotherProgramsIsNot) {
    int activated = 0;
    QObject::connect(_notifier.get(), &Notifier::activated, [&activated] { ++activated; });
    _notifier->show(Attention::keyringUnavailable, {});
    ASSERT_TRUE(notifiedTimes(1));
    const uint ours = _server->notified()[0].id;
    // Another program's notification first, then ours.
    _server->click(ours + 100);
    _server->click(ours);
    ASSERT_TRUE(waitUntil([&] { return activated > 0; }, 10s));
    // The two before it have arrived by now: signals keep their order.
    EXPECT_EQ(activated, 1);
}

TEST(AttentionWatches, ADriveCountsAsGoneOnlyAfterItsGrace) {
    AttentionWatch watch(50ms);
    int changes = 0;
    QObject::connect(&watch, &AttentionWatch::causeChanged, [&changes] { ++changes; });
    const AgentStatus gone{.state = AgentState::online, .missingRoots = {"/media/usb"}};
    watch.setStatus(gone);
    EXPECT_EQ(watch.cause(), Attention::none);
    ASSERT_TRUE(waitUntil([&] { return watch.cause() == Attention::driveGone; }, 10s));
    ASSERT_EQ(changes, 1);

    // Back: none at once; gone again: a new grace.
    watch.setStatus(AgentStatus{.state = AgentState::online});
    EXPECT_EQ(watch.cause(), Attention::none);
    watch.setStatus(gone);
    EXPECT_EQ(watch.cause(), Attention::none);
    ASSERT_TRUE(waitUntil([&] { return watch.cause() == Attention::driveGone; }, 10s));
    EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace obrisk::test
