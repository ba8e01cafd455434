// Folders only the effective user may change: created when missing, refused
// when planted (another owner, open permissions, a symbolic link).
#include "platform/settings/privatedirectory.h"

#include "common/log/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::checkPrivateDirectory;
using vrk::platform::FolderOwner;
using vrk::platform::makePrivateDirectory;

// Each test gets a fresh temporary folder; path() names an entry inside it, and native() gives the
// encoded bytes that the POSIX calls below take.
class PrivateDirectory : public ::testing::Test
{
protected:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    static QByteArray native(const QString &p) { return QFile::encodeName(p); }
    QTemporaryDir m_dir;
};

TEST_F(PrivateDirectory, CreatesAMissingFolderWithoutWriteForOthers)
{
    QString error;
    ASSERT_TRUE(makePrivateDirectory(path("new"), &error)) << error.toStdString();
    struct stat st;
    ASSERT_EQ(::lstat(native(path("new")).constData(), &st), 0);
    // Only the group and world write bits are tested, so a created mode of 0700 or 0755 passes
    // alike.
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A second call on the folder it just made must succeed: an existing folder that passes the
    // checks is accepted, not reported.
    EXPECT_TRUE(makePrivateDirectory(path("new"), &error));
}

TEST_F(PrivateDirectory, RefusesPlantedFolders)
{
    struct Case
    {
        const char *name;
        mode_t mode;
        const char *reason;
    };
    // Every mode grants write to group or others; the sticky case 01777 shows that the sticky bit
    // does not excuse a world-writable folder.
    const Case cases[] = {
        {"group", 0775, "it is writable by other users"},
        {"world", 0757, "it is writable by other users"},
        {"sticky", 01777, "it is writable by other users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkdir(path(c.name)));
        // chmod after mkdir sets the exact bits, whatever mode mkdir left.
        ASSERT_EQ(::chmod(native(path(c.name)).constData(), c.mode), 0);
        QString error;
        EXPECT_FALSE(makePrivateDirectory(path(c.name), &error));
        EXPECT_EQ(error, QStringLiteral("Can't use folder %1: %2").arg(path(c.name), QLatin1String(c.reason)));
    }

    QTemporaryDir target;
    // The link points at a real folder of this account, so only the link itself can be what is
    // refused.
    ASSERT_TRUE(QFile::link(target.path(), path("link")));
    QString error;
    EXPECT_FALSE(makePrivateDirectory(path("link"), &error));
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it is not a folder").arg(path("link")));

    QFile file(path("file"));
    ASSERT_TRUE(file.open(QFile::WriteOnly));
    file.close();
    // A regular file at the path is refused with the same reason as the link.
    EXPECT_FALSE(makePrivateDirectory(path("file"), &error));
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it is not a folder").arg(path("file")));
}

TEST_F(PrivateDirectory, RefusesAnotherOwner)
{
    // Handing a folder to another uid with chown needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    ASSERT_TRUE(QDir().mkdir(path("theirs")));
    // Both owner and group become 65534; the message names the owner's uid and the effective uid
    // 0.
    ASSERT_EQ(::chown(native(path("theirs")).constData(), 65534, 65534), 0);
    QString error;
    EXPECT_FALSE(makePrivateDirectory(path("theirs"), &error));
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it belongs to user 65534, not to the effective user 0")
                         .arg(path("theirs")));
}

