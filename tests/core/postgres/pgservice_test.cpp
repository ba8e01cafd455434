// PostgresService without a server: first-run values, the file's fate, the
// configuration text, the tools' environment, reporting, the destructor's
// stop rules and the stale process id cases.
#include "pgservice_fixture.h"

#include "common/base/exception.h"
#include "platform/postgres/postgresaccount.h"
#include "support/account_files.h"
#include "support/log_capture.h"
#include "support/process_probe.h"
#include "platform/postgres/postgresservicecontrol.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>

#include <functional>
#include <vector>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::core::PostgresService;

// Adds nothing to the shared fixture; each case below uses its helpers (configure, writeInfo,
// readInfo, infoPath, m_config, m_dir, m_closedPort) directly.
class PgServiceTest : public test::PgServiceFixture
{
};

TEST_F(PgServiceTest, FirstRunGeneratesNameAndPasswordAndRewritesTheFile)
{
    struct Case
    {
        int dbMode;
        const char *instanceSetting;
        const char *databaseName;
        const char *instanceName;
    } cases[] = {{1, "", "tessarine_core_efghij", "efghij"}, {4, "site-a", "tessarine_core", "site-a"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbMode);
        // Settings are rewritten for each case, so the second case does not inherit the first
        // one's mode or instance name.
        configure({{"global/dbmode", c.dbMode}, {"global/instance_name", c.instanceSetting}});
        // The record is written fresh for each case and lacks a name and a password, so init must
        // generate both; the "Generating" log check below depends on that.
        writeInfo(remoteRecord());
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        // With its first flag false, as in every remote case here, init starts no server: the
        // count of "Starting quorvex" messages below stays 0.
        ASSERT_TRUE(service.init(false, true, false));

        const QVariantMap written = readInfo();
        EXPECT_EQ(written.value("dbname").toString(), c.databaseName);
        EXPECT_EQ(service.databaseName(), c.databaseName);
        // The generated private password must be exactly 32 lowercase hexadecimal characters and
        // nothing else.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(written.value("private_password").toString()).hasMatch());
        EXPECT_EQ(written.value("instance_name").toString(), c.instanceName);
        EXPECT_EQ(written.value("deployment_id").toString(), "efghij");
        // With no db_connection setting configured, the record is written with 10 connections.
        EXPECT_EQ(written.value("db_connection").toInt(), 10);
        // A new installation: its database is the first set-up's to make.
        EXPECT_TRUE(service.firstSetup);
        EXPECT_TRUE(written.value("postgres_first_setup").toBool());
        EXPECT_EQ(service.privateUser(), "efghij");
        // The configured instance name is not filled in from the record. In mode 1 it stays empty
        // even though the record now holds "efghij".
        EXPECT_EQ(m_config->instanceName(), c.instanceSetting);
        EXPECT_TRUE(service.isSharedMode() == (c.dbMode == 4));

        const auto generated = findMessage(capture, "Generating database name for the first time");
        ASSERT_TRUE(generated);
        // The generated name is reported as one entry with this id, and the name itself sits in
        // the entry's param field.
        EXPECT_EQ(generated->id, 4085u);
        EXPECT_EQ(generated->field("param"), c.databaseName);
        // A remote database is not started; the upgrade check cannot connect.
        EXPECT_EQ(countMessages(capture, "Starting quorvex"), 0);
        EXPECT_TRUE(findMessage(capture, "Can't create connection"));
        EXPECT_FALSE(service.needDbUpgrade);
        EXPECT_FALSE(service.startedHere());
        // The record is removed so the next case generates its values again instead of keeping
        // this case's values.
        QFile::remove(infoPath());
    }
}

