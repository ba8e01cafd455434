// The installation lock: one holder at a time, named to whoever comes
// second, gone with its holder however the holder ends but never kept by
// the holder's children; a second comer that reaches any of the holder's
// folders, by whatever path, holds nothing; and no lock in a folder or at a
// name someone may have planted.
#include "platform/settings/installationlock.h"

#include "common/log/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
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

} // namespace
