// Which server folders count as left behind: only those whose record names
// a process that is gone, in a folder no other account may change.
#include "support/process_probe.h"
#include "support/server_folder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray ownPid()
{
    return QByteArray::number(QCoreApplication::applicationPid());
}

QByteArray ownStart()
{
    return QByteArray::number(test::processStartTime(QCoreApplication::applicationPid()));
}

QByteArray ownBoot()
{
    // The third field of this process's own record, so a row differs from the real owner only in
    // the field it changes.
    return test::ServerFolder::ownRecord().split(' ').value(2);
}

// A pid that no process holds now: a child that has ended and was reaped.
QByteArray goneChildPid()
{
    // waitForFinished reaps the child, so the returned pid no longer names it.
    QProcess child;
    child.start(QStringLiteral("/bin/true"), QStringList());
    child.waitForStarted(30000);
    const qint64 pid = child.processId();
    child.waitForFinished(30000);
    return QByteArray::number(pid);
}

QByteArray goneRecord()
{
    // The pid of the ended child with this process's start time and boot: only the pid makes
    // ownerRuns() fail.
    return goneChildPid() + ' ' + ownStart() + ' ' + ownBoot();
}

struct Row
{
    const char *name;
    std::function<QByteArray()> record;   // null: no record file
    // Applied to the folder with chmod before the record is written.
    mode_t mode;
    bool link;   // the folder's name is a link to it
    // Whether abandoned() must list the folder.
    bool abandoned;
};

// Lets gtest print a row by its name in failure messages; the test names themselves come from the
// row index.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class ServerFolderRules : public ::testing::TestWithParam<Row>
{
};

// Start time 1 differs from this process's real start, and "another-boot" differs from the boot
// id, so both rows count as gone. The 0777 folder and the link are refused before their record is
// read. Free text splits into more than three fields and is not a record.
INSTANTIATE_TEST_SUITE_P(
    Records, ServerFolderRules,
    ::testing::Values(
        Row{"this process", [] { return test::ServerFolder::ownRecord(); }, 0700, false, false},
        Row{"pid of a process started at another time", [] { return ownPid() + " 1 " + ownBoot(); }, 0700, false,
            true},
        Row{"pid no process holds", goneRecord, 0700, false, true},
        Row{"pid and start of an earlier boot", [] { return ownPid() + ' ' + ownStart() + " another-boot"; }, 0700,
            false, true},
        Row{"gone owner, folder others may change", goneRecord, 0777, false, false},
        Row{"gone owner, reached through a link", goneRecord, 0700, true, false},
        Row{"no record", nullptr, 0700, false, false},
        Row{"not a record", [] { return QByteArray("server of someone else"); }, 0700, false, false}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::to_string(info.index); });

TEST_P(ServerFolderRules, FindOnlyFoldersWhoseOwnerIsGone)
{
    const Row &row = GetParam();
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    // The name matches the pattern vrk-rule-* that abandoned() looks for with the kind "rule".
    const QString folder = base.filePath(QStringLiteral("vrk-rule-abc123"));
    if (row.link) {
        const QString target = base.filePath(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkdir(target));
        ASSERT_TRUE(QFile::link(target, folder));
    } else {
        ASSERT_TRUE(QDir().mkdir(folder));
    }
    // On a link chmod changes the target, so the link row keeps a private target and is excluded
    // only for being a link.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), row.mode), 0);
    if (row.record) {
        QFile record(test::ServerFolder::recordFile(folder));
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write(row.record() + '\n');
    }
    // A folder of another kind is never looked at.
    const QStringList other = test::ServerFolder::abandoned(QStringLiteral("other"), ::geteuid(), base.path());
    EXPECT_TRUE(other.isEmpty());

    const QStringList found = test::ServerFolder::abandoned(QStringLiteral("rule"), ::geteuid(), base.path());
    EXPECT_EQ(found.contains(folder), row.abandoned) << row.name;
}

TEST(ServerFolder, CreatesAPrivateFolderWithItsOwnersRecord)
{
    test::ServerFolder folder;
    QString error;
    ASSERT_TRUE(folder.create(QStringLiteral("rule"), &error)) << error.toStdString();
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(folder.path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QFile record(test::ServerFolder::recordFile(folder.path()));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_EQ(record.readAll().trimmed(), test::ServerFolder::ownRecord());
    // The default base is the system temporary folder, where create() made the folder; its live
    // owner keeps it off the list.
    EXPECT_FALSE(test::ServerFolder::abandoned(QStringLiteral("rule"), ::geteuid()).contains(folder.path()));

    const QString path = folder.path();
    // remove() drops the QTemporaryDir, which deletes the folder and its record.
    folder.remove();
    EXPECT_FALSE(QFileInfo::exists(path));
}

} // namespace