// Two installations sharing a database would share one name made up from
// the machine: without a configured name the start is refused, the record
// left as it was and the setting left empty.
TEST_F(PgServiceTest, SharedModeWithoutInstanceNameIsRefused)
{
    // The exact text that both initError and the logged refusal must carry, word for word.
    const QString expected =
        QStringLiteral("Shared database mode (global/dbmode 4) needs global/instance_name to be set");
    const struct
    {
        const char *name;
        QVariantMap settings;
    } rows[] = {
        {"absent", {{"global/dbmode", 4}}},
        {"empty", {{"global/dbmode", 4}, {"global/instance_name", ""}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        configure(row.settings);
        QVariantMap record = remoteRecord();
        // The record's own instance name must not stand in for the missing setting.
        record.insert("instance_name", "from-record");
        writeInfo(record);
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        EXPECT_FALSE(service.init(false, true, false));
        EXPECT_EQ(service.initError(), expected);
        const auto refusal = findMessage(capture, expected);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->id, 4084u);
        // The whole record map compares equal: the refusal came before any write of the file.
        EXPECT_EQ(readInfo(), record);
        EXPECT_EQ(m_config->instanceName(), QString());
        // The settings file is read back from disk, so the check also covers what was persisted,
        // not only the in-memory configuration.
        EXPECT_EQ(QSettings(settingsPath(), QSettings::IniFormat).value("global/instance_name").toString(), QString());
    }
}

TEST_F(PgServiceTest, SecondRunKeepsWhatTheFirstGenerated)
{
    writeInfo(remoteRecord());
    QVariantMap first;
    {
        // The first run has product logging off and only serves to generate and write the values
        // the second run must keep.
        PostgresService service(m_config.get(), false, false);
        ASSERT_TRUE(service.init(false, true, false));
        first = readInfo();
    }
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, false);
    ASSERT_TRUE(service.init(false, true, false));
    // Comparing the whole map shows the second run rewrote none of the generated values.
    EXPECT_EQ(readInfo(), first);
    EXPECT_EQ(service.postgresInfo().private_password, first.value("private_password").toString());
    const auto name = findMessage(capture, "Database name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->field("param"), first.value("dbname").toString());
    // No "Generating" message of any kind may appear once the record holds both a name and a
    // password.
    EXPECT_FALSE(findMessage(capture, "Generating"));
}

TEST_F(PgServiceTest, MissingPrivatePasswordIsGeneratedForAnExistingDatabase)
{
    QVariantMap record = remoteRecord();
    // The record gives a database name but no private password, so only the password is missing.
    record.insert("dbname", "given_db");
    writeInfo(record);
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, false);
    PostgresService::ConnectionWait wait;
    // A short pause between schema check tries keeps the expected failure quick.
    wait.checkSleepMs = 10;
    service.setConnectionWait(wait);
    // Nothing answers for the database: the password is written all the
    // same, before the start is refused on the unread schemas.
    EXPECT_FALSE(service.init(false, true, false));
    EXPECT_EQ(readInfo().value("dbname").toString(), "given_db");
    // The written password has the 32-character length of a generated one, while the given name is
    // kept.
    EXPECT_EQ(readInfo().value("private_password").toString().size(), 32);
    EXPECT_TRUE(findMessage(capture, "Generating private password for the first time"));
    EXPECT_TRUE(service.initError().startsWith("Could not check the database given_db"))
        << service.initError().toStdString();
}

// A record that cannot be written (a full disk here) stops the start, and
// the reason the caller shows says which file.
TEST_F(PgServiceTest, RecordThatCannotBeWrittenFailsTheStartNamingTheFile)
{
    // The test needs root, a mount namespace of its own, and recursive private propagation of "/",
    // so the tmpfs mounted below stays invisible outside this process.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0
        || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    const QByteArray folder = QFile::encodeName(installFolder());
    // A 64 KiB tmpfs covers the install folder, hiding its former content from this process until
    // the unmount at the end.
    ASSERT_EQ(::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    QVariantMap record = remoteRecord();
    record.insert("dbname", "given_db");
    record.insert("postgres_first_setup", true);
    // The record is written before the volume is filled, so it is complete on the small disk.
    writeInfo(record);
    {
        // The rest of the volume, so that no byte more fits.
        QFile filler(installFolder() + "/filler");
        // Unbuffered writes make each write report the full disk at once, instead of holding bytes
        // in a buffer.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        // Up to 64 whole 4 KiB blocks are written, stopping at the first short write. Single bytes
        // then take whatever partial space is left, up to 4096 of them.
        for (int i = 0; i < 64 && filler.write(block) == block.size(); ++i) {
        }
        for (int i = 0; i < 4096 && filler.write("x", 1) == 1; ++i) {
        }
    }
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, false);
    EXPECT_FALSE(service.init(false, true, false));
    // The error names the record's full path, as initError gives it to the caller.
    EXPECT_EQ(service.initError(), "Could not write the connection information file " + infoPath());
    // The failed write left the earlier record readable and unchanged.
    EXPECT_EQ(readInfo(), record);
    // Unmounting restores the folder's former view for the fixture's teardown.
    ASSERT_EQ(::umount(folder.constData()), 0) << std::strerror(errno);
}

TEST_F(PgServiceTest, TooFewDatabaseConnectionsThrowBeforeAnyWrite)
{
    // A total of 0 database connections is configured.
    configure({{"internal/db_connection", 0}});
    PostgresService service(m_config.get(), false, false);
    try {
        service.init(false, true, false);
        FAIL() << "no exception";
    } catch (const vrk::InvalidValueException &e) {
        EXPECT_EQ(e.message(), "Invalid total database connections value: 0");
    }
    // The record file was never created, so the check throws before anything is written.
    EXPECT_FALSE(QFileInfo::exists(infoPath()));
}

