// Where the settings come from: an INI file named like the key in the
// working directory, else the system-scope settings that XDG_CONFIG_DIRS
// locates.
#include "platform/settings/settingssource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using vrk::platform::openSettings;
using vrk::platform::settingsPath;

// A private working directory and configuration search path per test.
class SettingsSource : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cwd.isValid());
        ASSERT_TRUE(m_xdg.isValid());
        m_oldCwd = QDir::currentPath();
        m_oldXdg = qgetenv("XDG_CONFIG_DIRS");
        ASSERT_TRUE(QDir::setCurrent(m_cwd.path()));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_xdg.path()) + ":/nonexistent");
    }
    void TearDown() override
    {
        QDir::setCurrent(m_oldCwd);
        if (m_oldXdg.isNull())
            qunsetenv("XDG_CONFIG_DIRS");
        else
            qputenv("XDG_CONFIG_DIRS", m_oldXdg);
    }
    static void writeFile(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QFile::WriteOnly));
        file.write(text);
    }
    QString systemFile() const { return m_xdg.filePath(QStringLiteral("Korvan/Velmora.conf")); }

    QTemporaryDir m_cwd;
    QTemporaryDir m_xdg;
    QString m_oldCwd;
    QByteArray m_oldXdg;
};

TEST_F(SettingsSource, FixedKeyPath)
{
    EXPECT_EQ(settingsPath(), QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"));
}

TEST_F(SettingsSource, SystemScopeFollowsXdgConfigDirs)
{
    writeFile(systemFile(), "[global]\nrestport=8008\n");
    auto settings = openSettings(settingsPath());
    EXPECT_EQ(settings->fileName(), systemFile());
    EXPECT_EQ(settings->status(), QSettings::NoError);
    EXPECT_EQ(settings->value(QStringLiteral("global/restport")).toInt(), 8008);

    // Reopened on its file name and format, as the loaders do.
    QSettings again(settings->fileName(), settings->format());
    EXPECT_EQ(again.value(QStringLiteral("global/restport")).toInt(), 8008);
}

// Qt would read the organisation's file beneath the application's; a copy
// reopened by file name, as the loaders take theirs, would not. Neither
// does the source, so both see the same keys.
TEST_F(SettingsSource, OrganisationFileBeneathIsNotRead)
{
    writeFile(systemFile(), "[global]\nrestport=8008\n");
    writeFile(m_xdg.filePath(QStringLiteral("Korvan.conf")), "[global]\nrestaddress=127.0.0.1\nrestport=1\n");
    auto settings = openSettings(settingsPath());
    EXPECT_EQ(settings->allKeys(), QStringList{QStringLiteral("global/restport")});
    EXPECT_FALSE(settings->contains(QStringLiteral("global/restaddress")));
    EXPECT_EQ(settings->value(QStringLiteral("global/restport")).toInt(), 8008);

    QSettings again(settings->fileName(), settings->format());
    EXPECT_EQ(again.allKeys(), settings->allKeys());
}

TEST_F(SettingsSource, MissingSystemFileReadsEmpty)
{
    auto settings = openSettings(settingsPath());
    EXPECT_EQ(settings->status(), QSettings::NoError);
    EXPECT_TRUE(settings->allKeys().isEmpty());
}

TEST_F(SettingsSource, FileNamedLikeTheKeyWins)
{
    writeFile(systemFile(), "[global]\nrestport=8008\n");
    writeFile(m_cwd.filePath(settingsPath()), "[global]\nrestport=9009\n");
    auto settings = openSettings(settingsPath());
    EXPECT_EQ(settings->format(), QSettings::IniFormat);
    EXPECT_EQ(QFileInfo(settings->fileName()).fileName(), settingsPath());
    EXPECT_EQ(settings->value(QStringLiteral("global/restport")).toInt(), 9009);
}

TEST_F(SettingsSource, UnparsableFileIsReported)
{
    writeFile(m_cwd.filePath(settingsPath()), "[global\nrestport=1\n");
    EXPECT_EQ(openSettings(settingsPath())->status(), QSettings::FormatError);
}

TEST_F(SettingsSource, OtherPathsAreFilesOfTheirOwn)
{
    writeFile(m_cwd.filePath(QStringLiteral("my.conf")), "a=1\n");
    EXPECT_EQ(openSettings(QStringLiteral("my.conf"))->value(QStringLiteral("a")).toInt(), 1);
    // A key path of another shape does not reach the system scope.
    writeFile(systemFile(), "a=2\n");
    auto other = openSettings(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan"));
    EXPECT_TRUE(other->allKeys().isEmpty());
}

} // namespace
