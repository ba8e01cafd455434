// A run's hold on its workers' account is a file of root's that no other
// account may write, at a fixed name in /run: whatever else stands there (a
// link, another account's file, one others may write, a FIFO, a folder) is
// refused with its cause named, and left as it was, its link unfollowed. A
// /run that is read-only (a unit's ProtectSystem=strict) is refused naming
// the way out.

#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
#include "support/private_account_files.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::NginxAccountHold;
using vrk::platform::NginxWorkerAccount;

enum class Planted { Nothing, RootsFile, LinkToAMissingFile, LinkToRootsFile, AccountsFile, Fifo, Folder, ReadOnlyRun };

struct HoldRow
{
    const char *label;
    Planted planted;
    mode_t mode;
    // After "its hold <path> "; empty: the hold is taken.
    const char *refusal;
};

const HoldRow kHoldRows[] = {
    {"none yet: made and taken", Planted::Nothing, 0, ""},
    {"root's, closed to others: taken", Planted::RootsFile, 0600, ""},
    // Followed, either would be made or taken as the hold.
    {"a link to a missing file", Planted::LinkToAMissingFile, 0, "is a link"},
    {"a link to root's closed file", Planted::LinkToRootsFile, 0600, "is a link"},
    {"the account's own file", Planted::AccountsFile, 0600, "is another account's (uid <uid>); remove it"},
    {"its group may write", Planted::RootsFile, 0620, "other accounts may write its hold"},
    {"others may write", Planted::RootsFile, 0602, "other accounts may write its hold"},
    // Root's and closed, yet a FIFO is no file a lock on it proves.
    {"a FIFO", Planted::Fifo, 0600, "is no regular file"},
    {"a folder", Planted::Folder, 0700, "cannot be made: Is a directory"},
    {"nothing, in a read-only /run", Planted::ReadOnlyRun, 0,
     "cannot be made: Read-only file system; /run must be writable for this process, where every run takes its locks "
     "(a systemd unit with ProtectSystem=strict needs ReadWritePaths=/run)"},
};

// What a look with lstat(2) sees of a name: equal before and after when
// nothing was changed.
struct Seen
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    off_t size = 0;
    timespec changed{};
    timespec modified{};

    static Seen of(const QByteArray &path)
    {
        struct stat status;
        Seen seen;
        if (::lstat(path.constData(), &status) != 0)
            return seen;
        seen = {true, status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_size, status.st_ctim,
                status.st_mtim};
        return seen;
    }
    bool operator==(const Seen &o) const
    {
        return exists == o.exists && device == o.device && inode == o.inode && mode == o.mode && owner == o.owner
               && size == o.size && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec
               && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

std::ostream &operator<<(std::ostream &out, const Seen &seen)
{
    if (!seen.exists)
        return out << "nothing";
    return out << "inode " << seen.inode << " mode 0" << std::oct << seen.mode << std::dec << " uid " << seen.owner
               << " size " << seen.size << " ctime " << seen.changed.tv_sec << "." << seen.changed.tv_nsec;
}

// Makes a regular file at path with mode and owner, or false.
bool plantFile(const QByteArray &path, mode_t mode, uid_t owner)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, "planted\n", 8) == 8 && ::fchown(fd, owner, owner) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return done;
}

void removeAt(const QByteArray &path)
{
    if (::rmdir(path.constData()) != 0)
        ::unlink(path.constData());
}

TEST(NginxAccountHoldTest, OnlyRootsClosedRegularFileIsTakenAndNothingElseIsFollowedOrChanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "accounts and files of other accounts are root's to make";
    // A /run and account files of its own: the hold's path is fixed, and
    // nothing planted there outlives the test.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    QString why;
    ASSERT_TRUE(test::usePrivateAccountFiles(&why)) << "harness: " << why.toStdString();
    test::MadeAccount made(QStringLiteral("qvx-hold"));
    ASSERT_TRUE(made.make()) << "harness: " << made.why().toStdString();
    const NginxWorkerAccount account = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
    ASSERT_TRUE(account.isActive() && account.isValid()) << "harness: " << account.error().toStdString();
    const QString path = NginxAccountHold::pathFor(made.name);
    ASSERT_EQ(path, QStringLiteral("/run/quorvex-nginx-workers-%1.lock").arg(made.name));
    const QByteArray native = QFile::encodeName(path);
    // A link's target: outside /run, as a planter would choose it.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QByteArray target = QFile::encodeName(elsewhere.filePath(QStringLiteral("target")));

    for (const HoldRow &row : kHoldRows) {
        SCOPED_TRACE(row.label);
        struct Clean
        {
            QByteArray path;
            QByteArray target;
            bool readOnly = false;
            ~Clean()
            {
                if (readOnly)
                    ::mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "mode=0755");
                removeAt(path);
                ::unlink(target.constData());
            }
        } clean{native, target};
        switch (row.planted) {
        case Planted::Nothing:
            break;
        case Planted::RootsFile:
            ASSERT_TRUE(plantFile(native, row.mode, 0)) << std::strerror(errno);
            break;
        case Planted::AccountsFile:
            ASSERT_TRUE(plantFile(native, row.mode, account.uid())) << std::strerror(errno);
            break;
        case Planted::LinkToRootsFile:
            ASSERT_TRUE(plantFile(target, row.mode, 0)) << std::strerror(errno);
            ASSERT_EQ(::symlink(target.constData(), native.constData()), 0) << std::strerror(errno);
            break;
        case Planted::LinkToAMissingFile:
            ASSERT_EQ(::symlink(target.constData(), native.constData()), 0) << std::strerror(errno);
            break;
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(native.constData(), row.mode), 0) << std::strerror(errno);
            break;
        case Planted::Folder:
            ASSERT_EQ(::mkdir(native.constData(), row.mode), 0) << std::strerror(errno);
            break;
        case Planted::ReadOnlyRun:
            ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755"), 0)
                << std::strerror(errno);
            clean.readOnly = true;
            break;
        }
        const Seen before = Seen::of(native);
        const Seen targetBefore = Seen::of(target);

        QString error;
        NginxAccountHold hold = NginxAccountHold::take(account, &error);

        if (QLatin1String(row.refusal).isEmpty()) {
            EXPECT_TRUE(hold.isHeld()) << error.toStdString();
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            const Seen taken = Seen::of(native);
            EXPECT_TRUE(S_ISREG(taken.mode) && (taken.mode & 07777) == (row.mode ? row.mode : 0600) && taken.owner == 0)
                << taken;
            // Held: another open of the file cannot lock it.
            const int other = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(other, 0) << std::strerror(errno);
            EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
            ::close(other);
            continue;
        }
        EXPECT_FALSE(hold.isHeld());
        const QString refusal = QString::fromLatin1(row.refusal).replace(QLatin1String("<uid>"), QString::number(account.uid()));
        const QString expected = refusal.startsWith(QLatin1String("other accounts"))
                                     ? QStringLiteral("nginx's workers cannot run as the account %1: %2 %3")
                                           .arg(made.name, refusal, path)
                                     : QStringLiteral("nginx's workers cannot run as the account %1: its hold %2 %3")
                                           .arg(made.name, path, refusal);
        EXPECT_TRUE(error.startsWith(expected)) << error.toStdString() << "\nexpected: " << expected.toStdString();
        // Left as planted: not made, followed, chowned or chmodded.
        EXPECT_EQ(Seen::of(native), before);
        EXPECT_EQ(Seen::of(target), targetBefore);
        if (row.planted == Planted::LinkToAMissingFile) {
            EXPECT_FALSE(Seen::of(target).exists) << "the link was followed and its target made";
        }
    }
}

} // namespace
