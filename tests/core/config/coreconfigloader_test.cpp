// The core's settings object: every getter with its default and with a
// value, the REST view, the instance-name write, and sharing between threads.
#include "core/config/coreconfigloader.h"

#include "common/config/config_test_support.h"
#include "platform/settings/settingssource.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace {

using test::Error;
using test::errorOf;
using vrk::core::CoreConfigLoader;

// One getter case. The ini text feeds the settings, and get reads one value as a QString, with
// numbers and booleans converted through text(). A leading "@" in expected is replaced with the
// program's folder when the test runs.
struct GetterCase
{
    const char *name;
    QByteArray ini;
    std::function<QString(const CoreConfigLoader &)> get;
    QString expected;
};

class Getter : public ::testing::TestWithParam<GetterCase>
{
};

TEST_P(Getter, ReadsItsKeyOrDefault)
{
    test::IniSource source(GetParam().ini);
    CoreConfigLoader loader(source.settings());
    // "@" stands for the program's folder, known only once the application runs.
    QString expected = GetParam().expected;
    if (expected.startsWith(QLatin1Char('@')))
        expected = QCoreApplication::applicationDirPath() + expected.mid(1);
    EXPECT_EQ(GetParam().get(loader), expected);
}

// The program's folder, which the loader uses as the installation folder when none is set.
QString program()
{
    return QCoreApplication::applicationDirPath();
}

// Sets the installation folder to /opt/q and the data directory to /srv/d. In the table, the
// postgres files derive from the installation folder, logs and databases derive from the data
// directory, and the "@" paths stay under the program's folder even with InstallationFolder set.
const QByteArray kData = "InstallationFolder=/opt/q\n[internal]\ndata_directory=/srv/d\n";
// These overloads turn int and bool results into text, so one QString table can cover every
// getter. For example, true becomes "true" and 4 becomes "4".
QString text(int v)
{
    return QString::number(v);
}
QString text(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}

