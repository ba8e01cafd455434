// Log files opened as root in folders another account might reach: planted
// links, FIFOs and folders are refused, and nothing outside the folder is
// created or changed.
#include "platform/log/logfile.h"

#include "common/log/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::LogFileCreation;
using vrk::platform::openLogFile;

// Yields an empty array when the file cannot be opened, so a missing file and an empty file
// compare the same.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps the log folder and a second folder apart; the victim in the second stands for a file a
// planted link might point at.
class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_outside.isValid());
        m_victim = m_outside.filePath("secret");
        QFile f(m_victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("root only\n");
        f.close();
        // The mode is set explicitly so that expectVictimUntouched can check it was not changed.
        ASSERT_EQ(::chmod(QFile::encodeName(m_victim).constData(), 0600), 0);
    }

    void expectVictimUntouched() const
    {
        EXPECT_EQ(readAll(m_victim), QByteArray("root only\n"));
        struct stat st;
        // lstat looks at the victim itself; the mask 07777 keeps the permission, setuid, setgid
        // and sticky bits and drops the file type.
        ASSERT_EQ(::lstat(QFile::encodeName(m_victim).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_outside;
    QString m_victim;
};

TEST_F(LogFileTest, AppendsToAnExistingFileAndCreatesAMissingOne)
{
    const QString path = m_dir.filePath("core.log");
    // The first pass creates the file and the second opens it again; "one\ntwo\n" at the end shows
    // it appends rather than truncates.
    for (const char *line : {"one\n", "two\n"}) {
        QString error;
        const int fd = openLogFile(path, LogFileCreation::OpenOrCreate, &error);
        ASSERT_GE(fd, 0) << error.toStdString();
        EXPECT_EQ(::write(fd, line, 4), 4);
        // Each descriptor must have close-on-exec set.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
    }
    EXPECT_EQ(readAll(path), QByteArray("one\ntwo\n"));

    QString error;
    // CreateNew on an existing path returns -1 with the strerror text for EEXIST and leaves the
    // content unchanged.
    EXPECT_EQ(openLogFile(path, LogFileCreation::CreateNew, &error), -1);
    EXPECT_EQ(error, QStringLiteral("File exists"));
    EXPECT_EQ(readAll(path), QByteArray("one\ntwo\n"));
}

TEST_F(LogFileTest, RefusesWhatWasPlantedAtThePath)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &path)> plant;
        QString openError;   // both modes refuse, with these reasons
        QString createError;
    };
    const std::vector<Case> cases{
        {"link to a root file",
         [&](const QString &p) { ASSERT_TRUE(QFile::link(m_victim, p)); }, "it is a symbolic link", "File exists"},
        {"dangling link",
         [&](const QString &p) { ASSERT_TRUE(QFile::link(m_outside.filePath("made-by-root"), p)); },
         "it is a symbolic link", "File exists"},
        {"fifo", [](const QString &p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
         "it is not a regular file", "File exists"},
        {"folder", [](const QString &p) { ASSERT_TRUE(QDir().mkdir(p)); }, "Is a directory", "File exists"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name with spaces made dashes, for example "dangling link" becomes
        // "dangling-link".
        const QString path = m_dir.filePath(QString::fromLatin1(c.name).replace(' ', '-'));
        c.plant(path);
        // Every plant is tried in both modes. OpenOrCreate names what stands there, while
        // CreateNew reports "File exists" for each of them, the dangling link included, because
        // the name is taken.
        for (const auto &[creation, expected] : {std::pair{LogFileCreation::OpenOrCreate, c.openError},
                                                 std::pair{LogFileCreation::CreateNew, c.createError}}) {
            QString error;
            EXPECT_EQ(openLogFile(path, creation, &error), -1);
            EXPECT_EQ(error, expected);
        }
    }
    expectVictimUntouched();
    // Had the dangling link been followed, opening would have made this file.
    EXPECT_FALSE(QFileInfo::exists(m_outside.filePath("made-by-root")));
}

TEST_F(LogFileTest, RefusesAFolderOthersCanChange)
{
    struct Case
    {
        const char *name;
        mode_t mode;
        uid_t owner; // 0: leave it to the effective user
        QString reason;
    };
    // 0775, 0757 and 01777 each give write to group or others, and the sticky bit does not exempt
    // a folder. The last case needs a foreign owner, uid 65534.
    const std::vector<Case> cases{
        {"group-writable", 0775, 0, "it is writable by other users"},
        {"world-writable", 0757, 0, "it is writable by other users"},
        {"sticky-like-tmp", 01777, 0, "it is writable by other users"},
        {"another-owner", 0755, 65534,
         QStringLiteral("it belongs to user 65534, not to the effective user %1 or root").arg(::geteuid())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only chown needs root, so only that case is skipped without it; the mode cases run as
        // any user.
        if (c.owner != 0 && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << '\n';
            continue;
        }
        const QString folder = m_dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkdir(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.owner, c.owner), 0);
        }
        QString error;
        EXPECT_EQ(openLogFile(folder + "/core.log", LogFileCreation::OpenOrCreate, &error), -1);
        EXPECT_EQ(error, QStringLiteral("Can't use folder %1: %2").arg(folder, c.reason));
        // A refused folder gets no log file.
        EXPECT_FALSE(QFileInfo::exists(folder + "/core.log"));
    }

    // A link in the folder's place is refused although its target is fine.
    const QString link = m_dir.filePath("linked");
    // The target is a folder the test could use, yet the link in its place is refused as "not a
    // folder", so the folder is checked without following the link.
    ASSERT_TRUE(QFile::link(m_outside.path(), link));
    QString error;
    EXPECT_EQ(openLogFile(link + "/core.log", LogFileCreation::OpenOrCreate, &error), -1);
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it is not a folder").arg(link));
    EXPECT_FALSE(QFileInfo::exists(m_outside.filePath("core.log")));

    // The error names the missing parent folder with the strerror text for ENOENT.
    EXPECT_EQ(openLogFile(m_dir.filePath("missing/core.log"), LogFileCreation::OpenOrCreate, &error), -1);
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: No such file or directory").arg(m_dir.filePath("missing")));
}

} // namespace