TEST_F(PgServiceTest, ShortMachineIdentifierFailsTheSetUp)
{
    writeInfo(remoteRecord());
    // The record's bytes are taken once and compared after both ids have run.
    const QByteArray before = [&] { QFile f(infoPath()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    // An empty id and a nine-character id are both refused as too short.
    for (const char *id : {"", "123456789"}) {
        SCOPED_TRACE(id);
        // The machine identifier is replaced for the rest of this test, so each service below sees
        // the id of its row.
        vrk::platform::replaceMachineIdentifier(QString::fromLatin1(id));
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        EXPECT_FALSE(service.init(false, true, false));
        const auto error = findMessage(capture, "Machine identifier is too short");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->id, 4084u);
    }
    QFile f(infoPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A byte comparison shows neither failing run touched the record.
    EXPECT_EQ(f.readAll(), before);
}

// Every file and folder under root with its content, links as their target.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> entries;
    // Subdirectories are walked without FollowSymlinks, so a link is listed but not entered.
    // Hidden and system entries are included, so nothing escapes the comparison.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray content = "<folder>";
        // Links are tested first because isFile is also true for a link to a file, and a link must
        // be recorded as its target text, not its content.
        if (info.isSymLink()) {
            content = "<link> " + QFile::encodeName(info.symLinkTarget());
        } else if (info.isFile()) {
            QFile file(path);
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        // Keys are paths relative to root, so two snapshots of the same tree compare equal.
        entries.insert(QDir(root).relativeFilePath(path), content);
    }
    return entries;
}

// A connection file that is there but cannot be deciphered fails the set-up
// with the reason, whatever the logging is set to, and nothing is touched:
// the file stays where and as it is, no other file is written, no cluster
// is made, no tool runs. Run after run, nothing piles up.
TEST_F(PgServiceTest, UndecipherableFileFailsTheSetUpAndTouchesNothing)
{
    const QString keyFile = m_config->postgresKeyFilePath();
    // The reason the first three spoiled files give: decoding them yields no usable host.
    const QString invalid = QStringLiteral("config file is invalid, host is empty");
    struct Case
    {
        const char *name;
        std::function<void()> spoil;
        QString reason;
    };
    const std::vector<Case> cases{
        {"cut short",
         [&] {
             writeInfo(localRecord(m_closedPort));
             QFile file(infoPath());
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             // The file is cut to half its size, leaving a truncated ciphertext.
             ASSERT_TRUE(file.resize(file.size() / 2));
         },
         invalid},
        {"empty",
         [&] {
             writeInfo(localRecord(m_closedPort));
             QFile file(infoPath());
             // Opening with Truncate leaves a zero-length file.
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
         },
         invalid},
        {"another key",
         [&] {
             QTemporaryDir other;
             vrk::PasswordKey key;
             // A second key file in its own temporary folder, so the record is encrypted under a
             // key the service does not use.
             key.setKeyFile(other.filePath("other.cat"));
             writeInfo(localRecord(m_closedPort));
             QFile file(infoPath());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // A well-formed record encrypted with the other key replaces the file the service
             // would read.
             file.write(key.encryptData(vrk::variantMapToJson(localRecord(m_closedPort)).toUtf8()));
         },
         invalid},
        {"key file gone",
         [&] {
             writeInfo(localRecord(m_closedPort));
             // The record stays, but the key file it was written with is gone; the reason then
             // names the key file.
             ASSERT_TRUE(QFile::remove(keyFile));
         },
         QStringLiteral("the key file %1 is missing or cut short").arg(keyFile)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the previous case left is cleared, so each spoil starts from no record and no
        // key file.
        QFile::remove(infoPath());
        QFile::remove(keyFile);
        c.spoil();
        // The snapshot is taken after spoiling and compared at the end, so any file written, moved
        // or deleted by the runs below shows up.
        const QMap<QString, QByteArray> before = snapshot(m_dir.path());
        const QString expected =
            QStringLiteral("Cannot read postgres information file %1: %2").arg(infoPath(), c.reason);

        {
            test::LogCapture capture;
            PostgresService service(m_config.get(), true, false);
            // All three flags are true, including the local start, and still no cluster may be
            // made.
            EXPECT_FALSE(service.init(true, true, true));
            EXPECT_EQ(service.initError(), expected);
            const auto error = findMessage(capture, "Cannot read postgres information file");
            ASSERT_TRUE(error);
            EXPECT_EQ(error->id, 4084u);
            EXPECT_EQ(error->field("error"),
                      QStringLiteral("Cannot read postgres information file %1").arg(infoPath()));
            EXPECT_EQ(error->field("param"), c.reason);
            // Exactly one log entry is allowed: nothing else is reported, attempted or started.
            EXPECT_EQ(capture.entries().size(), 1) << capture.joined().toStdString();
        }
        // As the normalizer runs it: no product log, no console; twice.
        for (int run = 0; run < 2; ++run) {
            test::LogCapture capture;
            testing::internal::CaptureStdout();
            {
                // Product logging and stop-on-destruction are both off, and init's console flag
                // below is false as well.
                PostgresService service(m_config.get(), false, false);
                // Even with stopAlways set, the destructor must print and log nothing here.
                service.stopAlways = true;
                EXPECT_FALSE(service.init(false, true, false));
                EXPECT_EQ(service.initError(), expected);
            }
            // Captured standard output must be empty for both runs, and nothing may reach the
            // product log.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_TRUE(capture.entries().isEmpty());
        }

        // The full tree under the test folder is identical after two silent runs and one logging
        // run.
        EXPECT_EQ(snapshot(m_dir.path()), before);
        EXPECT_FALSE(QFileInfo::exists(clusterFolder()));
        // The data folder stays empty of every entry, hidden ones included.
        EXPECT_TRUE(QDir(dataFolder())
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                        .isEmpty());
    }
}

// The record's "is_need_db_upgrade" true forces an upgrade; neither value
// spares the schema check, which here cannot reach the database and so
// finds nothing.
TEST_F(PgServiceTest, UpgradeFlagFromTheFileForcesAnUpgradeButNeverSparesTheCheck)
{
    struct Case
    {
        bool needUpgrade;
        bool v2Status;
        bool expectedV2;
    } cases[] = {{true, false, true}, {false, false, false}, {false, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.needUpgrade);
        QVariantMap record = remoteRecord();
        record.insert("dbname", "db");
        record.insert("private_password", "p");
        record.insert("is_need_db_upgrade", c.needUpgrade);
        record.insert("upgrade_v2_status", c.v2Status);
        // The first-setup mark lets init succeed even though the schema check cannot connect.
        record.insert("postgres_first_setup", true);
        writeInfo(record);
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        ASSERT_TRUE(service.init(false, true, false));
        EXPECT_EQ(service.needDbUpgrade, c.needUpgrade);
        EXPECT_EQ(service.upgradeV2Status, c.expectedV2);
        EXPECT_TRUE(service.firstSetup);
        // The upgrade status is logged as 1 or 0, following the record's flag.
        EXPECT_TRUE(findMessage(capture, QString("Upgrade database status: %1").arg(c.needUpgrade ? 1 : 0)));
        EXPECT_TRUE(findMessage(capture, "Checking for database upgrade"));
        // The schema check ran and failed to connect, whatever the flag said.
        EXPECT_TRUE(findMessage(capture, "Can't create connection"));
    }
    // Set up before, the record's word spares the check no more: a database
    // the check could not read stops the start, asked for an upgrade or not.
    for (const bool needUpgrade : {true, false}) {
        SCOPED_TRACE(needUpgrade);
        QVariantMap record = remoteRecord();
        record.insert("dbname", "db");
        record.insert("private_password", "p");
        record.insert("is_need_db_upgrade", needUpgrade);
        writeInfo(record);
        PostgresService service(m_config.get(), true, false);
        PostgresService::ConnectionWait wait;
        // A short pause between check tries keeps each failing case quick.
        wait.checkSleepMs = 10;
        service.setConnectionWait(wait);
        EXPECT_FALSE(service.init(false, true, false));
        EXPECT_TRUE(service.initError().startsWith("Could not check the database db on 127.0.0.1:"))
            << service.initError().toStdString();
        // The failed start rewrote nothing: the record is unchanged for both flag values.
        EXPECT_EQ(readInfo(), record);
    }
}

// An installer's mark of a first set-up outlives the service's own writes
// of the file (generated values, the upgrade state), so that a start cut
// short before the database and its schema are whole leaves the next start
// to finish them; only the end of the set-up drops it. A file without it
// never gets it.
TEST_F(PgServiceTest, FirstSetUpMarkStaysUntilTheSetUpIsWhole)
{
    QVariantMap record = remoteRecord();
    record.insert("postgres_first_setup", true);
    writeInfo(record);
    {
        PostgresService service(m_config.get(), true, false);
        ASSERT_TRUE(service.init(false, true, false));
        EXPECT_TRUE(service.firstSetup);
        // The name is generated and written, and the mark survives that write.
        EXPECT_EQ(readInfo().value("dbname").toString(), "tessarine_core_efghij");
        EXPECT_TRUE(readInfo().value("postgres_first_setup").toBool());
        // Both state writes go through the file, and the mark must survive each of them.
        ASSERT_TRUE(service.setUpgradeV2Status(false));
        ASSERT_TRUE(service.clearNeedDbUpgrade());
        EXPECT_TRUE(readInfo().value("postgres_first_setup").toBool());
    }
    {
        PostgresService again(m_config.get(), true, false);
        ASSERT_TRUE(again.init(false, true, false));
        EXPECT_TRUE(again.firstSetup);
        // finishFirstSetup is the only call here that drops the mark, in memory and in the file
        // alike.
        ASSERT_TRUE(again.finishFirstSetup());
        EXPECT_FALSE(again.firstSetup);
        const QVariantMap written = readInfo();
        EXPECT_FALSE(written.contains("postgres_first_setup"));
        EXPECT_EQ(written.value("dbname").toString(), "tessarine_core_efghij");
        // The v2 status written by the first service is still in the file after the mark is
        // dropped.
        EXPECT_FALSE(written.value("upgrade_v2_status").toBool());
    }
    PostgresService later(m_config.get(), true, false);
    PostgresService::ConnectionWait wait;
    wait.checkSleepMs = 10;
    later.setConnectionWait(wait);
    // Set up now: the database that nothing answers for stops the start.
    EXPECT_FALSE(later.init(false, true, false));
    EXPECT_FALSE(later.firstSetup);
    // State writes still work after a failed init, and they do not bring the mark back.
    ASSERT_TRUE(later.setUpgradeV2Status(true));
    EXPECT_FALSE(readInfo().contains("postgres_first_setup"));
}

TEST_F(PgServiceTest, ReportsGoToTheProductLogOrTheConsole)
{
    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        // An Error level report goes out with the id, message and field layout checked below.
        service.log("bad thing", "detail", PostgresService::Error);
        service.log("good thing", "more");
        const auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 2);
        EXPECT_EQ(entries[0].id, 4084u);
        EXPECT_EQ(entries[0].level, Log::LevelError);
        EXPECT_EQ(entries[0].category, "core.postgres");
        EXPECT_EQ(entries[0].message, "Postgres issue");
        // Error reports carry "error" and "param" fields; the info entry below carries "info" and
        // "param".
        EXPECT_EQ(entries[0].fields, (Log::LogFields{{"error", "bad thing"}, {"param", "detail"}}));
        EXPECT_EQ(entries[1].id, 4085u);
        EXPECT_EQ(entries[1].level, Log::LevelInfo);
        EXPECT_EQ(entries[1].message, "Postgres info");
        EXPECT_EQ(entries[1].fields, (Log::LogFields{{"info", "good thing"}, {"param", "more"}}));
    }
    {
        // Without product logging the console flag of init decides.
        writeInfo(remoteRecord());
        PostgresService service(m_config.get(), false, false);
        testing::internal::CaptureStdout();
        // This report comes before init sets the console flag, so it must not reach standard
        // output.
        service.log("silent");
        // init's third flag is true, which turns on console output for this service, which has
        // product logging off.
        ASSERT_TRUE(service.init(false, true, true));
        service.log("bad", "p", PostgresService::Error);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("silent"), std::string::npos);
        // Console lines have the form "Postgres info: <text>, <param>" and end in a newline;
        // errors use "Postgres error:".
        EXPECT_NE(out.find("Postgres info: Generating database name for the first time, tessarine_core_efghij\n"),
                  std::string::npos);
        EXPECT_NE(out.find("Postgres error: bad, p\n"), std::string::npos);
    }
}