// Further rules in the table. A relative InstallationFolder resolves against the current
// directory. An empty dlppath or quarantinepath falls back to a folder under the data directory. A
// non-numeric dbmode reads as 0. isValueEmpty is true both for an absent key and for a blank one.
// installationUpdateUrl falls back to defaultUpdateUrl when updateurl is unset.
INSTANTIATE_TEST_SUITE_P(
    Table, Getter,
    ::testing::Values(
        GetterCase{"ProductName", "", [](auto &l) { return l.productName(); }, "quorvex"},
        GetterCase{"InstallationFolderDefault", "", [](auto &l) { return l.installationFolder(); }, "@"},
        GetterCase{"InstallationFolderRelative", "InstallationFolder=inst\n",
                   [](auto &l) { return l.installationFolder(); }, QDir::current().absoluteFilePath("inst")},
        GetterCase{"PostgresInfoFile", kData, [](auto &l) { return l.postgresInfoFilePath(); },
                   "/opt/q/quorvex_postgres.dat"},
        GetterCase{"PostgresKeyFile", kData, [](auto &l) { return l.postgresKeyFilePath(); },
                   "/opt/q/quorvex_postgres.cat"},
        GetterCase{"PostgresSharedInfoFile", kData, [](auto &l) { return l.postgresSharedInfoFilePath(); },
                   "/opt/q/quorvex_postgres.dat.shared"},
        GetterCase{"PostgresDirectory", kData, [](auto &l) { return l.postgresDirectory(); },
                   "@/postgres"},
        GetterCase{"MigrateProgram", kData, [](auto &l) { return l.migrateExePath(); },
                   "@/quorvex-migrate-db"},
        GetterCase{"UpgradeProgram", kData, [](auto &l) { return l.upgradeExePath(); },
                   "@/quorvex-upgrade-db-v2"},
        GetterCase{"Logs", kData, [](auto &l) { return l.logsDirectory(); }, "/srv/d/logs"},
        GetterCase{"Updates", kData, [](auto &l) { return l.updatesDirectory(); }, "/srv/d/updates/"},
        GetterCase{"CloudDb", kData, [](auto &l) { return l.cloudDatabasePath(); }, "/srv/d/cloud.db.sqlite"},
        GetterCase{"SandboxDb", kData, [](auto &l) { return l.sandboxDatabasePath(); }, "/srv/d/sandbox.db.sqlite"},
        GetterCase{"StatinfoDb", kData, [](auto &l) { return l.statinfoDatabasePath(); },
                   "/srv/d/statinfo.db.sqlite"},
        GetterCase{"OldDb", kData, [](auto &l) { return l.oldDatabasePath(); }, "/srv/d/quorvex.db.sqlite"},
        GetterCase{"MigrationLog", kData, [](auto &l) { return l.migrationLogPath(); },
                   "/srv/d/logs/migration_log.log"},
        GetterCase{"UpgradeLog", kData, [](auto &l) { return l.upgradeLogPath(); }, "/srv/d/logs/upgrade.log"},
        // The default data folder ends in "/", so derived paths double it.
        GetterCase{"LogsUnderDefaultData", "InstallationFolder=/opt/q\n",
                   [](auto &l) { return l.logsDirectory(); }, "/opt/q/data//logs"},
        GetterCase{"OldDbUnderDefaultData", "InstallationFolder=/opt/q\n",
                   [](auto &l) { return l.oldDatabasePath(); }, "/opt/q/data/quorvex.db.sqlite"},
        GetterCase{"DlpDefault", kData, [](auto &l) { return l.dlpPath(); }, "/srv/d/dlp"},
        GetterCase{"DlpEmpty", kData + "[global]\ndlppath=\n", [](auto &l) { return l.dlpPath(); }, "/srv/d/dlp"},
        GetterCase{"DlpDbEmpty", kData + "[global]\ndlppath=\n", [](auto &l) { return l.dlpDatabasePath(); },
                   "/srv/d/dlp/dlp.db.sqlite"},
        GetterCase{"DlpSet", kData + "[global]\ndlppath=/x\n", [](auto &l) { return l.dlpDatabasePath(); },
                   "/x/dlp.db.sqlite"},
        GetterCase{"QuarantineDefault", kData, [](auto &l) { return l.quarantineDatabasePath(); },
                   "/srv/d/quarantine/quarantine.db.sqlite"},
        GetterCase{"QuarantineEmpty", kData + "[global]\nquarantinepath=\n",
                   [](auto &l) { return l.quarantinePath(); }, "/srv/d/quarantine"},
        GetterCase{"QuarantineSet", kData + "[global]\nquarantinepath=/q\n",
                   [](auto &l) { return l.quarantineDatabasePath(); }, "/q/quarantine.db.sqlite"},
        GetterCase{"SanitizeDefault", kData, [](auto &l) { return l.sanitizeDatabasePath(); },
                   "/srv/d/sanitized/sanitize.db.sqlite"},
        GetterCase{"SanitizeSet", kData + "[global]\nsanitizepath=/s\n", [](auto &l) { return l.sanitizePath(); },
                   "/s"},
        GetterCase{"DbModeDefault", "", [](auto &l) { return text(l.dbMode()); }, "1"},
        GetterCase{"DbModeShared", "[global]\ndbmode=4\n", [](auto &l) { return text(l.dbMode()); }, "4"},
        GetterCase{"DbModeText", "[global]\ndbmode=x\n", [](auto &l) { return text(l.dbMode()); }, "0"},
        GetterCase{"InstanceDefault", "", [](auto &l) { return l.instanceName(); }, ""},
        GetterCase{"DbConnectionsDefault", "", [](auto &l) { return text(l.totalDbConnections()); }, "10"},
        GetterCase{"DbConnectionsSet", "[internal]\ndb_connection=3\n",
                   [](auto &l) { return text(l.totalDbConnections()); }, "3"},
        GetterCase{"ValueEmptyAbsent", "", [](auto &l) { return text(l.isValueEmpty("global/quarantinepath")); },
                   "true"},
        GetterCase{"ValueEmptyBlank", "[global]\nquarantinepath=\n",
                   [](auto &l) { return text(l.isValueEmpty("global/quarantinepath")); }, "true"},
        GetterCase{"ValueEmptySet", "[global]\nquarantinepath=/q\n",
                   [](auto &l) { return text(l.isValueEmpty("global/quarantinepath")); }, "false"},
        GetterCase{"RestPort", "[global]\nrestport=8008\n", [](auto &l) { return text(int(l.restPort())); }, "8008"},
        GetterCase{"RestAddress", "[global]\nrestaddress=::1\n",
                   [](auto &l) { return l.restAddress().toString(); }, "::1"},
        GetterCase{"RestSocket", "", [](auto &l) { return l.restSocketName(); }, "rest.sock"},
        GetterCase{"NginxPrefixDefault", "", [](auto &l) { return l.nginxPrefix(); }, "@/nginx"},
        GetterCase{"NginxPrefixSet", "[internal]\nnginxprefix=/np\n", [](auto &l) { return l.nginxPrefix(); },
                   "/np"},
        GetterCase{"NginxLibraryDefault", "", [](auto &l) { return l.nginxLibraryPath(); }, "@/nginx"},
        GetterCase{"NginxLibrarySet", "[internal]\nnginxlibrarypath=/nl\n",
                   [](auto &l) { return l.nginxLibraryPath(); }, "/nl"},
        GetterCase{"IncludedConfigDefault", "", [](auto &l) { return l.includedRestConfig(); },
                   "%INCLUDED_CONFIG_LOCATION%"},
        GetterCase{"IncludedConfigSet", "[internal]\nincluded_rest_config=/i.conf\n",
                   [](auto &l) { return l.includedRestConfig(); }, "/i.conf"},
        GetterCase{"StaticContent", kData, [](auto &l) { return l.staticContentDirectory(); },
                   "/srv/d/static-content"},
        GetterCase{"NginxRotationDefault", "", [](auto &l) { return text(l.nginxLogRotation()); }, "false"},
        GetterCase{"NginxRotationTrue", "[logger]\nnginx_log_rotation=true\n",
                   [](auto &l) { return text(l.nginxLogRotation()); }, "true"},
        // Unlike the strict booleans, any other word is read, not refused.
        GetterCase{"NginxRotationWord", "[logger]\nnginx_log_rotation=yes\n",
                   [](auto &l) { return text(l.nginxLogRotation()); }, "true"},
        GetterCase{"UpdateUrlIsHttps", "", [](auto &l) { return l.defaultUpdateUrl().left(8); }, "https://"},
        GetterCase{"InstallationUpdateUrlDefault", "",
                   [](auto &l) { return text(l.installationUpdateUrl() == l.defaultUpdateUrl()); }, "true"},
        GetterCase{"InstallationUpdateUrlSet", "[internal]\nupdateurl=http://127.0.0.1:9/u\n",
                   [](auto &l) { return l.installationUpdateUrl(); }, "http://127.0.0.1:9/u"}),
    [](const ::testing::TestParamInfo<GetterCase> &info) { return std::string(info.param.name); });

