// Folders only the effective user may change: created when missing, refused
// when planted (another owner, open permissions, a symbolic link).
#include "platform/settings/privatedirectory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::checkPrivateDirectory;
using vrk::platform::makePrivateDirectory;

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
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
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
    const Case cases[] = {
        {"group", 0775, "it is writable by other users"},
        {"world", 0757, "it is writable by other users"},
        {"sticky", 01777, "it is writable by other users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkdir(path(c.name)));
        ASSERT_EQ(::chmod(native(path(c.name)).constData(), c.mode), 0);
        QString error;
        EXPECT_FALSE(makePrivateDirectory(path(c.name), &error));
        EXPECT_EQ(error, QStringLiteral("Can't use folder %1: %2").arg(path(c.name), QLatin1String(c.reason)));
    }

    QTemporaryDir target;
    ASSERT_TRUE(QFile::link(target.path(), path("link")));
    QString error;
    EXPECT_FALSE(makePrivateDirectory(path("link"), &error));
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it is not a folder").arg(path("link")));

    QFile file(path("file"));
    ASSERT_TRUE(file.open(QFile::WriteOnly));
    file.close();
    EXPECT_FALSE(makePrivateDirectory(path("file"), &error));
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it is not a folder").arg(path("file")));
}

TEST_F(PrivateDirectory, RefusesAnotherOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    ASSERT_TRUE(QDir().mkdir(path("theirs")));
    ASSERT_EQ(::chown(native(path("theirs")).constData(), 65534, 65534), 0);
    QString error;
    EXPECT_FALSE(makePrivateDirectory(path("theirs"), &error));
    EXPECT_EQ(error, QStringLiteral("Can't use folder %1: it belongs to user 65534, not to the effective user 0")
                         .arg(path("theirs")));
}

TEST_F(PrivateDirectory, CheckDoesNotCreate)
{
    QString error;
    EXPECT_FALSE(checkPrivateDirectory(path("absent"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Can't use folder %1: ").arg(path("absent"))));
    EXPECT_FALSE(QFileInfo::exists(path("absent")));
}

TEST_F(PrivateDirectory, MissingParentIsReported)
{
    QString error;
    EXPECT_FALSE(makePrivateDirectory(path("no/such"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Can't create folder %1: ").arg(path("no/such"))));
}

TEST(RuntimeBase, IsRunForServices)
{
    EXPECT_EQ(vrk::platform::systemRuntimeDirectory(), QStringLiteral("/run"));
    EXPECT_EQ(vrk::platform::runsAsRoot(), ::geteuid() == 0);
}

} // namespace
