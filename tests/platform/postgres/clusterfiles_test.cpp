// Folders root makes in a folder the tools' account owns are made, opened
// and changed through handles: whatever the account put at the name (a
// link, a file, a folder of its own where a fresh one belongs) is refused,
// and what a link points to keeps its mode and owner. And the cluster's
// entries move up where the file system refuses RENAME_NOREPLACE with
// EINVAL (the NFS client, CIFS, some OpenZFS versions), as a seccomp filter
// in a child refuses it here, but never over a name already there.

#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform_test_util.h"
#include "support/account_files.h"
#include "support/without_capability.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::FileHandle;
using vrk::platform::PostgresAccount;
using vrk::platform::PostgresServiceControl;
namespace ClusterFiles = vrk::platform::ClusterFiles;
using Existing = ClusterFiles::Existing;

struct Status
{
    bool there = false;
    bool link = false;
    mode_t mode = 0;
    uid_t owner = 0;
};

Status statusOf(const QString &path)
{
    Status status;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return status;
    status.there = true;
    status.link = S_ISLNK(st.st_mode);
    status.mode = st.st_mode & 07777;
    status.owner = st.st_uid;
    return status;
}

// Who a folder made for the tools should belong to here.
uid_t toolsOwner()
{
    const PostgresAccount account = PostgresAccount::forTools();
    return account.isActive() ? account.uid() : ::geteuid();
}

// A holder as the cluster's making has it: the account's own folder, open
// as root holds it.
class HeldFolder
{
public:
    HeldFolder()
    {
        test::openForAccount(m_dir.path());
        QString error;
        m_ok = PostgresServiceControl::prepareClusterFolder(path(), &error, &m_handle);
        EXPECT_TRUE(m_ok) << error.toStdString();
    }
    bool ok() const { return m_ok && m_handle.isOpen(); }
    QString path() const { return m_dir.filePath(QStringLiteral("pg_data.new")); }
    QString file(const QString &name) const { return path() + QLatin1Char('/') + name; }
    QString outside(const QString &name) const { return m_dir.filePath(name); }
    int descriptor() const { return m_handle.descriptor(); }

    // Runs step as the account that owns the holder (as this user when no
    // account is active).
    template <typename Step>
    bool asAccount(Step step) const
    {
        const PostgresAccount account = PostgresAccount::forTools();
        return test::runAs(account.isActive() ? account.uid() : ::geteuid(),
                           account.isActive() ? account.gid() : ::getegid(), step);
    }

private:
    QTemporaryDir m_dir;
    FileHandle m_handle;
    bool m_ok = false;
};

// The account may swap the new folder's name for a link between the making
// and the changes. Here the name given leads elsewhere from the start: the
// holder was renamed once open, and a folder at its old name holds a link
// to root's folder where the new one goes. Only the handles lead to the
// holder; a change made by path would land on root's folder.
TEST(ClusterFilesTest, FolderIsMadeClosedAndGivenThroughItsHandle)
{
    const struct
    {
        const char *name;
        Existing existing;
        // A folder of root's (0755, with a file) already at the name.
        bool folderThere;
        bool made;
    } rows[] = {
        {"fresh name, a making of its own", Existing::Refuse, false, true},
        {"fresh name, taken or made", Existing::Take, false, true},
        {"a folder there, taken", Existing::Take, true, true},
        {"a folder there where a fresh one belongs", Existing::Refuse, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        HeldFolder holder;
        ASSERT_TRUE(holder.ok());
        const QString name = QStringLiteral(".initdb-0123");
        const QString given = holder.file(name);
        if (row.folderThere) {
            ASSERT_EQ(::mkdir(QFile::encodeName(given).constData(), 0755), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(given).constData(), 0755), 0);
            QFile inside(given + QStringLiteral("/file"));
            ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
        }
        const QString moved = holder.outside(QStringLiteral("pg_data.moved"));
        ASSERT_EQ(::rename(QFile::encodeName(holder.path()).constData(), QFile::encodeName(moved).constData()), 0);
        ASSERT_EQ(::mkdir(QFile::encodeName(holder.path()).constData(), 0755), 0);
        const QString rootsFolder = holder.outside(QStringLiteral("etc"));
        ASSERT_EQ(::mkdir(QFile::encodeName(rootsFolder).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(rootsFolder).constData(), 0755), 0);
        {
            QFile inside(rootsFolder + QStringLiteral("/file"));
            ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QFile::link(rootsFolder, given));
        const Status rootsBefore = statusOf(rootsFolder);
        const QString folder = moved + QLatin1Char('/') + name;
        const uid_t ownerBefore = statusOf(folder).owner;

        QString error;
        const FileHandle opened = ClusterFiles::prepareFolder(holder.descriptor(), given, row.existing, &error);
        EXPECT_EQ(opened.isOpen(), row.made) << error.toStdString();
        const Status after = statusOf(folder);
        ASSERT_TRUE(after.there);
        if (row.made) {
            EXPECT_EQ(after.mode, mode_t(0700));
            EXPECT_EQ(after.owner, toolsOwner());
            if (row.folderThere)
                EXPECT_EQ(statusOf(folder + QStringLiteral("/file")).owner, toolsOwner());
        } else {
            EXPECT_TRUE(error.contains(QLatin1String("something is at that name already"))) << error.toStdString();
            EXPECT_EQ(after.mode, mode_t(0755));
            EXPECT_EQ(after.owner, ownerBefore);
        }
        EXPECT_TRUE(statusOf(given).link);
        const Status rootsAfter = statusOf(rootsFolder);
        EXPECT_EQ(rootsAfter.mode, rootsBefore.mode);
        EXPECT_EQ(rootsAfter.owner, rootsBefore.owner);
        EXPECT_EQ(statusOf(rootsFolder + QStringLiteral("/file")).owner, rootsBefore.owner);
        EXPECT_FALSE(QFileInfo::exists(rootsFolder + QLatin1Char('/') + name));
    }
}

