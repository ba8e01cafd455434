// The installation lock: one holder at a time, named to whoever comes
// second, gone with its holder however the holder ends but never kept by
// the holder's children; a second comer that reaches any of the holder's
// folders, by whatever path, holds nothing; no lock in a folder or at a
// name someone may have planted, nor in a file another account could open;
// and a lock held by anything but this program is no owner to defer to.
#include "platform/settings/installationlock.h"

#include "common/log/qstring_printer.h"
#include "support/without_capability.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::InstallationLock;
using vrk::platform::Links;
using Result = InstallationLock::Result;
using Folders = QVector<InstallationLock::LockFolder>;

const QString kName = QStringLiteral("quorvex-core.lock");

class InstallationLockTest : public ::testing::Test
{
protected:
    QString folder() const { return m_dir.filePath(QStringLiteral("run")); }
    QString lockFile() const { return folder() + QLatin1Char('/') + kName; }

    // Puts a lock file with this content and mode where the lock goes.
    void plantLockFile(const QByteArray &content, mode_t mode)
    {
        ASSERT_TRUE(QDir().mkpath(folder()));
        ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0755), 0);
        QFile file(lockFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(lockFile()).constData(), mode), 0);
    }

    Result acquire(InstallationLock &lock)
    {
        QString error;
        const Result result = lock.acquire(folder(), kName, &error);
        EXPECT_EQ(result == Result::Failed, !error.isEmpty()) << error.toStdString();
        return result;
    }

    QTemporaryDir m_dir;
};

TEST_F(InstallationLockTest, SecondComerIsToldTheHolderUntilItLetsGo)
{
    auto first = std::make_unique<InstallationLock>();
    // The run-time folder is made when missing.
    ASSERT_EQ(acquire(*first), Result::Held);
    EXPECT_TRUE(first->isHeld());
    EXPECT_EQ(first->path(), lockFile());
    QFile file(lockFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray::number(qint64(::getpid())) + '\n');

    InstallationLock second;
    EXPECT_EQ(acquire(second), Result::HeldElsewhere);
    EXPECT_FALSE(second.isHeld());
    EXPECT_EQ(second.holder(), qint64(::getpid()));

    first.reset();
    EXPECT_EQ(acquire(second), Result::Held);
    // The file stays for whoever opened it meanwhile.
    EXPECT_TRUE(QFileInfo::exists(lockFile()));
}

// A holder that is killed leaves no lock; a child the holder started (its
// nginx, its database server) keeps none once the holder is gone.
TEST_F(InstallationLockTest, LockGoesWithItsHolderAndNotToItsChildren)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        InstallationLock lock;
        QString error;
        const char answer = lock.acquire(folder(), kName, &error) == Result::Held ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    auto lock = std::make_unique<InstallationLock>();
    EXPECT_EQ(acquire(*lock), Result::HeldElsewhere);
    EXPECT_EQ(lock->holder(), qint64(holder));
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_EQ(acquire(*lock), Result::Held);

    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(child.waitForStarted(10000));
    lock.reset();
    InstallationLock next;
    EXPECT_EQ(acquire(next), Result::Held);
    child.kill();
    child.waitForFinished(10000);
}

// Nothing is locked, written or waited on where the folder or the name is
// not this user's own file.
TEST_F(InstallationLockTest, PlantedFolderOrNameIsRefused)
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    const QString privateFolder = elsewhere.filePath(QStringLiteral("private"));
    ASSERT_TRUE(QDir().mkdir(privateFolder));
    ASSERT_EQ(::chmod(QFile::encodeName(privateFolder).constData(), 0700), 0);

    const struct
    {
        const char *name;
        std::function<void()> plant;
        const char *reason;
    } rows[] = {
        {"link to a file elsewhere at the name",
         [&] {
             QFile file(target);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("precious");
             file.close();
             ASSERT_TRUE(QFile::link(target, lockFile()));
         },
         "it is not a regular file"},
        {"FIFO at the name",
         [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(lockFile()).constData(), 0600), 0); },
         "it is not a regular file"},
        {"folder at the name", [&] { ASSERT_TRUE(QDir().mkdir(lockFile())); }, "it is not a regular file"},
        {"run-time folder open to others",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0777), 0); },
         "it is writable by other users"},
        {"run-time folder a link to a private one",
         [&] {
             ASSERT_TRUE(QDir(folder()).removeRecursively());
             ASSERT_TRUE(QFile::link(privateFolder, folder()));
         },
         "it is not a folder"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(folder());
        ASSERT_TRUE(QDir(folder()).removeRecursively());
        ASSERT_TRUE(QDir().mkdir(folder()));
        ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(row.plant());

        InstallationLock lock;
        QString error;
        EXPECT_EQ(lock.acquire(folder(), kName, &error), Result::Failed);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_TRUE(error.contains(QLatin1String(row.reason))) << error.toStdString();
        EXPECT_TRUE(error.contains(folder())) << error.toStdString();
    }
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("precious"));
    EXPECT_TRUE(QDir(privateFolder).isEmpty());

    InstallationLock lock;
    QString error;
    EXPECT_EQ(lock.acquire(folder(), QStringLiteral("../escape.lock"), &error), Result::Failed);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("escape.lock"))));
}

