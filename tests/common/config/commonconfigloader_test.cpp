// The common settings: strict booleans, logger getters, data, temporary and
// run-time folders with their defaults, and the safety of shared folders.
#include "common/config/commonconfigloader.h"

#include "config_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::Error;
using test::errorOf;
using Loader = test::CommonLoader;

struct BoolCase
{
    const char *stored; // null: key absent
    const char *text;   // the stored text, as the message shows it
    bool defaultValue;
    int expected; // 0, 1, or -1 for the error
};

class BoolValue : public ::testing::TestWithParam<BoolCase>
{
};

TEST_P(BoolValue, AcceptsOnlyTrueFalseOneAndZero)
{
    const BoolCase &c = GetParam();
    // A null stored value means an empty INI source, so the key is absent and the default is
    // returned.
    test::IniSource source(c.stored ? QByteArray("[logger]\ncef=") + c.stored + "\n" : QByteArray());
    Loader loader(source.settings());
    const QString key = QStringLiteral("logger/cef");
    // Expected values 0 and 1 compare as booleans. An expected value of -1 means the read must
    // raise InvalidValue, quoting the key and the stored text.
    if (c.expected >= 0) {
        EXPECT_EQ(loader.boolValue(key, c.defaultValue), c.expected == 1);
    } else {
        EXPECT_EQ(errorOf([&] { loader.boolValue(key, c.defaultValue); }),
                  Error("InvalidValue", QStringLiteral("Invalid value for \"logger/cef\": \"%1\"")
                                            .arg(QString::fromLatin1(c.text))));
    }
}

// Matching ignores case, but text is not trimmed: a quoted " 1" or "true " is refused. A quoted
// empty value is refused even with default true, so being present but empty does not count as
// absent.
INSTANTIATE_TEST_SUITE_P(Table, BoolValue,
                         ::testing::Values(BoolCase{"true", "", false, 1}, BoolCase{"TRUE", "", false, 1},
                                           BoolCase{"False", "", true, 0}, BoolCase{"1", "", false, 1},
                                           BoolCase{"0", "", true, 0}, BoolCase{nullptr, "", true, 1},
                                           BoolCase{nullptr, "", false, 0}, BoolCase{"\" 1\"", " 1", false, -1},
                                           BoolCase{"yes", "yes", false, -1}, BoolCase{"2", "2", false, -1},
                                           BoolCase{"\"\"", "", true, -1},
                                           BoolCase{"\"true \"", "true ", false, -1}));

TEST(BoolValue, ErrorShowsTheStoredText)
{
    // The quotes keep the leading space, and the error shows it verbatim inside the quotes.
    test::IniSource source("[logger]\nlocal_timezone=\" 1\"\n");
    Loader loader(source.settings());
    EXPECT_EQ(errorOf([&] { loader.isLocalTimezone(); }),
              Error("InvalidValue", "Invalid value for \"logger/local_timezone\": \" 1\""));
}

TEST(LoggerGetters, ReadTheirKeys)
{
    // console_level is read from the [internal] section. All other keys are in [logger].
    test::IniSource source("[internal]\nconsole_level=debug\n"
                           "[logger]\nlogfile=/var/log/q.log\nloglevel=info\nlog_rotation=true\n"
                           "syslog_level=warning\nwineventlog_level=error\noverride=\"100:info,200\"\n"
                           "cef=true\nlocal_timezone=false\n");
    Loader loader(source.settings());
    EXPECT_EQ(loader.consoleLevel(), QStringLiteral("debug"));
    EXPECT_EQ(loader.logFile(), QStringLiteral("/var/log/q.log"));
    EXPECT_EQ(loader.logLevel(), QStringLiteral("info"));
    EXPECT_TRUE(loader.logRotation());
    EXPECT_EQ(loader.syslogLevel(), QStringLiteral("warning"));
    EXPECT_EQ(loader.winEventLogLevel(), QStringLiteral("error"));
    // The override value is quoted, so its comma stays inside one text and the list has one entry.
    EXPECT_EQ(loader.logOverrides(), QStringList{QStringLiteral("100:info,200")});
    EXPECT_TRUE(loader.isCef());
    EXPECT_FALSE(loader.isLocalTimezone());
    EXPECT_TRUE(loader.hasConsoleLevel());
    EXPECT_TRUE(loader.hasLogFile());
    EXPECT_TRUE(loader.hasLogOverride());
    // No syslog key is stored, so hasSyslog is false even though syslog_level is set.
    EXPECT_FALSE(loader.hasSyslog());
    EXPECT_TRUE(loader.hasWinEventLogLevel());
}