// What the account puts at the name of a folder root is about to make in
// the account's folder is refused, whichever way the folder is asked for,
// and root changes nothing through it.
TEST(ClusterFilesTest, WhatTheAccountPutAtTheNameIsRefusedAndWhatALinkNamesIsUnchanged)
{
    const struct
    {
        const char *name;
        // A link to root's folder, or a file of the account's.
        bool link;
        Existing existing;
        // Asked for by path (prepareClusterFolder) rather than in the open
        // holder.
        bool byPath;
        const char *why;
    } rows[] = {
        {"a link where a fresh folder belongs", true, Existing::Refuse, false, "something is at that name already"},
        {"a link where a folder is taken", true, Existing::Take, false, "it is a symbolic link"},
        {"a link at the cluster folder's name", true, Existing::Take, true, "it is a symbolic link"},
        {"a file where a folder is taken", false, Existing::Take, false, "it is not a folder"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        HeldFolder holder;
        ASSERT_TRUE(holder.ok());
        // Root's folder, which the account may not change.
        const QString target = holder.outside(QStringLiteral("etc"));
        ASSERT_TRUE(QDir().mkpath(target));
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
        const Status targetBefore = statusOf(target);

        const QString name = holder.file(QStringLiteral("planted"));
        const QByteArray nativeName = QFile::encodeName(name);
        const QByteArray nativeTarget = QFile::encodeName(target);
        if (row.link)
            ASSERT_TRUE(holder.asAccount(
                [&] { return ::symlink(nativeTarget.constData(), nativeName.constData()) == 0; }));
        else
            ASSERT_TRUE(holder.asAccount([&] {
                const int fd = ::open(nativeName.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                return fd >= 0 && ::close(fd) == 0;
            }));
        const Status plantedBefore = statusOf(name);

        QString error;
        bool made = false;
        if (row.byPath)
            made = PostgresServiceControl::prepareClusterFolder(name, &error);
        else
            made = ClusterFiles::prepareFolder(holder.descriptor(), name, row.existing, &error).isOpen();
        EXPECT_FALSE(made);
        EXPECT_TRUE(error.contains(QLatin1String(row.why))) << error.toStdString();
        EXPECT_TRUE(error.contains(name)) << error.toStdString();

        const Status targetAfter = statusOf(target);
        EXPECT_EQ(targetAfter.mode, targetBefore.mode);
        EXPECT_EQ(targetAfter.owner, targetBefore.owner);
        const Status plantedAfter = statusOf(name);
        EXPECT_EQ(plantedAfter.link, row.link);
        EXPECT_EQ(plantedAfter.mode, plantedBefore.mode);
        EXPECT_EQ(plantedAfter.owner, plantedBefore.owner);
    }
}

// Root enters the account's folders by CAP_DAC_OVERRIDE; a root that lacks
// it (a container's or a unit's choice) hears which capability it lacks.
TEST(ClusterFilesTest, RootWithoutTheCapabilityToEnterTheAccountsFolderIsToldWhichItLacks)
{
    HeldFolder holder;
    ASSERT_TRUE(holder.ok());
    const QString folder = holder.file(QStringLiteral(".initdb-0123"));
    QString error;
    {
        test::WithoutCapability without(CAP_DAC_OVERRIDE);
        if (!without.dropped() || !PostgresAccount::forTools().isActive())
            GTEST_SKIP() << "needs root with CAP_DAC_OVERRIDE to drop";
        EXPECT_FALSE(ClusterFiles::prepareFolder(holder.descriptor(), folder, Existing::Refuse, &error).isOpen());
    }
    EXPECT_EQ(error, QStringLiteral("Cannot create the folder %1: %2 (this process runs as root without "
                                    "CAP_DAC_OVERRIDE; start it with that capability)")
                         .arg(folder, QString::fromLocal8Bit(std::strerror(EACCES))));
    EXPECT_FALSE(statusOf(folder).there);
}

// Installs, in this process, a filter under which renameat2 with
// RENAME_NOREPLACE fails with EINVAL, as on file systems that lack it.
bool refuseNoReplace()
{
#if defined(__x86_64__)
    constexpr __u32 arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr __u32 flagsLow = offsetof(struct seccomp_data, args) + 4 * sizeof(__u64);
#else
    constexpr __u32 flagsLow = offsetof(struct seccomp_data, args) + 4 * sizeof(__u64) + 4;
#endif
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsLow),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct MoveOutcome
{
    // -1 when the child could not run it.
    int moved = -1;
    QString error;
    QString note;
};

// moveEntriesUp in a forked child, under the filter when refused is set;
// the child's answer comes back through a pipe within a bound.
MoveOutcome moveUpInChild(const QString &folder, bool refused)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        if (refused && !refuseNoReplace())
            ::_exit(2);
        QString error;
        QString note;
        const bool moved = ClusterFiles::moveEntriesUp(folder, &error, &note);
        const QByteArray answer = QByteArray(moved ? "1" : "0") + '\n' + error.toUtf8() + '\n' + note.toUtf8();
        const bool written = ::write(pipe[1], answer.constData(), size_t(answer.size())) == answer.size();
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return {};
    }
    QByteArray answer;
    for (;;) {
        pollfd readable{pipe[0], POLLIN, 0};
        if (::poll(&readable, 1, 30000) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, int(n));
    }
    ::close(pipe[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    MoveOutcome outcome;
    const QList<QByteArray> lines = answer.split('\n');
    if (lines.size() != 3)
        return outcome;
    outcome.moved = lines.at(0) == "1" ? 1 : 0;
    outcome.error = QString::fromUtf8(lines.at(1));
    outcome.note = QString::fromUtf8(lines.at(2));
    return outcome;
}

TEST(ClusterFilesTest, EntriesMoveUpByPlainRenameWhereNoReplaceIsRefusedButNeverOverAName)
{
#if !defined(__x86_64__) && !defined(__aarch64__)
    GTEST_SKIP() << "the test's seccomp filter knows x86_64 and aarch64 only";
#endif
    const struct
    {
        const char *name;
        bool refused;
        // A name of the folder's entries already in the holder.
        bool nameTaken;
        bool moved;
    } rows[] = {
        {"RENAME_NOREPLACE works", false, false, true},
        {"RENAME_NOREPLACE refused: plain renames", true, false, true},
        {"RENAME_NOREPLACE works, a name taken", false, true, false},
        {"RENAME_NOREPLACE refused, a name taken", true, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString making = dir.filePath(QStringLiteral(".initdb-0123"));
        ASSERT_TRUE(QDir().mkpath(making + QStringLiteral("/base")));
        for (const char *name : {"PG_VERSION", "postgresql.conf"}) {
            QFile file(making + QLatin1Char('/') + QLatin1String(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("made by initdb\n");
        }
        if (row.nameTaken) {
            QFile other(dir.filePath(QStringLiteral("postgresql.conf")));
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            other.write("somebody else's\n");
        }

        const MoveOutcome outcome = moveUpInChild(making, row.refused);
        ASSERT_NE(outcome.moved, -1);
        EXPECT_EQ(outcome.moved == 1, row.moved) << outcome.error.toStdString();
        // The log hears of the plain renames whenever they were used.
        EXPECT_EQ(outcome.note.contains(QLatin1String("RENAME_NOREPLACE")), row.refused) << outcome.note.toStdString();
        if (row.refused)
            EXPECT_TRUE(outcome.note.contains(dir.path())) << outcome.note.toStdString();
        if (row.moved) {
            EXPECT_TRUE(QDir(making).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
            for (const char *name : {"PG_VERSION", "postgresql.conf", "base"})
                EXPECT_TRUE(QFileInfo::exists(dir.filePath(QLatin1String(name)))) << name;
        } else {
            EXPECT_TRUE(outcome.error.contains(QLatin1String("postgresql.conf"))) << outcome.error.toStdString();
            EXPECT_TRUE(outcome.error.contains(QString::fromLocal8Bit(std::strerror(EEXIST))))
                << outcome.error.toStdString();
            QFile other(dir.filePath(QStringLiteral("postgresql.conf")));
            ASSERT_TRUE(other.open(QIODevice::ReadOnly));
            EXPECT_EQ(other.readAll(), QByteArray("somebody else's\n"));
            EXPECT_TRUE(QFileInfo::exists(making + QStringLiteral("/postgresql.conf")));
        }
    }
}

} // namespace
