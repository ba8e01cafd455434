#include "platform/system/processlook.h"
#include "support/posed_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace {

namespace processlook = vrk::platform::processlook;

// A copy of sleep(1) of the test's own, run under a name of the test's
// choice, and ended with the test.
class ProcessLook : public ::testing::Test
{
protected:
    ~ProcessLook() override
    {
        m_sleeper.kill();
        m_sleeper.waitForFinished(10000);
    }

    // Started as name; its pid, 0 when it could not be.
    qint64 startSleep(const QString &name)
    {
        const QString program = m_dir.filePath(name);
        if (!m_dir.isValid() || !QFile::copy(QStringLiteral("/bin/sleep"), program)
            || !QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
            return 0;
        m_sleeper.start(program, {QStringLiteral("600")});
        return m_sleeper.waitForStarted(10000) ? m_sleeper.processId() : 0;
    }

    QTemporaryDir m_dir;
    QProcess m_sleeper;
};

// The name in the stat file may hold what the fields after it hold: the
// fields count from its last parenthesis, not its first.
TEST_F(ProcessLook, StatOfAProcessWhoseNameLooksLikeFields)
{
    const qint64 pid = startSleep(QStringLiteral("s) Z 1 7 ("));
    ASSERT_GT(pid, 0);
    processlook::ProcessStat stat;
    int reason = 0;
    ASSERT_TRUE(processlook::readStat(pid, stat, &reason)) << reason;
    EXPECT_TRUE(stat.isRunning()) << stat.state;
    EXPECT_EQ(stat.parent, qint64(::getpid()));
    EXPECT_EQ(stat.group, qint64(::getpgrp()));
    processlook::ProcessStat again;
    ASSERT_TRUE(processlook::readStat(pid, again, &reason));
    EXPECT_EQ(again.startTicks, stat.startTicks);

    uid_t real = 1;
    uid_t effective = 1;
    ASSERT_TRUE(processlook::processUids(pid, real, effective, &reason)) << reason;
    EXPECT_EQ(real, ::getuid());
    EXPECT_EQ(effective, ::geteuid());
}

// The link of a program removed while it runs names the path it ran from.
TEST_F(ProcessLook, ProgramRemovedWhileItRunsIsKnownByItsPath)
{
    const qint64 pid = startSleep(QStringLiteral("removed"));
    ASSERT_GT(pid, 0);
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("removed")));
    ASSERT_TRUE(QFile::remove(QFile::decodeName(path)));
    int reason = 0;
    const QByteArray exe = processlook::readLink(processlook::procPath(pid, "exe"), &reason);
    EXPECT_EQ(exe, path + " (deleted)");
    EXPECT_EQ(processlook::withoutDeletedMark(exe), path);
    EXPECT_EQ(processlook::withoutDeletedMark("/opt/a (deleted) b"), QByteArray("/opt/a (deleted) b"));
}

// Held by its pidfd, a process is signalled through it and seen to end; a
// pid nobody has is no process, and no look at it passes.
TEST_F(ProcessLook, ProcessHeldByItsPidfdFromItsStartToItsEnd)
{
    const qint64 pid = startSleep(QStringLiteral("held"));
    ASSERT_GT(pid, 0);
    const int fd = processlook::openPidfd(pid);
    if (fd < 0 && errno == ENOSYS)
        GTEST_SKIP() << "this kernel has no pidfds";
    ASSERT_GE(fd, 0) << errno;
    EXPECT_FALSE(processlook::ended(fd));
    EXPECT_TRUE(processlook::pidRuns(pid));
    EXPECT_FALSE(processlook::endedWithin(fd, QDeadlineTimer(0)));

    ASSERT_EQ(processlook::sendThrough(fd, SIGTERM), 0) << errno;
    EXPECT_TRUE(processlook::endedWithin(fd, QDeadlineTimer(30000)));
    EXPECT_TRUE(processlook::ended(fd));
    ASSERT_TRUE(m_sleeper.waitForFinished(10000));
    EXPECT_EQ(m_sleeper.exitStatus(), QProcess::CrashExit);

    // Reaped: the pid is nobody's until the kernel gives it again.
    errno = 0;
    EXPECT_EQ(processlook::sendThrough(fd, SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);
    ::close(fd);
    EXPECT_FALSE(processlook::pidRuns(pid));
    processlook::ProcessStat stat;
    int reason = 0;
    EXPECT_FALSE(processlook::readStat(pid, stat, &reason));
    EXPECT_EQ(reason, ENOENT);
    uid_t real = 0;
    uid_t effective = 0;
    reason = 0;
    EXPECT_FALSE(processlook::processUids(pid, real, effective, &reason));
    EXPECT_EQ(reason, ENOENT);
}

// A file larger than the limit is read in whole reads up to it: a table's
// row, which the kernel hands out whole per read, is never cut.
TEST_F(ProcessLook, ReadsStopBeforeTheLimitAtAWholeRead)
{
    ASSERT_TRUE(m_dir.isValid());
    const QString path = m_dir.filePath(QStringLiteral("big"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray written(10000, 'x');
    ASSERT_EQ(file.write(written), written.size());
    file.close();
    const struct
    {
        int limit;
        int read;
    } rows[] = {{processlook::kProcFileLimit, 10000}, {10000, 10000}, {9999, 8192}, {8192, 8192}, {100, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.limit);
        QByteArray content("old");
        int reason = 0;
        ASSERT_TRUE(processlook::readProcFile(QFile::encodeName(path), content, &reason, row.limit));
        EXPECT_EQ(content, written.left(row.read));
    }
    QByteArray content;
    int reason = 0;
    EXPECT_FALSE(processlook::readProcFile(QFile::encodeName(m_dir.filePath(QStringLiteral("missing"))), content,
                                           &reason));
    EXPECT_EQ(reason, ENOENT);
}

// The proofs that read both ids need each from its own field of the
// status file ("Uid:\treal\teffective\tsaved\tfs"): each row sets the two
// apart one way.
TEST(ProcessLookUids, RealAndEffectiveUserAreEachReadFromTheirOwnField)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of two accounts is root's to start";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    const struct
    {
        const char *name;
        uid_t real;
        uid_t effective;
    } rows[] = {
        {"root, acting as another account", 0, other},
        {"another account's, acting as root", other, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::PosedProcess posed;
        ASSERT_TRUE(posed.start("posed", row.real, row.effective, QStringLiteral("/")));
        uid_t real = 1;
        uid_t effective = 1;
        int reason = 0;
        ASSERT_TRUE(processlook::processUids(posed.pid, real, effective, &reason)) << reason;
        ASSERT_TRUE(posed.stillPosed());
        EXPECT_EQ(real, row.real);
        EXPECT_EQ(effective, row.effective);
    }
}

} // namespace