// A core's settings name a run-time folder of their own and may reach the
// installation and data folders of a running one through a link or by
// another spelling: whatever is shared is found held, and the second comer
// keeps no lock on its own folders either.
TEST_F(InstallationLockTest, EveryFolderIsCoveredWhicheverPathReachesIt)
{
    const QString run = m_dir.filePath(QStringLiteral("run"));
    const QString installation = m_dir.filePath(QStringLiteral("inst"));
    const QString data = m_dir.filePath(QStringLiteral("inst/data"));
    InstallationLock first;
    QString error;
    ASSERT_EQ(first.acquire({{run, Links::Refuse}, {installation, Links::Follow}, {data, Links::Follow}}, kName, &error),
              Result::Held)
        << error.toStdString();
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    const QString link = m_dir.filePath(QStringLiteral("data-link"));
    ASSERT_TRUE(QFile::link(data, link));

    const struct
    {
        const char *name;
        const char *installation; // relative to the test's folder
        const char *data;
        const char *shared; // the folder found held, as the row spells it
    } rows[] = {
        {"the same data folder", "i1", "inst/data", "inst/data"},
        {"the data folder through a link", "i2", "data-link", "data-link"},
        {"the data folder spelled otherwise", "i3", "i3/../inst//data/.", "i3/../inst//data/."},
        {"the same installation folder", "inst", "d4", "inst"},
        {"the installation folder as the data folder", "i5", "inst", "inst"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString ownRun = m_dir.filePath(QStringLiteral("run-") + QLatin1String(row.installation));
        const Folders folders{{ownRun, Links::Refuse},
                              {m_dir.filePath(QLatin1String(row.installation)), Links::Follow},
                              {m_dir.filePath(QLatin1String(row.data)), Links::Follow}};
        InstallationLock second;
        EXPECT_EQ(second.acquire(folders, kName, &error), Result::HeldElsewhere) << error.toStdString();
        EXPECT_FALSE(second.isHeld());
        EXPECT_EQ(second.holder(), qint64(::getpid()));
        EXPECT_EQ(second.path(), m_dir.filePath(QLatin1String(row.shared)) + QLatin1Char('/') + kName);

        // None of its own folders stays locked.
        for (const InstallationLock::LockFolder &folder : folders) {
            const QFileInfo reached(folder.path);
            if (reached.canonicalFilePath() == QFileInfo(data).canonicalFilePath()
                || reached.canonicalFilePath() == QFileInfo(installation).canonicalFilePath())
                continue;
            InstallationLock own;
            EXPECT_EQ(own.acquire({folder}, kName, &error), Result::Held) << folder.path.toStdString();
        }
    }
    for (const QString &folder : {run, installation, data}) {
        QFile file(folder + QLatin1Char('/') + kName);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), pid) << folder.toStdString();
    }
}

// A folder named twice is locked once; a missing shared folder is made
// with its parents; one others may write is refused, and then nothing
// stays locked.
TEST_F(InstallationLockTest, SharedFoldersAreMadeCheckedAndLockedOnce)
{
    const QString run = m_dir.filePath(QStringLiteral("run"));
    const QString data = m_dir.filePath(QStringLiteral("a/b/data"));
    const QString link = m_dir.filePath(QStringLiteral("data-link"));
    ASSERT_TRUE(QFile::link(data, link));
    QString error;
    {
        InstallationLock lock;
        ASSERT_EQ(lock.acquire({{run, Links::Refuse}, {data, Links::Follow}, {link, Links::Follow}}, kName, &error),
                  Result::Held)
            << error.toStdString();
        struct stat status;
        ASSERT_EQ(::stat(QFile::encodeName(m_dir.filePath(QStringLiteral("a"))).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
    }

    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0777), 0);
    InstallationLock lock;
    EXPECT_EQ(lock.acquire({{run, Links::Refuse}, {link, Links::Follow}}, kName, &error), Result::Failed);
    EXPECT_TRUE(error.contains(QLatin1String("it is writable by other users"))) << error.toStdString();
    EXPECT_TRUE(error.contains(link)) << error.toStdString();
    EXPECT_EQ(lock.path(), link + QLatin1Char('/') + kName);
    EXPECT_FALSE(lock.isHeld());
    InstallationLock next;
    EXPECT_EQ(next.acquire(run, kName, &error), Result::Held) << error.toStdString();
}