TEST_F(PgServiceTest, DatabaseInfoIsTheRecordWithModeAndPrivateUser)
{
    configure({{"global/dbmode", 3}});
    writeInfo(remoteRecord());
    PostgresService service(m_config.get(), false, false);
    ASSERT_TRUE(service.init(false, true, false));
    const QVariantMap info = service.databaseInfo();
    // The key count pins the whole key set, so a key added or dropped shows up here.
    EXPECT_EQ(info.size(), 15);
    EXPECT_EQ(info.value("mode").toInt(), 3);
    EXPECT_EQ(info.value("private_user").toString(), "efghij");
    EXPECT_EQ(info.value("dbname").toString(), "tessarine_core_efghij");
}

// The record is one: every write goes to the file that was read, so no
// mark stays set in one file while it was cleared in the other.
TEST_F(PgServiceTest, EveryWriteGoesToTheFileThatWasRead)
{
    QVariantMap record = remoteRecord();
    record.insert("dbname", "shared_db");
    record.insert("private_password", "p");
    record.insert("is_need_db_upgrade", true);
    record.insert("postgres_first_setup", true);
    // The record is written only to the shared info file; the default path holds nothing.
    writeInfo(record, m_config->postgresSharedInfoFilePath());
    PostgresService service(m_config.get(), false, false);
    ASSERT_TRUE(service.init(false, true, false));
    EXPECT_EQ(service.databaseName(), "shared_db");
    // The service reports the shared file as the one it read, and all the writes below go there.
    EXPECT_EQ(service.infoFilePath(), m_config->postgresSharedInfoFilePath());

    ASSERT_TRUE(service.setUpgradeV2Status(false));
    ASSERT_TRUE(service.clearNeedDbUpgrade());
    ASSERT_TRUE(service.finishFirstSetup());
    const QVariantMap written = readInfo(m_config->postgresSharedInfoFilePath());
    EXPECT_FALSE(written.value("upgrade_v2_status").toBool());
    EXPECT_FALSE(written.value("is_need_db_upgrade").toBool());
    EXPECT_FALSE(written.contains("postgres_first_setup"));
    EXPECT_EQ(written.value("dbname").toString(), "shared_db");
    // No write created the default record file.
    EXPECT_FALSE(QFileInfo::exists(infoPath()));
}

