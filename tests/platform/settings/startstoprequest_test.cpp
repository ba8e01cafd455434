// Whether a run holds an installation folder is asked of the lock itself:
// a lock taken through a descriptor whose taker has ended (flock(1) for a
// shell) counts as well as one its taker still holds, and asking changes
// nothing: a free folder is free again afterwards. (On btrfs the kernel's
// lock table names another device than stat(2); the script tests ask there.)
#include "platform/settings/startstoprequest.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::StartStopRequest;

int openFolder(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Locks the descriptor in a child that ends at once, as flock(1) locks a
// descriptor a shell hands it: the lock stays with the descriptor.
bool lockInEndedChild(int fd)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StartStopRequestTest, FolderLockedAsksTheLockAndLeavesAFreeFolderFree)
{
    enum class Holder { None, ThisProcess, EndedChild };
    const struct
    {
        const char *name;
        Holder holder;
        bool locked;
    } rows[] = {
        {"nobody holds it", Holder::None, false},
        {"held through another open of this process", Holder::ThisProcess, true},
        {"held through a descriptor whose taker has ended", Holder::EndedChild, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const int held = openFolder(dir.path());
        ASSERT_GE(held, 0);
        if (row.holder == Holder::ThisProcess) {
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        } else if (row.holder == Holder::EndedChild) {
            ASSERT_TRUE(lockInEndedChild(held));
        }

        EXPECT_EQ(StartStopRequest::folderLocked(dir.path()), row.locked);
        // The lock is where it was: still held, or free for a run to take.
        const int other = openFolder(dir.path());
        ASSERT_GE(other, 0);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB) == 0, !row.locked);
        ::close(other);
        ::close(held);
        EXPECT_FALSE(StartStopRequest::folderLocked(dir.path()));
    }
}

TEST(StartStopRequestTest, WhatIsNoFolderIsNotLocked)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(StartStopRequest::folderLocked(file.fileName()));
    EXPECT_FALSE(StartStopRequest::folderLocked(dir.filePath(QStringLiteral("missing"))));
    ::close(fd);
}

} // namespace