// A lock file another account could open (restored from a backup, made
// under umask 022) is neither locked nor written: that account may hold it
// open already. The reason names the file and its mode.
TEST_F(InstallationLockTest, LockFileOthersCouldOpenIsRefused)
{
    const struct
    {
        mode_t mode;
        const char *mode_text; // nullptr: taken
    } rows[] = {
        {0600, nullptr}, {0640, "0640"}, {0604, "0604"}, {0644, "0644"}, {0666, "0666"}, {0660, "0660"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << std::oct << row.mode);
        ASSERT_NO_FATAL_FAILURE(plantLockFile("4242\n", row.mode));
        InstallationLock lock;
        QString error;
        const Result result = lock.acquire(folder(), kName, &error);
        struct stat status;
        ASSERT_EQ(::stat(QFile::encodeName(lockFile()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, row.mode) << "the mode is left as it was";
        if (!row.mode_text) {
            EXPECT_EQ(result, Result::Held) << error.toStdString();
            continue;
        }
        EXPECT_EQ(result, Result::Failed);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_EQ(lock.path(), lockFile());
        EXPECT_EQ(error,
                  QStringLiteral("Can't lock %1: other accounts may open it (mode %2)").arg(lockFile(), row.mode_text));
        QFile file(lockFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("4242\n")) << "nothing is written to a refused file";
    }
}

// Forks a child that opens the lock file read-only, holds a shared flock on
// it as the account uid/gid and then runs program (nullptr: waits as it
// is). Returns the child's pid once the lock is held and the program runs,
// or -1. The child dies with the test.
pid_t holdSharedLock(const QString &path, uid_t uid, gid_t gid, const char *program)
{
    const QByteArray native = QFile::encodeName(path);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::close(ready[0]);
        // A byte tells a failure, or the lock held when no program follows.
        const auto say = [&](char byte) {
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(2);
        };
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            say('n');
            ::_exit(3);
        }
        // Without close-on-exec: the program keeps the lock.
        const int fd = ::open(native.constData(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            say('n');
            ::_exit(4);
        }
        if (program) {
            // The pipe closes with a successful exec, saying nothing.
            char *const argv[] = {const_cast<char *>(program), const_cast<char *>("600"), nullptr};
            ::execv(program, argv);
            say('n');
            ::_exit(5);
        }
        say('y');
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
    const bool holds = program ? n == 0 : n == 1 && byte == 'y';
    int status = 0;
    if (!holds || ::waitpid(child, &status, WNOHANG) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return child;
}

void endChild(pid_t child)
{
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Forks a child of this program that takes a shared flock on path, leaves
// it to a sleeper it starts and closes its own descriptor, then opens the
// file again and holds a POSIX read lock on it: the lock table names the
// child as the flock's taker, and the child holds the file with a lock on
// it, but not the flock. Returns the child (0: failed), with the sleeper.
pid_t takeFlockAndKeepAPosixLock(const QString &path, pid_t *sleeper)
{
    const QByteArray native = QFile::encodeName(path);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return 0;
    const pid_t child = ::fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pid_t said = 0;
        const int taken = ::open(native.constData(), O_RDONLY);
        if (taken >= 0 && ::flock(taken, LOCK_SH | LOCK_NB) == 0) {
            const pid_t holder = ::fork();
            if (holder == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                char *const argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("600"), nullptr};
                ::execv(argv[0], argv);
                ::_exit(5);
            }
            ::close(taken);
            const int again = ::open(native.constData(), O_RDONLY);
            struct flock range {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            if (holder > 0 && again >= 0 && ::fcntl(again, F_SETLK, &range) == 0)
                said = holder;
        }
        if (::write(ready[1], &said, sizeof said) != ssize_t(sizeof said))
            ::_exit(2);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    pid_t said = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &said, sizeof said);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    *sleeper = n == ssize_t(sizeof said) ? said : 0;
    return child;
}

// Only a flock in a process's descriptors holds the lock: the taker the
// lock table names, a run of this program, holds the file with another kind
// of lock on it, and the flock is with a process of another program. That
// process is named, and the taker is no owner to defer to.
TEST_F(InstallationLockTest, OnlyAFlockInADescriptorMakesItsProcessAHolder)
{
    ASSERT_NO_FATAL_FAILURE(plantLockFile("1\n", 0600));
    pid_t sleeper = 0;
    const pid_t taker = takeFlockAndKeepAPosixLock(lockFile(), &sleeper);
    ASSERT_GT(taker, 0);
    struct End
    {
        pid_t taker;
        pid_t sleeper;
        // The sleeper first: its pid stays its own, a zombie of the taker,
        // until the taker ends.
        ~End()
        {
            if (sleeper > 0)
                ::kill(sleeper, SIGKILL);
            endChild(taker);
        }
    } end{taker, sleeper};
    ASSERT_GT(sleeper, 0) << "harness: the locks were not taken";
    // Until the sleeper runs /bin/sleep it is still this program.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000; ++i) {
            if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(sleeper)).endsWith(QLatin1String("sleep")))
                return true;
            QThread::msleep(10);
        }
        return false;
    }()) << "harness: the sleeper never ran";

    InstallationLock lock;
    QString error;
    EXPECT_EQ(lock.acquire(folder(), kName, &error), Result::Failed);
    EXPECT_EQ(lock.holder(), 0);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Can't lock %1: it is locked by process %2, which is not a ")
                                     .arg(lockFile())
                                     .arg(sleeper)))
        << error.toStdString();
}

