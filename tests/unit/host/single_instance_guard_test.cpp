#include "host/single_instance_guard.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

constexpr int waitLimitMs = 5000;
constexpr int waitStepMs = 20;

class SingleInstance : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString lockPath() const { return dir.filePath(QStringLiteral(".rlv26.lock")); }
};

TEST_F(SingleInstance, SecondGuardIsRefusedUntilTheFirstIsGone)
{
    auto first = std::make_unique<SingleInstanceGuard>(lockPath());
    ASSERT_TRUE(first->claim());
    EXPECT_TRUE(first->claim());  // claiming again keeps what it holds
    SingleInstanceGuard second(lockPath());
    EXPECT_FALSE(second.claim());
    first.reset();
    EXPECT_TRUE(second.claim());
}

TEST_F(SingleInstance, AnotherProcessHoldingTheLockRefusesAndItsEndReleases)
{
    // flock(1) takes the same kind of lock; its end, by a kill too, must free the file. It
    // keeps the lock to itself (-o); its command ends when the test closes its input.
    QProcess holder;
    holder.start(QStringLiteral("flock"), {QStringLiteral("-o"), QStringLiteral("-n"), lockPath(), QStringLiteral("sh"),
                                           QStringLiteral("-c"), QStringLiteral("echo held; exec cat >/dev/null")});
    ASSERT_TRUE(holder.waitForReadyRead(waitLimitMs));
    ASSERT_EQ("held\n", holder.readAllStandardOutput().toStdString());
    SingleInstanceGuard guard(lockPath());
    EXPECT_FALSE(guard.claim());
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(waitLimitMs));
    QElapsedTimer clock;
    clock.start();
    bool claimed = false;
    while (!(claimed = guard.claim()) && clock.elapsed() < waitLimitMs)
        QThread::msleep(waitStepMs);
    EXPECT_TRUE(claimed);
}

TEST_F(SingleInstance, LockFileThatCannotBeMadeIsNoOtherInstance)
{
    // No other instance can hold a file that cannot exist; the program starts unguarded.
    SingleInstanceGuard guard(dir.filePath(QStringLiteral("missing/dir/.rlv26.lock")));
    EXPECT_TRUE(guard.claim());
    EXPECT_FALSE(guard.held());
}

TEST_F(SingleInstance, DirectoryOrLinkToOneAtTheLockPathStillGuards)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("as directory")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("target")));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("target")), dir.filePath(QStringLiteral("as link"))));
    for (const char* name : {"as directory", "as link"}) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        auto first = std::make_unique<SingleInstanceGuard>(path);
        ASSERT_TRUE(first->claim()) << name;
        EXPECT_TRUE(first->held()) << name;
        SingleInstanceGuard second(path);
        EXPECT_FALSE(second.claim()) << name;
        EXPECT_FALSE(second.held()) << name;
    }
}

}  // namespace