TEST_F(PgServiceTest, ConfigurationHasThirteenLinesWithQuotedValues)
{
    struct Case
    {
        const char *dataFolderName;
        bool accepted;
    } cases[] = {{"data", true}, {"da'ta\\x", true}, {"da\nta", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dataFolderName);
        const QString data = m_dir.filePath(QString::fromUtf8(c.dataFolderName));
        configure({{"internal/data_directory", data}});
        writeInfo(remoteRecord());
        QVariantMap record = remoteRecord();
        PostgresService service(m_config.get(), false, false);
        ASSERT_TRUE(service.init(false, true, false));
        const QString cluster = service.dataPath();
        QDir().mkpath(cluster);
        // Any earlier file is removed, so the checks below see only what this call wrote.
        QFile::remove(cluster + "/postgresql.conf");
        ASSERT_EQ(service.writePostgresConf(), c.accepted);
        if (!c.accepted) {
            // A refused path leaves no configuration file at all, not even a partial one.
            EXPECT_FALSE(QFileInfo::exists(cluster + "/postgresql.conf"));
            continue;
        }
        QFile file(cluster + "/postgresql.conf");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Lines are separated by CRLF, 13 in all, with no line break after the last one.
        const QStringList lines = text.split("\r\n");
        ASSERT_EQ(lines.size(), 13) << text.toStdString();
        EXPECT_FALSE(text.endsWith("\n"));
        QString escaped = cluster;
        // Backslashes are doubled first, then quotes: "da'ta\x" becomes "da''ta\\x" inside single
        // quotes.
        escaped.replace("\\", "\\\\").replace("'", "''");
        EXPECT_EQ(lines[0], "max_connections = 100");
        EXPECT_EQ(lines[1], "shared_buffers = 128MB");
        EXPECT_EQ(lines[2], "dynamic_shared_memory_type = posix");
        EXPECT_EQ(lines[3], "max_wal_size = 1GB");
        EXPECT_EQ(lines[4], "min_wal_size = 80MB");
        EXPECT_EQ(lines[5], "log_directory = '" + escaped + "/log'");
        EXPECT_EQ(lines[6], "logging_collector = on");
        EXPECT_EQ(lines[7], "log_file_mode = 0640");
        EXPECT_TRUE(lines[8].startsWith("log_timezone = '")) << lines[8].toStdString();
        EXPECT_EQ(lines[9], "datestyle = 'iso, mdy'");
        EXPECT_EQ(lines[10].mid(2), lines[8].mid(6));
        EXPECT_EQ(lines[11], "include_dir = '" + escaped + "/conf.d'");
        // The port line holds m_closedPort, the port this test expects from the record.
        EXPECT_EQ(lines[12], QString("port = %1").arg(m_closedPort));
        EXPECT_TRUE(QFileInfo(cluster + "/conf.d").isDir());
    }
}