// With no ini at all, the installation folder is the program's folder. The data directory,
// however, comes from the user's generic config location and ends in "/".
TEST(CoreConfigLoader, DefaultDataDirectoryIgnoresTheProgramFolder)
{
    test::IniSource source;
    CoreConfigLoader loader(source.settings());
    EXPECT_EQ(loader.installationFolder(), program());
    EXPECT_EQ(loader.dataDirectory(),
              QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quorvex/data/");
}

// Reaching the getters through the RestConfiguration reference exercises that view's checked
// reads. A host name such as localhost is refused as an address, and port 0 is refused.
TEST(CoreConfigLoader, RestViewErrors)
{
    test::IniSource source("[global]\nrestaddress=localhost\nrestport=0\n");
    CoreConfigLoader loader(source.settings());
    const vrk::config::RestConfiguration &rest = loader;
    EXPECT_EQ(errorOf([&] { rest.restAddress(); }), Error("InvalidValue", "Invalid address: localhost"));
    EXPECT_EQ(errorOf([&] { rest.restPort(); }), Error("InvalidValue", "Invalid port value: 0"));

    // Emptying the file only takes effect through a newly built loader. There, an absent restport
    // is a MissingKey error rather than a default.
    source.write("");
    CoreConfigLoader empty(source.settings());
    EXPECT_EQ(errorOf([&] { empty.restPort(); }),
              Error("MissingKey", "Trying to access the following key 'global/restport', but it does not exist"));
}

TEST(CoreConfigLoader, RestViewRuntimeDirectoryIsTheCommonOne)
{
    // The runtime directory comes back as written, even though the path does not exist.
    test::IniSource source("[internal]\nruntime_directory=/does/not/exist\n");
    CoreConfigLoader loader(source.settings());
    const vrk::config::RestConfiguration &rest = loader;
    EXPECT_EQ(rest.runtimeDirectory(), QStringLiteral("/does/not/exist"));
}

// The test reads the file's bytes directly rather than the loader, which proves the name reached
// disk and not just memory.
TEST(CoreConfigLoader, SetInstanceNameWritesThroughAtOnce)
{
    test::IniSource source(kData);
    CoreConfigLoader loader(source.settings());
    loader.setInstanceName(QStringLiteral("beta"));
    EXPECT_EQ(loader.instanceName(), QStringLiteral("beta"));

    QFile file(source.path());
    ASSERT_TRUE(file.open(QFile::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("instance_name=beta"));
}

// Readers on several threads while the owner writes and reloads: the one
// QSettings must never be used by two threads at once.
TEST(CoreConfigLoader, SharedBetweenThreads)
{
    // Each of four reader threads makes 300 passes reading the port, the logs folder and the
    // instance name. Meanwhile the main thread writes 100 names and calls the base
    // ConfigLoader::reload after each one. bad counts any read that returned a wrong value.
    test::IniSource source(kData + "[global]\nrestport=8008\n");
    CoreConfigLoader loader(source.settings());
    std::atomic<int> bad{0};
    std::vector<QThread *> readers;
    for (int t = 0; t < 4; ++t) {
        readers.push_back(QThread::create([&] {
            for (int i = 0; i < 300; ++i) {
                if (loader.restPort() != 8008 || loader.logsDirectory() != QLatin1String("/srv/d/logs"))
                    ++bad;
                loader.instanceName();
            }
        }));
        readers.back()->start();
    }
    for (int i = 0; i < 100; ++i) {
        loader.setInstanceName(QStringLiteral("name-%1").arg(i));
        loader.ConfigLoader::reload();
    }
    for (QThread *thread : readers) {
        // The 60-second wait turns a deadlock into a failure instead of a hung run. Each thread is
        // deleted only after it has finished.
        EXPECT_TRUE(thread->wait(60000));
        delete thread;
    }
    EXPECT_EQ(bad.load(), 0);
    // The names run from 0 to 99, so the last write, "name-99", must be the one that survives.
    EXPECT_EQ(loader.instanceName(), QStringLiteral("name-99"));
}

// The platform's settings source with XDG_CONFIG_DIRS at xdg, opened from
// a folder with no INI file of the key's name.
std::unique_ptr<QSettings> openSystemSettings(const QString &xdg)
{
    // The old XDG_CONFIG_DIRS and the current directory are both saved and restored, so later
    // tests see neither change. EXPECT rather than ASSERT is used here so the restore still runs
    // if setCurrent fails.
    const QByteArray old = qgetenv("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(xdg));
    const QString cwd = QDir::currentPath();
    EXPECT_TRUE(QDir::setCurrent(xdg));
    std::unique_ptr<QSettings> settings = vrk::platform::openSettings(vrk::platform::settingsPath());
    QDir::setCurrent(cwd);
    qputenv("XDG_CONFIG_DIRS", old);
    return settings;
}

// The way a program opens its settings: the platform source, validated,
// then loaded.
TEST(CoreConfigLoader, LoadsFromThePlatformSource)
{
    // The application's file sits in a folder named after the organisation under the XDG
    // directory. The platform source finds it there through XDG_CONFIG_DIRS.
    QTemporaryDir xdg;
    ASSERT_TRUE(QDir(xdg.path()).mkpath(QStringLiteral("Korvan")));
    QFile file(xdg.filePath(QStringLiteral("Korvan/Velmora.conf")));
    ASSERT_TRUE(file.open(QFile::WriteOnly));
    file.write("[global]\nrestaddress=127.0.0.1\nrestport=8443\ndbmode=4\n");
    file.close();

    std::unique_ptr<QSettings> settings = openSystemSettings(xdg.path());

    ASSERT_EQ(settings->status(), QSettings::NoError);
    // Error() is the no-error value, so validate must accept the file before the loader is built
    // from the same QSettings.
    EXPECT_EQ(errorOf([&] { CoreConfigLoader::validate(*settings); }), Error());
    CoreConfigLoader loader(*settings);
    EXPECT_EQ(loader.restPort(), 8443);
    EXPECT_EQ(loader.dbMode(), 4);
    loader.setInstanceName(QStringLiteral("gamma"));
    // A separate QSettings on the same file shows that setInstanceName wrote into the
    // application's file itself.
    QSettings reread(file.fileName(), QSettings::NativeFormat);
    EXPECT_EQ(reread.value(QStringLiteral("global/instance_name")).toString(), QStringLiteral("gamma"));
}

// The check and the loaded values see the same settings: the
// application's file alone, never the organisation-wide file Qt would put
// beneath it. A key found only there is missing for both.
TEST(CoreConfigLoader, CheckAndLoaderAgreeOnTheOneSettingsFile)
{
    const QByteArray kPort = "[global]\nrestport=8443\n";
    // Each row sets the application's file, the organisation's file, the expected check result,
    // and the address expected once loaded. An empty address means the loader is not built,
    // because the check is expected to fail.
    const struct
    {
        const char *name;
        QByteArray application; // Korvan/Velmora.conf
        QByteArray organisation; // Korvan.conf
        Error check;
        QString address; // as loaded; empty: not loaded
    } rows[] = {
        {"both required keys in the application's file", kPort + "restaddress=127.0.0.1\n", "", {}, "127.0.0.1"},
        {"address only in the organisation's file", kPort, "[global]\nrestaddress=127.0.0.1\n",
         {"MissingKey", "Required key missing from config: global/restaddress"}, {}},
        {"address in both files", kPort + "restaddress=127.0.0.2\n", "[global]\nrestaddress=127.0.0.1\n", {},
         "127.0.0.2"},
        {"unknown key only in the organisation's file", kPort + "restaddress=127.0.0.1\n", "[global]\nbogus=1\n", {},
         "127.0.0.1"},
        {"bad value only in the organisation's file", kPort + "restaddress=127.0.0.1\n",
         "[internal]\nbody_transfer_method=2\n", {}, "127.0.0.1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir xdg;
        ASSERT_TRUE(QDir(xdg.path()).mkpath(QStringLiteral("Korvan")));
        // Both files are written in every row, and an empty organisation file is still created. So
        // the rows differ only in content, not in whether a file exists.
        for (const auto &[name, content] : {std::pair{"Korvan/Velmora.conf", row.application},
                                            std::pair{"Korvan.conf", row.organisation}}) {
            QFile file(xdg.filePath(QLatin1String(name)));
            ASSERT_TRUE(file.open(QFile::WriteOnly));
            file.write(content);
        }

        std::unique_ptr<QSettings> settings = openSystemSettings(xdg.path());

        ASSERT_EQ(settings->status(), QSettings::NoError);
        EXPECT_EQ(errorOf([&] { CoreConfigLoader::validate(*settings); }), row.check);
        // The rows that fail the check stop here, as a program would not load settings that failed
        // validation.
        if (row.address.isEmpty())
            continue;
        CoreConfigLoader loader(*settings);
        EXPECT_EQ(loader.restAddress().toString(), row.address);
        EXPECT_EQ(loader.restPort(), 8443);
    }
}

} // namespace