TEST(LoggerGetters, DefaultsAndRequiredKeys)
{
    // The syslog key is present with an empty value.
    test::IniSource source("[logger]\nsyslog=\n");
    Loader loader(source.settings());
    EXPECT_FALSE(loader.logRotation());
    EXPECT_FALSE(loader.isCef());
    EXPECT_FALSE(loader.isLocalTimezone());
    EXPECT_FALSE(loader.hasLogFile());
    EXPECT_FALSE(loader.hasConsoleLevel());
    EXPECT_FALSE(loader.hasLogOverride());
    EXPECT_FALSE(loader.hasWinEventLogLevel());
    // Presence does not depend on the value.
    EXPECT_TRUE(loader.hasSyslog());
    // Getters without a default raise MissingKey, naming the full section/key path.
    EXPECT_EQ(errorOf([&] { loader.logFile(); }),
              Error("MissingKey", "Trying to access the following key 'logger/logfile', but it does not exist"));
    EXPECT_EQ(errorOf([&] { loader.consoleLevel(); }),
              Error("MissingKey",
                    "Trying to access the following key 'internal/console_level', but it does not exist"));
    EXPECT_EQ(errorOf([&] { loader.logOverrides(); }),
              Error("MissingKey", "Trying to access the following key 'logger/override', but it does not exist"));
}

TEST(WelcomeWizardPassword, EmptyUnlessSet)
{
    test::IniSource unset("");
    EXPECT_EQ(Loader(unset.settings()).welcomeWizardPassword(), QString());
    // Quoting keeps the semicolon and equals sign as part of the value.
    test::IniSource set("[internal]\nwelcome_wizard_password=\"s3cret;=x\"\n");
    EXPECT_EQ(Loader(set.settings()).welcomeWizardPassword(), QStringLiteral("s3cret;=x"));
}

struct SyslogCase
{
    const char *stored;
    QStringList expected;
};

class SyslogTargets : public ::testing::TestWithParam<SyslogCase>
{
};