// The cluster folder belongs to the tools' account; a link it leaves where
// the configuration goes must not make this program write through it.
TEST_F(PgServiceTest, ConfigurationIsNeverWrittenThroughALink)
{
    writeInfo(remoteRecord());
    PostgresService service(m_config.get(), false, false);
    ASSERT_TRUE(service.init(false, true, false));
    const QString cluster = service.dataPath();
    QDir().mkpath(cluster);
    const QString victim = m_dir.filePath("victim.txt");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("left as it was\n");
    }
    const QString conf = cluster + "/postgresql.conf";
    // A symbolic link at the configuration's name points to the outside victim file.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(conf).constData()), 0);

    // The result is ignored; only the victim's content counts.
    service.writePostgresConf();

    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("left as it was\n"));
}

// Only a regular file with one name that already holds the text is kept;
// anything else at the name is replaced by a fresh file.
TEST_F(PgServiceTest, ConfigurationHoldingTheTextAlreadyIsKeptAndAnythingElseReplaced)
{
    writeInfo(remoteRecord());
    PostgresService service(m_config.get(), false, false);
    ASSERT_TRUE(service.init(false, true, false));
    const QString cluster = service.dataPath();
    QDir().mkpath(cluster);
    const QString conf = cluster + "/postgresql.conf";
    // The first write gives the reference text every case below must end with.
    ASSERT_TRUE(service.writePostgresConf());
    QByteArray text;
    {
        QFile file(conf);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        text = file.readAll();
    }
    const auto inode = [](const QString &path) {
        // lstat reads the link's own inode rather than its target's; a failed call gives 0.
        struct stat status = {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    const QString outside = m_dir.filePath("outside.conf");

    struct Case
    {
        const char *name;
        std::function<void()> plant;
        bool kept;
    } cases[] = {
        {"the same text", [] {}, true},
        {"one byte more",
         [&] {
             // One appended newline is enough for the file to be replaced.
             QFile file(conf);
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("\n");
         },
         false},
        {"the same text behind a link",
         [&] {
             QFile::remove(outside);
             ASSERT_TRUE(QFile::copy(conf, outside));
             QFile::remove(conf);
             ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(conf).constData()), 0);
         },
         false},
        {"the same text under a second name",
         [&] {
             QFile::remove(outside);
             // A hard link gives the file a second name while the content stays identical.
             ASSERT_EQ(::link(QFile::encodeName(conf).constData(), QFile::encodeName(outside).constData()), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly written regular file with the reference text.
        ASSERT_TRUE(service.writePostgresConf());
        c.plant();
        const ino_t before = inode(conf);
        ASSERT_TRUE(service.writePostgresConf());
        // The inode is unchanged exactly when the file was kept.
        EXPECT_EQ(inode(conf) == before, c.kept);
        const QFileInfo info(conf);
        EXPECT_TRUE(info.isFile() && !info.isSymLink());
        QFile file(conf);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), text);
    }
}

TEST_F(PgServiceTest, ToolEnvironmentHoldsOnlyANonEmptyLibraryPath)
{
    writeInfo(remoteRecord());
    PostgresService service(m_config.get(), false, false);
    ASSERT_TRUE(service.init(false, true, false));
    // The library folder is expected to be the final entry of the tools' library path.
    const QString lib = service.postgresDir().absoluteFilePath("lib");
    const QByteArray saved = qgetenv("LD_LIBRARY_PATH");
    // The variable's value and whether it was set are both saved, so the test can restore it
    // exactly.
    const bool had = qEnvironmentVariableIsSet("LD_LIBRARY_PATH");
    struct Case
    {
        const char *current; // nullptr: unset
        QString expected;
    } cases[] = {{nullptr, lib}, {"", lib}, {"::/a::/b:", "/a:/b:" + lib}, {"/x", "/x:" + lib}};
    for (const Case &c : cases) {
        if (c.current)
            qputenv("LD_LIBRARY_PATH", c.current);
        else
            qunsetenv("LD_LIBRARY_PATH");
        const QProcessEnvironment env = service.toolEnvironment();
        // Only this one key is passed to the tools; nothing else of the process environment is.
        EXPECT_EQ(env.keys(), QStringList{"LD_LIBRARY_PATH"});
        EXPECT_EQ(env.value("LD_LIBRARY_PATH"), c.expected);
    }
    if (had)
        qputenv("LD_LIBRARY_PATH", saved);
    else
        qunsetenv("LD_LIBRARY_PATH");
}

TEST_F(PgServiceTest, ConnectionFailureIsReportedAndNamesStayUnique)
{
    writeInfo(remoteRecord());
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, false);
    ASSERT_TRUE(service.init(false, true, false));
    QSqlDatabase a;
    QSqlDatabase b;
    QString nameA;
    QString nameB;
    // Two failed connections to the same database still get two registered names, each unique.
    EXPECT_FALSE(service.connectDatabase(a, "some_db", nameA));
    EXPECT_FALSE(service.connectDatabase(b, "some_db", nameB));
    // The name is the base name plus a number, optionally followed by a second number.
    EXPECT_TRUE(QRegularExpression("^yvcore_connection_\\d+(_\\d+)?$").match(nameA).hasMatch()) << nameA.toStdString();
    EXPECT_NE(nameA, nameB);
    EXPECT_TRUE(QSqlDatabase::contains(nameA) && QSqlDatabase::contains(nameB));
    const auto error = findMessage(capture, "Could not connecting to postgres server, dbname = some_db");
    ASSERT_TRUE(error);
    // The failure log names the database in its text and the host in its param field.
    EXPECT_EQ(error->field("param"), "127.0.0.1");
    // The handles are released before removeDatabase, because Qt warns when removing a connection
    // that is still in use.
    a = QSqlDatabase();
    b = QSqlDatabase();
    QSqlDatabase::removeDatabase(nameA);
    QSqlDatabase::removeDatabase(nameB);
    EXPECT_FALSE(service.testConnection("postgres"));
    // testConnection leaves no connection registered under the bare base name.
    EXPECT_FALSE(QSqlDatabase::contains("yvcore_connection"));
}

