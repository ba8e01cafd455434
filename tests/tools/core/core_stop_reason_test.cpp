// quorvex-core stopping before it serves says why on standard error, in one
// line starting "ERROR: " that names what to look at (the key, the settings
// file or where none was found, the folder), whether or not its settings
// give it a log; the log, when there is one, ends with a stop line that says
// the same. No server is needed: each case stops before nginx or a cluster
// would start.

#include "installation.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using coreprogram::Installation;

TEST(CoreStopReasonTest, ReasonOfAStopBeforeServingIsOnStandardErrorWithOrWithoutALog)
{
    const QStringList logKeys{QStringLiteral("logger/logfile"), QStringLiteral("logger/loglevel")};
    const struct
    {
        const char *name;
        QVariantMap settings;
        const char *missingModule; // removed from extensions/, or nullptr
        const char *reason;
    } rows[] = {
        {"portNotANumber", {{"global/restport", "abc"}}, nullptr, "Invalid port value: abc"},
        {"portOutOfRange", {{"global/restport", 70000}}, nullptr, "Invalid port value: 70000"},
        {"hostNameAsAddress", {{"global/restaddress", "localhost"}}, nullptr, "Invalid address: localhost"},
        {"missingDatabaseModule", {}, "libdbpg.so", "Failed to load extension 'dbpg'"},
        {"missingAuthModule", {}, "libauth.so", "Failed to load extension 'auth'"},
    };
    for (const auto &row : rows) {
        for (const bool logged : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (logged ? " with a log" : " without a log"));
            Installation install;
            ASSERT_NO_FATAL_FAILURE(install.setSettings(row.settings));
            if (!logged) {
                ASSERT_NO_FATAL_FAILURE(install.removeSettings(logKeys));
            }
            if (row.missingModule) {
                ASSERT_TRUE(QFile::remove(install.file(QStringLiteral("extensions/") + row.missingModule)));
            }

            const Installation::Outcome run = install.runAnother();
            EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
            EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: Cannot build the core: "))) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(QLatin1String(row.reason))) << run.err.toStdString();
            EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();

            const QString log = install.runLog();
            if (logged) {
                EXPECT_TRUE(log.contains(QLatin1String(row.reason))) << log.toStdString();
                // The log ends with the reason, as standard error gives it.
                EXPECT_TRUE(coreprogram::isStopLine(install.lastLogLine(), "ERROR",
                                                    QStringLiteral("Cannot build the core: ")))
                    << log.toStdString();
                EXPECT_TRUE(install.lastLogLine().contains(QLatin1String(row.reason))) << log.toStdString();
            } else {
                EXPECT_FALSE(QFileInfo::exists(install.logPath()));
            }
            EXPECT_FALSE(install.nginxRunning());
            EXPECT_FALSE(QFileInfo::exists(install.clusterFolder()));
        }
    }
}