// A holder of this account that this process may not look into (root
// without CAP_SYS_PTRACE, the holder started with more) may be a core: the
// answer is that it could not be seen, with its pid, rather than another
// program or an owner.
TEST_F(InstallationLockTest, HolderThatCannotBeLookedIntoIsNotNamedAnotherProgram)
{
    ASSERT_NO_FATAL_FAILURE(plantLockFile("1\n", 0600));
    const pid_t sleeper = holdSharedLock(lockFile(), ::geteuid(), ::getegid(), "/bin/sleep");
    ASSERT_GT(sleeper, 0);
    QString error;
    Result result = Result::Held;
    qint64 holder = 0;
    bool blindSetUp = false;
    {
        // The holder keeps what this thread drops, so the thread may no
        // longer look into it.
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        blindSetUp = blind.dropped();
        if (blindSetUp) {
            InstallationLock lock;
            result = lock.acquire(folder(), kName, &error);
            holder = lock.holder();
        }
    }
    endChild(sleeper);
    if (!blindSetUp)
        GTEST_SKIP() << "a holder this process may not look into needs root with CAP_SYS_PTRACE to drop";
    // Neither an owner (HeldElsewhere) nor another program (Failed).
    EXPECT_EQ(result, Result::Unseen);
    EXPECT_EQ(holder, sleeper);
    EXPECT_TRUE(error.contains(QStringLiteral("it is locked by process %1 of this account, whose program and "
                                              "open files this process may not read")
                                   .arg(sleeper)))
        << error.toStdString();
    EXPECT_FALSE(error.contains("which is not a")) << error.toStdString();
}

// Only another run of this program, as this user, is reported as the
// owner. A process of another program, or of another account that opened
// the file while it was open to others and holds it after a chmod, makes
// the lock fail with its pid named, never pass for a core.
TEST_F(InstallationLockTest, LockHeldByAnythingButThisProgramIsAFailureNamingIt)
{
    ASSERT_NO_FATAL_FAILURE(plantLockFile("1\n", 0600));
    const pid_t sleeper = holdSharedLock(lockFile(), ::geteuid(), ::getegid(), "/bin/sleep");
    ASSERT_GT(sleeper, 0);
    {
        InstallationLock lock;
        QString error;
        EXPECT_EQ(lock.acquire(folder(), kName, &error), Result::Failed);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_EQ(lock.holder(), 0);
        EXPECT_TRUE(error.startsWith(QStringLiteral("Can't lock %1: it is locked by process %2, which is not a ")
                                         .arg(lockFile())
                                         .arg(sleeper)))
            << error.toStdString();
    }
    endChild(sleeper);
    {
        InstallationLock lock;
        EXPECT_EQ(acquire(lock), Result::Held);
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "another account's holder needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The folders above must let the account reach the file.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(plantLockFile("1\n", 0644));
    const pid_t other = holdSharedLock(lockFile(), nobody->pw_uid, nobody->pw_gid, nullptr);
    ASSERT_GT(other, 0);
    QString error;
    {
        InstallationLock lock;
        EXPECT_EQ(lock.acquire(folder(), kName, &error), Result::Failed);
        EXPECT_TRUE(error.endsWith(QLatin1String("other accounts may open it (mode 0644)"))) << error.toStdString();
    }
    // Made private now, but the account's descriptor and lock stay.
    ASSERT_EQ(::chmod(QFile::encodeName(lockFile()).constData(), 0600), 0);
    {
        InstallationLock lock;
        EXPECT_EQ(lock.acquire(folder(), kName, &error), Result::Failed);
        EXPECT_TRUE(error.startsWith(
            QStringLiteral("Can't lock %1: it is locked by process %2, which is not a ").arg(lockFile()).arg(other)))
            << error.toStdString();
        EXPECT_TRUE(error.endsWith(QLatin1String(" run by user 0"))) << error.toStdString();
    }
    endChild(other);
    InstallationLock lock;
    EXPECT_EQ(acquire(lock), Result::Held);
}

} // namespace
