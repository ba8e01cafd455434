// Under a /proc mounted subset=pid (as a container's service manager mounts
// it) there is no lock table: the installation lock's holder is then found
// among every process by its open files, and named as the table would name
// it, a run of this program as the owner, anything else as a failure; and
// only a process whose descriptor carries the lock, not one that merely has
// the file open.

#include "platform/settings/installationlock.h"

#include "support/own_pid_namespace.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::InstallationLock;
using Result = InstallationLock::Result;

const QString kName = QStringLiteral("quorvex-core.lock");

// A /proc of this namespace's pids alone: no /proc/locks.
bool procOfPidsAlone(QString *why)
{
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
        *why = QStringLiteral("/proc could not be mounted with subset=pid: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (QFileInfo::exists(QStringLiteral("/proc/locks"))) {
        *why = QStringLiteral("this kernel's subset=pid still shows /proc/locks");
        return false;
    }
    return true;
}

enum class Hold {
    // A run of this program: it takes the installation lock and waits.
    AsThisProgram,
    // It opens the file, locks it and keeps the descriptor across an exec
    // of /bin/sleep.
    AsAnotherProgram,
    // A run of this program with the file open and no lock on it.
    OpenWithoutLock,
};

// Forks a child that has the lock file in folder as how says. Returns its
// pid once it does (and runs its program), or -1.
pid_t startChild(const QString &folder, Hold how)
{
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + kName);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte = 'n';
        if (how == Hold::AsAnotherProgram) {
            // Without close-on-exec: the program keeps the lock.
            const int fd = ::open(path.constData(), O_RDONLY);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // The pipe closes with a successful exec, saying nothing.
                char *const argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("600"), nullptr};
                ::execv(argv[0], argv);
            }
            (void)!::write(ready[1], &byte, 1);
            ::_exit(2);
        }
        InstallationLock lock;
        QString error;
        if (how == Hold::AsThisProgram)
            byte = lock.acquire(folder, kName, &error) == Result::Held ? 'y' : 'n';
        else
            byte = ::open(path.constData(), O_RDONLY) >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    const bool holds = how == Hold::AsAnotherProgram ? n == 0 : n == 1 && byte == 'y';
    if (!holds || ::waitpid(child, nullptr, WNOHANG) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

struct EndChild
{
    pid_t pid;
    ~EndChild()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Only a process whose descriptor carries the lock is a holder: a run of
// this program with the file open, started first so that it comes first in
// pid order, is none.
TEST(InstallationLockProcSubsetTest, WithoutALockTableTheHolderIsFoundByItsOpenFiles)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    QString why;
    if (!procOfPidsAlone(&why))
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.filePath(QStringLiteral("run"));
    {
        // Made as a run makes it, then let go.
        InstallationLock made;
        ASSERT_EQ(made.acquire(folder, kName, &why), Result::Held) << "harness: " << why.toStdString();
    }

    const struct
    {
        const char *label;
        Hold holder;
        Result result;
        // <pid>: the holder's.
        const char *error;
    } rows[] = {
        {"a run of this program holds it: the owner", Hold::AsThisProgram, Result::HeldElsewhere, ""},
        {"another program holds it: a failure naming it", Hold::AsAnotherProgram, Result::Failed,
         "it is locked by process <pid>, which is not a "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const EndChild bystander{startChild(folder, Hold::OpenWithoutLock)};
        ASSERT_GT(bystander.pid, 0) << "harness: the bystander did not open the file";
        const EndChild holder{startChild(folder, row.holder)};
        ASSERT_GT(holder.pid, 0) << "harness: the holder did not take the lock";

        InstallationLock lock;
        QString error;
        const Result result = lock.acquire(folder, kName, &error);
        // Unreaped, each keeps its pid: the ones judged are the ones posed.
        ASSERT_EQ(::waitpid(holder.pid, nullptr, WNOHANG), 0) << "harness: the holder ended during the look";
        ASSERT_EQ(::waitpid(bystander.pid, nullptr, WNOHANG), 0) << "harness: the bystander ended during the look";
        EXPECT_EQ(result, row.result) << error.toStdString();
        EXPECT_FALSE(lock.isHeld());
        if (row.result == Result::HeldElsewhere) {
            EXPECT_EQ(lock.holder(), qint64(holder.pid)) << error.toStdString();
        } else {
            const QString expected = QString::fromLatin1(row.error).replace(QLatin1String("<pid>"), QString::number(holder.pid));
            EXPECT_TRUE(error.contains(expected)) << error.toStdString() << "\nexpected: " << expected.toStdString();
        }
    }
}

} // namespace