// A service running as its own account writes its logs into a folder root
// made for it, but never into one another account owns; by path or by an
// open folder alike.
TEST_F(PrivateDirectory, RootMayOwnOnlyWhereAllowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to check as another account";
    constexpr uid_t service = 65534;
    struct Case
    {
        const char *name;
        uid_t owner;
        FolderOwner rule;
        QString error; // empty: accepted
    };
    const std::vector<Case> cases{
        {"root", 0, FolderOwner::EffectiveUser, "it belongs to user 0, not to the effective user 65534"},
        {"root-allowed", 0, FolderOwner::EffectiveUserOrRoot, ""},
        {"own", service, FolderOwner::EffectiveUserOrRoot, ""},
        {"another", 65533, FolderOwner::EffectiveUserOrRoot,
         "it belongs to user 65533, not to the effective user 65534 or root"},
    };
    // The child runs as the service account and must be able to search the owner-only temporary
    // folder to reach the case folders; 0755 opens it for that.
    ASSERT_EQ(::chmod(native(m_dir.path()).constData(), 0755), 0);
    for (const Case &c : cases) {
        ASSERT_TRUE(QDir().mkdir(path(c.name)));
        ASSERT_EQ(::chown(native(path(c.name)).constData(), c.owner, c.owner), 0);
    }

    // The child answers one line per check: "ok" or the error.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // The checks run in a forked child because dropping to another uid cannot be undone, while the
    // parent stays root to read the answers and reap the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        // Groups are cleared and the gid set before setuid, since after setuid the process may no
        // longer change them; any failure exits 3, which the exit-status check below reports.
        if (::setgroups(0, nullptr) != 0 || ::setgid(service) != 0 || ::setuid(service) != 0)
            ::_exit(3);
        QByteArray answers;
        for (const Case &c : cases) {
            QString error;
            // Each case writes two lines, by path then by open descriptor, so answer 2i is the
            // path form and 2i+1 the descriptor form of case i.
            answers += (checkPrivateDirectory(path(c.name), &error, c.rule) ? QStringLiteral("ok") : error).toUtf8() + '\n';
            const int fd = ::open(native(path(c.name)).constData(), O_RDONLY | O_DIRECTORY);
            error.clear();
            answers += (checkPrivateDirectory(fd, path(c.name), &error, c.rule) ? QStringLiteral("ok") : error).toUtf8() + '\n';
        }
        // A short or failed write exits 4, so a lost answer fails the test instead of misaligning
        // the lines.
        const bool sent = ::write(channel[1], answers.constData(), size_t(answers.size())) == answers.size();
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    QFile reader;
    ASSERT_TRUE(reader.open(channel[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    // readAll returns at end of file, which comes only when the child exits, because the parent
    // closed its own write end first.
    const QStringList answers = QString::fromUtf8(reader.readAll()).split('\n');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The trailing newline leaves one empty last element: four cases give 8 answers plus 1, so 9.
    ASSERT_EQ(answers.size(), int(2 * cases.size() + 1));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString expected = cases[i].error.isEmpty()
            ? QStringLiteral("ok")
            : QStringLiteral("Can't use folder %1: %2").arg(path(cases[i].name), cases[i].error);
        EXPECT_EQ(answers.at(int(2 * i)), expected);
        EXPECT_EQ(answers.at(int(2 * i + 1)), expected);
    }
}

TEST_F(PrivateDirectory, CheckDoesNotCreate)
{
    QString error;
    // Checking an absent folder fails instead of creating it; only the prefix is compared, since
    // the reason text is not fixed here.
    EXPECT_FALSE(checkPrivateDirectory(path("absent"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Can't use folder %1: ").arg(path("absent"))));
    EXPECT_FALSE(QFileInfo::exists(path("absent")));
}

TEST_F(PrivateDirectory, MissingParentIsReported)
{
    QString error;
    // Parents are not created: a missing parent ends in the creation error, not in a check error.
    EXPECT_FALSE(makePrivateDirectory(path("no/such"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Can't create folder %1: ").arg(path("no/such"))));
}

TEST(RuntimeBase, IsRunForServices)
{
    EXPECT_EQ(vrk::platform::systemRuntimeDirectory(), QStringLiteral("/run"));
    // runsAsRoot must agree with the effective uid, whichever account runs the tests.
    EXPECT_EQ(vrk::platform::runsAsRoot(), ::geteuid() == 0);
}

} // namespace