TEST_P(SyslogTargets, SplitsOneTextAtEveryComma)
{
    test::IniSource source(QByteArray("[logger]\nsyslog=") + GetParam().stored + "\n");
    Loader loader(source.settings());
    EXPECT_EQ(loader.syslogTargets(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyslogTargets,
    ::testing::Values(SyslogCase{"local", {"local"}},
                      // Quoted: one text, split by the loader without trimming.
                      SyslogCase{"\"local,udp://127.0.0.1:514\"", {"local", "udp://127.0.0.1:514"}},
                      SyslogCase{"\"local, udp://127.0.0.1:514\"", {"local", " udp://127.0.0.1:514"}},
                      SyslogCase{"\"local,,udp://127.0.0.1:514\"", {"local", "", "udp://127.0.0.1:514"}},
                      // Unquoted: INI already made it a list.
                      SyslogCase{"local,udp://127.0.0.1:514", {"local", "udp://127.0.0.1:514"}}));

TEST(Paths, DataDirectoryDefaultsUnderTheGenericConfigLocation)
{
    test::IniSource source;
    Loader loader(source.settings());
    // The default data directory ends in a slash.
    const QString expected =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quorvex/data/");
    EXPECT_EQ(loader.defaultDataDirectory(), expected);
    EXPECT_EQ(loader.dataDirectory(), expected);
    EXPECT_EQ(loader.auditLogDatabasePath(), expected + QStringLiteral("/auditlog.sqlite"));
    EXPECT_EQ(loader.configDatabasePath(), expected + QStringLiteral("/config.db.sqlite"));
}

TEST(Paths, RelativeInstallationFolderIsMadeAbsolute)
{
    // InstallationFolder sits at the top level. A relative value is resolved against the current
    // directory, and "data/" is appended.
    test::IniSource source("InstallationFolder=inst\n");
    Loader loader(source.settings());
    EXPECT_EQ(loader.dataDirectory(), QDir::current().absoluteFilePath(QStringLiteral("inst/data")) + "/");
}

TEST(Paths, ConfiguredDataDirectoryIsTakenAsItIs)
{
    test::IniSource source("InstallationFolder=/opt/q\n[internal]\ndata_directory=/srv/qdata\n");
    Loader loader(source.settings());
    // A configured data directory is returned verbatim, with no trailing slash added, and the
    // database path is joined to it with one slash.
    EXPECT_EQ(loader.dataDirectory(), QStringLiteral("/srv/qdata"));
    EXPECT_EQ(loader.configDatabasePath(), QStringLiteral("/srv/qdata/config.db.sqlite"));
    // The default still comes from InstallationFolder, whatever data_directory says.
    EXPECT_EQ(loader.defaultDataDirectory(), QStringLiteral("/opt/q/data/"));

    // The source is rewritten and a new loader reads it. An empty data_directory yields an empty
    // string, not the default.
    source.write("[internal]\ndata_directory=\n");
    Loader empty(source.settings());
    EXPECT_EQ(empty.dataDirectory(), QString());
}

TEST(Paths, DefaultConfigPathNamesTheProduct)
{
    test::IniSource source;
    Loader loader(source.settings());
    // The default config path is a fixed Windows-style path that does not depend on any setting.
    EXPECT_EQ(loader.defaultConfigPath(), QStringLiteral("c:\\korvan\\quorvex.conf"));
}

// The temporary folder lives in a shared parent, so each test gets a
// private TMPDIR of its own.
class Folders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        // The old value is saved so TearDown can restore it. isNull tells an unset variable apart
        // from one set to empty.
        m_oldTmp = qgetenv("TMPDIR");
        // With TMPDIR pointing at this fixture's directory, the loader's temporary folder is
        // expected at productFolder().
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    }
    void TearDown() override
    {
        if (m_oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
    }
    QString productFolder() const { return QDir(m_tmp.path()).filePath(QStringLiteral("quorvex")); }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
};

TEST_F(Folders, TempDirectoryIsCreatedPrivate)
{
    test::IniSource source;
    Loader loader(source.settings());
    EXPECT_EQ(loader.tempDirectory(), productFolder());
    struct stat st;
    // lstat is used so that a symbolic link at this path would be seen as a link rather than
    // followed.
    ASSERT_EQ(::lstat(QFile::encodeName(productFolder()).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Only group and other write bits are checked. Read and search bits may be set.
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    // A second call accepts the folder it made.
    EXPECT_EQ(loader.tempDirectory(), productFolder());
}

TEST_F(Folders, PlantedTempDirectoryIsRefused)
{
    test::IniSource source;
    Loader loader(source.settings());

    // A folder planted in advance and opened to everyone must be refused rather than reused.
    ASSERT_TRUE(QDir().mkdir(productFolder()));
    ASSERT_EQ(::chmod(QFile::encodeName(productFolder()).constData(), 0777), 0);
    EXPECT_EQ(errorOf([&] { loader.tempDirectory(); }),
              Error("Config", QStringLiteral("Can't use folder %1: it is writable by other users").arg(productFolder())));

    ASSERT_TRUE(QDir().rmdir(productFolder()));
    QTemporaryDir elsewhere;
    // After the planted folder is removed, a symbolic link to a private folder takes its place.
    // The link is refused as not a folder, even though its target is safe.
    ASSERT_TRUE(QFile::link(elsewhere.path(), productFolder()));
    EXPECT_EQ(errorOf([&] { loader.tempDirectory(); }),
              Error("Config", QStringLiteral("Can't use folder %1: it is not a folder").arg(productFolder())));
    // With no run-time folder configured, the run-time folder of a normal
    // user is the temporary folder, and is refused the same way.
    if (::geteuid() != 0) {
        // Only the error kind is checked here.
        EXPECT_EQ(errorOf([&] { loader.runtimeDirectory(); }).kind, QStringLiteral("Config"));
    }
}

TEST_F(Folders, TempDirectoryOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    test::IniSource source;
    Loader loader(source.settings());
    ASSERT_TRUE(QDir().mkdir(productFolder()));
    // The folder is given to uid 65534. The message must quote both that owner and the effective
    // uid 0.
    ASSERT_EQ(::chown(QFile::encodeName(productFolder()).constData(), 65534, 65534), 0);
    EXPECT_EQ(errorOf([&] { loader.tempDirectory(); }),
              Error("Config", QStringLiteral("Can't use folder %1: it belongs to user 65534, not to the effective user 0")
                                  .arg(productFolder())));
}

TEST_F(Folders, RuntimeDirectoryDefault)
{
    test::IniSource source;
    Loader loader(source.settings());
    // Root gets the fixed /run path. Any other user gets the temporary product folder.
    if (::geteuid() == 0) {
        EXPECT_EQ(loader.runtimeDirectory(), QStringLiteral("/run/quorvex"));
    } else {
        EXPECT_EQ(loader.runtimeDirectory(), productFolder());
    }
}

TEST_F(Folders, ConfiguredRuntimeDirectory)
{
    const QString mine = QDir(m_tmp.path()).filePath(QStringLiteral("run-mine"));
    const QString open = QDir(m_tmp.path()).filePath(QStringLiteral("run-open"));
    const QString missing = QDir(m_tmp.path()).filePath(QStringLiteral("run-missing"));
    ASSERT_TRUE(QDir().mkdir(mine));
    // Mode 0755 is accepted, since only write access for group or others makes a folder unsafe.
    ASSERT_EQ(::chmod(QFile::encodeName(mine).constData(), 0755), 0);
    ASSERT_TRUE(QDir().mkdir(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);

    test::IniSource source;
    source.write("[internal]\nruntime_directory=" + QFile::encodeName(mine) + "\n");
    EXPECT_EQ(Loader(source.settings()).runtimeDirectory(), mine);

    source.write("[internal]\nruntime_directory=" + QFile::encodeName(missing) + "\n");
    // A configured folder that does not exist is returned as is, and the getter does not create
    // it.
    EXPECT_EQ(Loader(source.settings()).runtimeDirectory(), missing);
    EXPECT_FALSE(QFileInfo::exists(missing));

    source.write("[internal]\nruntime_directory=" + QFile::encodeName(open) + "\n");
    Loader loader(source.settings());
    // A world-writable configured folder is refused with the same message as a planted temporary
    // folder.
    EXPECT_EQ(errorOf([&] { loader.runtimeDirectory(); }),
              Error("Config", QStringLiteral("Can't use folder %1: it is writable by other users").arg(open)));
}

} // namespace