// How many stop sequences the destructor runs, by the owner's flags.
TEST_F(PgServiceTest, DestructorStopsByTheOwnersFlags)
{
    struct Case
    {
        const char *name;
        bool stopOnDestruction;
        int dbMode;
        bool stopAlways;
        int expectedStops;
    } cases[] = {
        {"normalizer", false, 1, false, 0},
        {"normalizer, stop always", false, 1, true, 0},
        {"core", true, 1, false, 1},
        {"core, stop always", true, 1, true, 2},
        {"core, shared", true, 4, false, 0},
        {"core, shared, stop always", true, 4, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The instance name is set so that shared mode 4 is not refused.
        configure({{"global/dbmode", c.dbMode}, {"global/instance_name", "site-a"}});
        writeInfo(remoteRecord());
        test::LogCapture capture;
        {
            PostgresService service(m_config.get(), true, c.stopOnDestruction);
            ASSERT_TRUE(service.init(false, true, false));
            // stopAlways is set after init, just before the destructor reads it.
            service.stopAlways = c.stopAlways;
        }
        // Each stop sequence logs one unregister line, so counting those lines counts the stops.
        EXPECT_EQ(countMessages(capture, "Unregister postgres service. Exit code:"), c.expectedStops);
    }
}

// A process id file that does not name this cluster's server is no reason
// to signal anything, neither the stop's nor the kill's: the process it
// names is left alone, and the service is unregistered all the same. What
// names a process the stop could not tell from the server, or nothing it
// can read, is no stop either: the stop says so, naming the file's process.
TEST_F(PgServiceTest, StaleOrForeignProcessIdIsLeftAlone)
{
    writeInfo(remoteRecord());
    PostgresService service(m_config.get(), true, false);
    ASSERT_TRUE(service.init(false, true, false));
    const QString cluster = service.dataPath();
    QDir().mkpath(cluster);

    QProcess insideCluster;
    insideCluster.setWorkingDirectory(cluster);
    // Past any run of the cases: one that ended by itself would be named
    // as a process that has gone.
    insideCluster.start("/bin/sleep", {"600"});
    QProcess elsewhere;
    elsewhere.setWorkingDirectory(m_dir.path());
    // A sleep outside the cluster folder, standing for a foreign process.
    elsewhere.start("/bin/sleep", {"600"});
    ASSERT_TRUE(insideCluster.waitForStarted() && elsewhere.waitForStarted());
    const qint64 inside = insideCluster.processId();
    const qint64 outside = elsewhere.processId();
    // SameProcess records each process as it was started, so runsAsTaken later checks that the
    // same process still runs.
    const test::SameProcess insideProcess(inside);
    const test::SameProcess outsideProcess(outside);

    struct Case
    {
        const char *name;
        QByteArray firstLine;
        // What the stop's failure names; empty: it has none.
        QString failure;
    } cases[] = {
        {"not a number", "abc\n", "its process id file could not be read"},
        {"empty", "\n", "its process id file could not be read"},
        {"gone", "4194303\n", ""},
        {"not postgres, in the cluster", QByteArray::number(inside) + "\n",
         QString("may still run as process %1").arg(inside)},
        {"foreign", "  " + QByteArray::number(outside) + " \n", ""},
    };
    vrk::platform::PostgresServiceControl control(PostgresService::serviceName, dataFolder(), QString());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile pid(cluster + "/postmaster.pid");
        ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
        // The second line holds the cluster path, as the server's own file would.
        pid.write(c.firstLine + cluster.toUtf8() + "\n");
        pid.close();
        // The service is registered again for each case, since each stop unregisters it.
        ASSERT_TRUE(control.registerService(cluster, 5433, nullptr));

        test::LogCapture capture;
        service.stopService();
        // No case may reach the kill, whatever the file names.
        EXPECT_FALSE(findMessage(capture, "Forcibly kill postgres service process.")) << capture.joined().toStdString();
        // Unregistering happens and succeeds in every case, even when the stop reports a failure.
        EXPECT_TRUE(findMessage(capture, "Unregister postgres service. Exit code: 0"));
        EXPECT_FALSE(control.isRegistered());
        if (c.failure.isEmpty()) {
            EXPECT_EQ(service.stopFailure(), QString());
        } else {
            EXPECT_TRUE(service.stopFailure().contains(c.failure)) << service.stopFailure().toStdString();
            const auto said = findMessage(capture, "The PostgreSQL server was not seen to stop");
            ASSERT_TRUE(said) << capture.joined().toStdString();
            EXPECT_EQ(said->id, 4084u);
        }
        // Asked of the kernel: no event loop runs here to tell a QProcess.
        EXPECT_TRUE(insideProcess.runsAsTaken());
        EXPECT_TRUE(outsideProcess.runsAsTaken());
    }
    // Both sleeps are killed and reaped, so none outlives the test.
    insideCluster.kill();
    elsewhere.kill();
    insideCluster.waitForFinished();
    elsewhere.waitForFinished();
}