// The settings and the folders are checked before the log is opened: the
// one line on standard error is all there is, so it names the key and the
// settings file, or the folder. In the expected lines %S stands for the
// settings file, %I for the installation folder and "..." for any text.
TEST(CoreStopReasonTest, RefusedSettingsAndFoldersAreNamedInOneErrorLine)
{
    const struct
    {
        const char *name;
        std::function<void(Installation &)> spoil;
        const char *expected;
        bool asRootOnly;
    } rows[] = {
        {"required key missing",
         [](Installation &i) { i.removeSettings({QStringLiteral("global/restaddress")}); },
         "ERROR: Required key missing from config: global/restaddress (in %S)", false},
        {"unknown key", [](Installation &i) { i.setSettings({{QStringLiteral("global/foo"), 1}}); },
         "ERROR: Unknown keys in config: global/foo (in %S)", false},
        {"group set in part", [](Installation &i) { i.removeSettings({QStringLiteral("logger/loglevel")}); },
         "ERROR: All or none of 'logger/logfile, logger/loglevel' must be set! (in %S)", false},
        {"value out of its range",
         [](Installation &i) { i.setSettings({{QStringLiteral("internal/body_transfer_method"), 5}}); },
         "ERROR: internal/body_transfer_method must be between 0 and 1 (in %S)", false},
        {"log file's level",
         [](Installation &i) { i.setSettings({{QStringLiteral("logger/loglevel"), QStringLiteral("loud")}}); },
         "ERROR: Trying to use invalid log level 'loud' (logger/loglevel in %S)", false},
        // Several keys take a level: the key says which one is wrong.
        {"console's level",
         [](Installation &i) { i.setSettings({{QStringLiteral("internal/console_level"), QStringLiteral("Info")}}); },
         "ERROR: Trying to use invalid log level 'Info' (internal/console_level in %S)", false},
        {"log file that cannot be opened",
         [](Installation &i) {
             QFile blocker(i.file(QStringLiteral("blocker")));
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
             i.setSettings({{QStringLiteral("logger/logfile"), i.file(QStringLiteral("blocker/core.log"))}});
         },
         "ERROR: Can't open log file for writing: %I/blocker/core.log, error: ... (logger/logfile in %S)", false},
        {"run-time folder others may write",
         [](Installation &i) {
             ASSERT_EQ(::chmod(QFile::encodeName(i.file(QStringLiteral("run"))).constData(), 0777), 0);
         },
         "ERROR: Cannot lock the installation: Can't use folder %I/run: it is writable by other users", false},
        {"run-time folder that is a file",
         [](Installation &i) {
             ASSERT_TRUE(QDir(i.file(QStringLiteral("run"))).removeRecursively());
             QFile file(i.file(QStringLiteral("run")));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         "ERROR: Cannot lock the installation: Can't use folder %I/run: it is not a folder", false},
        {"run-time folder of another account",
         [](Installation &i) {
             ASSERT_EQ(::chown(QFile::encodeName(i.file(QStringLiteral("run"))).constData(), 65534, 65534), 0);
         },
         "ERROR: Cannot lock the installation: Can't use folder %I/run: it belongs to user 65534, not to the effective"
         " user 0",
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asRootOnly && ::geteuid() != 0)
            continue;
        Installation install;
        ASSERT_NO_FATAL_FAILURE(row.spoil(install));

        const Installation::Outcome run = install.runAnother();
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        const auto escaped = [](const QString &text) { return QRegularExpression::escape(text); };
        QString pattern = escaped(QLatin1String(row.expected) + QLatin1Char('\n'));
        pattern.replace(escaped(QStringLiteral("%S")), escaped(install.settingsFile()))
            .replace(escaped(QStringLiteral("%I")), escaped(install.path()))
            .replace(escaped(QStringLiteral("...")), QStringLiteral("[^\\n]*"));
        EXPECT_TRUE(QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$')).match(run.err).hasMatch())
            << run.err.toStdString();
        // Nothing logged: the log file is not opened, or opened in vain.
        EXPECT_EQ(QFileInfo(install.logPath()).size(), 0);
        EXPECT_FALSE(install.nginxRunning());
        EXPECT_FALSE(QFileInfo::exists(install.clusterFolder()));
    }
}

// Run from a folder without a settings file, the core reads the machine's
// settings; the error names the file it read, or both places it looked in.
TEST(CoreStopReasonTest, SettingsFromElsewhereNameTheFileReadOrThePlacesLookedIn)
{
    Installation install;
    for (const bool systemFile : {false, true}) {
        SCOPED_TRACE(systemFile ? "machine's settings file" : "no settings file");
        QTemporaryDir elsewhere;
        QTemporaryDir xdg;
        ASSERT_TRUE(elsewhere.isValid() && xdg.isValid());
        const QString machineFile = xdg.filePath(QStringLiteral("Korvan/Velmora.conf"));
        QString expected;
        if (systemFile) {
            ASSERT_TRUE(QDir().mkpath(xdg.filePath(QStringLiteral("Korvan"))));
            ASSERT_TRUE(QFile::copy(install.settingsFile(), machineFile));
            QSettings settings(machineFile, QSettings::IniFormat);
            settings.setValue(QStringLiteral("global/foo"), 1);
            settings.sync();
            ASSERT_EQ(settings.status(), QSettings::NoError);
            expected = QStringLiteral("ERROR: Unknown keys in config: global/foo (in %1)\n").arg(machineFile);
        } else {
            expected = QStringLiteral("ERROR: Required key missing from config: global/restaddress (no settings file:"
                                      " neither %1 nor %2 exists)\n")
                           .arg(QDir(elsewhere.path()).filePath(QFileInfo(install.settingsFile()).fileName()),
                                machineFile);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), xdg.path());

        const Installation::Outcome run = install.runIn(elsewhere.path(), environment);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(run.err, expected);
        EXPECT_FALSE(QFileInfo::exists(install.logPath()));
    }
}

} // namespace
