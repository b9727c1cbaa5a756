// Journal priorities: where standard error is the journal, each line starts
// with its syslog priority; anywhere else it is left as it was.

#include "core/base/log.h"
#include "core/base/detached.h"
#include "core/base/errors.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <QTemporaryFile>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace obrisk {
namespace {

TEST(JournalPriority, EachLineCarriesThePriorityOfItsMessageType) {
    struct Case {
        QtMsgType type;
        std::string_view text;
        std::string journal;
    };
    const Case cases[] = {
        {QtDebugMsg, "obrisk.runner: online · · ", "<7>obrisk.runner: online · · "},
        {QtInfoMsg, "obrisk.runner: online", "<6>obrisk.runner: online"},
        {QtWarningMsg, "obrisk.runner: Command poll failed", "<4>obrisk.runner: Command poll failed"},
        {QtCriticalMsg, "cannot write", "<3>cannot write"},
        {QtFatalMsg, "out of memory", "<2>out of memory"},
        // journald reads each line alone: every line gets the prefix, a
        // final newline starts no empty line.
        {QtWarningMsg, "first\nsecond\n", "<4>first\n<4>second\n"},
        {QtWarningMsg, "first\n\nthird", "<4>first\n<4>\n<4>third"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(withPriority(priorityOf(c.type), c.text, true), c.journal);
        EXPECT_EQ(withPriority(priorityOf(c.type), c.text, false), std::string(c.text));
    }
}

// systemd names the stream by "device:inode"; a program that inherited the
// variable while writing elsewhere (a terminal opened from a service, a
// file) must not prefix its lines.
TEST(JournalPriority, OnlyTheStreamJournalStreamNamesIsTheJournal) {
    QTemporaryFile journal;
    QTemporaryFile elsewhere;
    ASSERT_TRUE(journal.open());
    ASSERT_TRUE(elsewhere.open());
    struct stat info {};
    ASSERT_EQ(::fstat(journal.handle(), &info), 0);
    const std::string device = std::to_string(info.st_dev);
    const std::string inode = std::to_string(info.st_ino);
    const std::string named = device + ":" + inode;

    EXPECT_TRUE(isJournalStream(journal.handle(), named.c_str()));
    EXPECT_FALSE(isJournalStream(elsewhere.handle(), named.c_str()));
    EXPECT_FALSE(isJournalStream(journal.handle(), nullptr));
    EXPECT_FALSE(isJournalStream(-1, named.c_str()));
    const std::string refused[] = {
        "",
        ":",
        device,
        inode + ":" + device,
        device + ":" + inode + ":0",
        device + ":" + inode + " ",
        " " + named,
        device + ":+" + inode,
        device + ":" + inode + "0",
        device + ":18446744073709551616" + inode,
    };
    for (const auto& value : refused) EXPECT_FALSE(isJournalStream(journal.handle(), value.c_str())) << value;
}

struct FailingWork {
    QCoro::Task<void> run() {
        throw Error("the disk is gone");
        co_return;
    }
};

std::vector<std::pair<QtMsgType, QString>>& messages() {
    static std::vector<std::pair<QtMsgType, QString>> seen;
    return seen;
}

// Work nobody awaits ends its failure as a warning that names the work and
// the error, never silently.
TEST(DroppedFailures, StartQuietlyWarnsWithTheWorkAndTheError) {
    messages().clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            messages().emplace_back(type, QString::fromLatin1(context.category) + ": " + text);
        });
    test::runTask(startQuietly("tidying up", std::make_shared<FailingWork>(), &FailingWork::run));
    qInstallMessageHandler(previous);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].first, QtWarningMsg);
    EXPECT_EQ(messages()[0].second.toStdString(), "obrisk.agent: Failed: tidying up - the disk is gone");
}

}  // namespace
}  // namespace obrisk
