// A core killed while one of its QProcess subclasses forks a child
// (guarded_start_child.cpp): the child must not keep the parent's
// descriptors, so the installation's lock is free once the parent is gone.
#include "support/process_probe.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

bool lockFree(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

class GuardedProcessTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(GuardedProcessTest, ChildOfAParentKilledAtTheForkLeavesTheLockFree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString lockFile = dir.filePath(QStringLiteral("quorvex-core.lock"));

    QProcess parent;
    parent.setProcessChannelMode(QProcess::ForwardedChannels);
    parent.start(QStringLiteral(GUARDED_START_CHILD), {QString::fromLatin1(GetParam()), lockFile});
    ASSERT_TRUE(parent.waitForStarted()) << parent.errorString().toStdString();
    const qint64 session = parent.processId();
    ASSERT_TRUE(parent.waitForFinished(60000));
    // What it left, taken now: once they are gone, the session's id may be
    // another session leader's pid, and a kill through it would hit that.
    const QList<test::SameProcess> left = test::sameProcesses(test::sessionProcesses(session));
    // Killed at its fork, not ended some other way.
    EXPECT_EQ(parent.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(parent.exitCode(), SIGKILL);

    // The child dies with its parent's death signal at once; the wait only
    // bounds a loaded machine's scheduling.
    bool free = false;
    for (int i = 0; i < 300 && !(free = lockFree(QFile::encodeName(lockFile))); ++i)
        QThread::msleep(100);
    test::killAll(left);
    EXPECT_TRUE(free) << "a process the killed parent forked still holds its lock";
}

INSTANTIATE_TEST_SUITE_P(Subclasses, GuardedProcessTest, ::testing::Values("nginx", "postgres"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