// The cluster folder belongs to the tools' account. A FIFO it puts where
// the configuration or the server's process id file goes must not hold up
// the set-up or the stop: the configuration replaces it, the process id
// file is refused, and the FIFO is never opened.
TEST_F(PgServiceTest, FifosTheAccountPlantsInTheClusterHoldNothingUp)
{
    writeInfo(remoteRecord());
    PostgresService service(m_config.get(), true, false);
    ASSERT_TRUE(service.init(false, true, false));
    const QString cluster = service.dataPath();
    QString error;
    // Preparing the folder as the set-up does gives it the ownership the FIFOs below are planted
    // under.
    ASSERT_TRUE(vrk::platform::PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    // The FIFOs belong to the tools' account when it is active, or to this process's own ids
    // otherwise.
    const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
    const gid_t gid = account.isActive() ? account.gid() : ::getegid();

    const QString conf = cluster + "/postgresql.conf";
    ASSERT_TRUE(test::makeFifoAs(conf, uid, gid));
    bool written = false;
    // returnsWithin bounds the call to 10, so an open that blocked on the FIFO shows up as a
    // failure rather than a hang.
    EXPECT_TRUE(test::returnsWithin(10, conf, [&] { written = service.writePostgresConf(); }));
    EXPECT_TRUE(written);
    const QFileInfo info(conf);
    EXPECT_TRUE(info.isFile() && !info.isSymLink());
    // The replacing file belongs to the same owner the FIFO had.
    EXPECT_EQ(info.ownerId(), uid);
    QFile file(conf);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    // The replacement holds the full 13-line configuration text.
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split("\r\n").size(), 13);

    const QString pid = cluster + "/postmaster.pid";
    ASSERT_TRUE(test::makeFifoAs(pid, uid, gid));
    vrk::platform::PostgresServiceControl control(PostgresService::serviceName, dataFolder(), QString());
    // The service is registered so the stop runs its full sequence and reaches the process id
    // file.
    ASSERT_TRUE(control.registerService(cluster, 5433, nullptr));
    test::LogCapture capture;
    EXPECT_TRUE(test::returnsWithin(10, pid, [&] { service.stopService(); }));
    const auto refused = findMessage(capture, "Could not read the server's process id file");
    ASSERT_TRUE(refused);
    // The refusal names the file and the reason, "not a regular file".
    EXPECT_EQ(refused->field("param"), QStringLiteral("Cannot read %1: not a regular file").arg(pid));
    EXPECT_FALSE(findMessage(capture, "Forcibly kill postgres service process."));
    EXPECT_TRUE(findMessage(capture, "Unregister postgres service. Exit code: 0"));
    // The process id FIFO is left in place, not replaced or removed.
    EXPECT_TRUE(test::isFifo(pid));
}

} // namespace
