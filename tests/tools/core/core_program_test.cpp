// The core program as a whole: an installation folder with the program and
// its tools side by side, a throwaway PostgreSQL cluster and the real nginx
// front end, driven from outside as an installer and an administrator would,
// with a stand-in agent for the engines.

#include "common/sql/dbschemas.h"
#include "installation.h"
#include "support/nginx_look_alike.h"

#include "../../common/update/descriptor_signing.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>

#include <csignal>
#include <unistd.h>

namespace {

using namespace coreprogram;

// Drives the core program end to end: each test builds an Installation, gives it a fresh database
// of the PostgreSQL cluster that the global test environment prepares before any test, starts the
// core and then judges it by its run log, its HTTP answers through nginx, the rows it writes and
// its exit code. A usual test waits for a given answer code on /admin/schema as the sign that a
// mode is reached, acts from outside, then terminates the core and expects exit code 0, no nginx
// left and no error line. googletest owns the environment object, and the pointer is kept only so
// that the registration runs during static initialisation.
const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// Log texts that tell which start path the core took; the tests only look for their presence or
// absence in the run log, so each must match the core's message exactly.
const char kNoDbStart[] = "Starting no-DB init module";
const char kMigrationStart[] = "Starting migration database";
const char kModuleStart[] = "Starting module";
const char kWaitingForSettings[] = "Waiting for the database connection settings";

// Covers the road from an installation without database settings, through the connection file and
// the migration, to the normal mode, and then a restart that must skip the set-up steps entirely.
TEST(CoreProgramTest, FirstSetUpThroughTheConnectionFileThenDirectRoadOnRestart)
{
    Installation install;
    // ASSERT_NO_FATAL_FAILURE is needed around helpers because a failed ASSERT inside a helper
    // only returns from that helper; the wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
    const QString dbname = freshDatabase();

    // Without database settings only the set-up paths are served.
    install.start();
    // Waits until /admin/schema answers with the code given, here 500, which is what this mode
    // gives; the run log is printed on failure so that a start that never got there can be read.
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    EXPECT_TRUE(install.runLog().contains(QLatin1String(kNoDbStart)));
    // Only the set-up paths are open, so a normal-mode route is unknown to the front end and
    // answers 404.
    EXPECT_EQ(install.get(QStringLiteral("/status/coremode")).code, 404);

    // The installer's file leads through the migration to the normal mode.
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
    // A 403 without a key shows that the normal-mode routes are open and guarded, which happens
    // only after the migration has run.
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    // The ignition file is read once the routes are open; the administrator
    // it brings gets a key as an administrator would give one.
    const QString apiKey = QStringLiteral("0123456789abcdef0123456789abcdef0a1b");
    // The key is tied to the administrator that the ignition file created, and later requests send
    // it in an apikey header.
    ASSERT_NO_FATAL_FAILURE(giveAdminKey(install, dbname, apiKey));
    // Read after the ignition pass, whose nginx reloads may answer for it.
    const Reply denied = install.get(QStringLiteral("/admin/schema"));
    // The refusal without a key must be exactly this JSON body, not just any 403 that nginx could
    // give during a reload.
    EXPECT_EQ(denied.code, 403);
    EXPECT_EQ(denied.json(), QJsonObject({{"err", "Access denied"}})) << denied.body.toStdString();

    // One snapshot of the log after the set-up, checked for both the migration and the module
    // start.
    const QString setUp = install.runLog();
    EXPECT_TRUE(setUp.contains(QLatin1String(kMigrationStart))) << setUp.toStdString();
    EXPECT_TRUE(setUp.contains(QLatin1String(kModuleStart))) << setUp.toStdString();

    // With the key the whole schema comes back; only the first 500 characters of the body are
    // printed on failure to keep the output readable.
    const Reply schema = install.get(QStringLiteral("/admin/schema"), {QStringLiteral("apikey: ") + apiKey});
    EXPECT_EQ(schema.code, 200) << schema.body.left(500).toStdString();
    const QJsonObject config = schema.json().value(QStringLiteral("config")).toObject();
    // Each of these four entries of the schema's config must be a map carrying both labels and
    // values; a missing entry gives an empty object and fails the check.
    for (const char *choices : {"role_selector_values", "cert_selector_values", "asymmetric_key_select_value",
                                "engine_selector_values"}) {
        // SCOPED_TRACE adds the entry's name to every failure reported inside this iteration.
        SCOPED_TRACE(choices);
        const QJsonObject map = config.value(QLatin1String(choices)).toObject();
        EXPECT_TRUE(map.contains(QStringLiteral("labels")) && map.contains(QStringLiteral("values")))
            << QJsonDocument(map).toJson().toStdString();
    }

    // A stop signal is a clean end.
    install.markLog();
    // terminate sends the stop signal and returns the core's exit code, where 0 means a clean end.
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    // nginx is started by the core and must not outlive it.
    EXPECT_FALSE(install.nginxRunning());
    EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();

    // With the file in place the next start goes straight to the normal mode.
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    const QString restart = install.runLog();
    EXPECT_TRUE(restart.contains(QLatin1String(kModuleStart))) << restart.toStdString();
    EXPECT_FALSE(restart.contains(QLatin1String(kNoDbStart))) << restart.toStdString();
    EXPECT_FALSE(restart.contains(QLatin1String(kMigrationStart))) << restart.toStdString();
    // The waiting line is written only when the settings are missing, so its absence shows the
    // core never waited.
    EXPECT_FALSE(restart.contains(QLatin1String(kWaitingForSettings))) << restart.toStdString();
    // The start's own ignition pass reloads nginx; an answer in that moment
    // is no answer of the core.
    EXPECT_TRUE(waitFor([&] {
        return install.get(QStringLiteral("/admin/schema"), {QStringLiteral("apikey: ") + apiKey}).code == 200;
    }, kStartMs));
    // The log is marked before the stop, as in the first run, so that the error-line check that
    // follows covers this stop.
    install.markLog();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_FALSE(install.nginxRunning());
    EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();
}

// A configuration of the current schema whose first rule asks the DLP engine
// to look for card numbers.
QByteArray importDocument()
{
    // SCHEMA_TEST_DATA is a path given at build time; EXPECT rather than ASSERT is used because
    // googletest's ASSERT macros cannot be used in a function that returns a value.
    QFile file(QStringLiteral(SCHEMA_TEST_DATA "/version9.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // If the file cannot be read the text is empty, the parsed object is empty, and the document
    // built from it lacks every configuration entry.
    QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject config = document.value(QStringLiteral("config")).toObject();
    // The core's schema has no pages.
    config.remove(QStringLiteral("page.scan"));
    // QJsonObject and QJsonArray are values: every toObject or toArray yields a copy, so the
    // changed first rule has to be written back level by level, items, rules, config and document,
    // in this order.
    QJsonObject rules = config.value(QStringLiteral("policy.rule.rule")).toObject();
    QJsonArray items = rules.value(QStringLiteral("items")).toArray();
    QJsonObject first = items.at(0).toObject();
    QJsonObject options = first.value(QStringLiteral("option_values")).toObject();
    // dlp.filescan.ccn is the older form of the card-number option; the engine is later asked to
    // convert it.
    options.insert(QStringLiteral("dlp.filescan.ccn"), true);
    first.insert(QStringLiteral("option_values"), options);
    items.replace(0, first);
    rules.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rule.rule"), rules);
    document.insert(QStringLiteral("config"), config);
    // Compact text keeps the file small; the core reads it as ordinary JSON either way.
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// Checks that a stored rule option of the DLP engine is sent to an engine for conversion exactly
// once and that the engine's answer replaces it in the stored configuration with one history row.
TEST(CoreProgramTest, StoredDlpPreferencesGoToTheEngineOnceAndComeBackConverted)
{
    Installation install;
    // The import file lies in the installation folder, and the ignition file names it relative to
    // that folder.
    QFile import(install.file(QStringLiteral("import.json")));
    ASSERT_TRUE(import.open(QIODevice::WriteOnly));
    import.write(importDocument());
    import.close();
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile("[config]\nimport=import.json\n"));
    const QString dbname = freshDatabase();
    // firstSetUp brings the installation to the normal mode on the given database, so the ignition
    // file and its import are read during this run.
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, dbname));
    const QString storedRule =
        QStringLiteral("SELECT count(*) FROM setup.config WHERE config LIKE '%dlp.filescan.ccn%'");
    // The import runs after the routes open, so the stored row is polled for instead of read once.
    ASSERT_TRUE(waitFor([&] { return pg().query(dbname, storedRule).value(0).value(0) == QLatin1String("1"); },
                        kStartMs))
        << install.runLog().toStdString();
    // The core is stopped so that the package rows below are in place before the next start reads
    // them.
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // An engine and a database package of the DLP engine in production.
    const QString instance = pg().query(dbname, QStringLiteral("SELECT min(instance_id) FROM utils.instance"))
                                 .value(0).value(0);
    ASSERT_FALSE(instance.isEmpty());
    // Two rows for one engine, type 0 for the engine and type 1 for its database, both with state
    // 3, the state this test gives packages in production.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
        "INSERT INTO engine.package (instance_id, type, engine_key, engine_id, version, folder, state, d_time) "
        "VALUES (%1, 0, 'dlp_linux', 'dlp_1_linux', '1.0', 'dlp_1_linux_Eng001', 3, 1), "
        "(%1, 1, 'dlp_linux', 'dlp_1_linux', '1.0', 'dlp_1_linux_Dat001', 3, 1)").arg(instance)))
        << pg().lastError().toStdString();
    const QString history = QStringLiteral("SELECT count(*) FROM setup.config_history");
    // The history count before the start lets the test prove that the conversion wrote exactly one
    // new history row.
    const int historyBefore = pg().query(dbname, history).value(0).value(0).toInt();

    // The engine turns the rule's card-number option into its current form.
    QTemporaryDir agentFiles;
    const QString answers = agentFiles.filePath(QStringLiteral("answers.json"));
    const QString record = agentFiles.filePath(QStringLiteral("record.jsonl"));
    QFile answerFile(answers);
    ASSERT_TRUE(answerFile.open(QIODevice::WriteOnly));
    // The agent answers the core's request for policy.rule.rule with result 0 and pref_out, a JSON
    // text whose entry "1" holds the option text in its new form.
    answerFile.write(QJsonDocument(QJsonObject{{"policy.rule.rule",
                                                QJsonObject{{"result", 0},
                                                            {"pref_out", R"({"1":"{\"scan.ccn\":true}"})"}}}})
                         .toJson());
    answerFile.close();
    QProcess agent;
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The agent is started before the core and keeps trying to connect until the core listens;
    // --record writes each task it receives as one JSON line.
    agent.start(QStringLiteral(FAKE_AGENT_PATH),
                {"--tcp", QString::number(install.agentPort()), "--engine", "dlp_1_linux:1.0:7", "--pref-answers",
                 answers, "--record", record, "--retry-connect", "120000", "--lifetime", "240000"});
    // waitForStarted only proves the process was launched, not that it has connected.
    ASSERT_TRUE(agent.waitForStarted(10000));

    install.start();
    // The converted option keeps the dlp.filescan prefix and takes the engine's scan.ccn name, so
    // this pattern cannot match the old dlp.filescan.ccn text.
    const QString converted =
        QStringLiteral("SELECT count(*) FROM setup.config WHERE config LIKE '%dlp.filescan.scan.ccn%'");
    EXPECT_TRUE(waitFor([&] { return pg().query(dbname, converted).value(0).value(0) == QLatin1String("1"); },
                        kStartMs))
        << install.runLog().toStdString();
    // One conversion means one configuration write, and so one history row more than before.
    EXPECT_EQ(pg().query(dbname, history).value(0).value(0).toInt(), historyBefore + 1);
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    // The agent's lifetime outlasts the test, so it is killed and reaped here.
    agent.kill();
    agent.waitForFinished(10000);

    QFile recorded(record);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    // trimmed drops the last newline so that split does not add an empty line; exactly one line
    // proves the task was sent only once.
    const QList<QByteArray> tasks = recorded.readAll().trimmed().split('\n');
    ASSERT_EQ(tasks.size(), 1);
    const QJsonObject task = QJsonDocument::fromJson(tasks.first()).object();
    EXPECT_EQ(task.value(QStringLiteral("engine_id")).toString(), QStringLiteral("dlp_1_linux"));
    // The task id is checked by its prefix only, since the rest of it is not fixed.
    EXPECT_TRUE(task.value(QStringLiteral("id")).toString().startsWith(QStringLiteral("HandleScanPref_")))
        << tasks.first().toStdString();
}

// Checks that a downloaded engine and database pair is tested and put into production by the
// core's own timer, that the older pair leaves production, and that a crash the agent reports is
// logged against the production version.
TEST(CoreProgramTest, DownloadedPairGoesLiveOnTheCoresOwnTimerAndAnAgentsCrashIsCounted)
{
    // The descriptors below must carry a valid signature, so the test cannot run without the
    // signing key.
    VRK_REQUIRE_SIGNING_KEY();
    Installation install;
    // A short package testing interval makes the core's timer fire soon after the start, well
    // inside kStartMs.
    ASSERT_NO_FATAL_FAILURE(install.setSettings({{"internal/package_testing_interval", 1}}));
    const QString dbname = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, dbname));
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // A production pair and a downloaded pair of one engine, each package
    // in its own folder with a signed descriptor, as the downloader leaves them.
    const QString engineId = QStringLiteral("scanner_3_linux");
    const QString instance = pg().query(dbname, QStringLiteral("SELECT min(instance_id) FROM utils.instance"))
                                 .value(0).value(0);
    ASSERT_FALSE(instance.isEmpty());
    // One package: type 0 is an engine and 1 a database; version, folder and state go into its row
    // and descriptor.
    struct Row
    {
        int type;
        QString version;
        QString folder;
        int state;
    };
    // The first two rows are the production pair at state 3, the last two the downloaded pair at
    // state 1.
    const QVector<Row> rows{{0, "1.0", "scanner_3_linux_Eng001", 3},
                            {1, "4", "scanner_3_linux_Dat001", 3},
                            {0, "2.0", "scanner_3_linux_Eng002", 1},
                            {1, "5", "scanner_3_linux_Dat002", 1}};
    for (const Row &row : rows) {
        const QString kind = row.type == 0 ? QStringLiteral("engines") : QStringLiteral("databases");
        // Engines go under data/updates/engines and databases under data/updates/databases, each
        // package in a folder named as in its row.
        const QString folder = install.file(QStringLiteral("data/updates/%1/%2").arg(kind, row.folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        test::DescriptorText descriptor;
        descriptor.engineId = engineId;
        descriptor.engineName = QStringLiteral("Scanner");
        descriptor.contentType = row.type == 0 ? QStringLiteral("engine") : QStringLiteral("database");
        descriptor.packageVersion = row.version;
        // The descriptor's engine id, content type and version match the row, so the core can pair
        // the folder with its database row.
        ASSERT_TRUE(test::writeSignedDescriptor(folder + QStringLiteral("/packagedescriptor.yml"),
                                                descriptor.document()));
        // QString::arg replaces the lowest-numbered marker left: the first two calls fill %1 and
        // %2, the three-string call fills %3, %4 and %5 in order, and the last fills %6; for the
        // third row this gives type 0, version '2.0', folder scanner_3_linux_Eng002 and state 1.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("INSERT INTO engine.package (instance_id, type, engine_key, "
                                                     "engine_id, name, version, folder, state, d_time) "
                                                     "VALUES (%1, %2, 'scanner_linux', '%3', 'Scanner', '%4', '%5', "
                                                     "%6, 1)")
                                          .arg(instance)
                                          .arg(row.type)
                                          .arg(engineId, row.version, row.folder)
                                          .arg(row.state)))
            << pg().lastError().toStdString();
    }
    // The state comes back as text, so it is compared with "3" and "4" as strings; a folder
    // without a row yields an empty string.
    const auto stateOf = [&](const QString &folder) {
        return pg().query(dbname, QStringLiteral("SELECT state FROM engine.package WHERE folder = '%1'").arg(folder))
            .value(0).value(0);
    };

    // The agent reports a crash of the production engine as soon as it is in.
    QTemporaryDir agentFiles;
    const QString record = agentFiles.filePath(QStringLiteral("record.jsonl"));
    QProcess agent;
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The agent announces the engine at version 1.0, the production one, reports every engine task
    // as a success and reports a crash of that engine.
    agent.start(QStringLiteral(FAKE_AGENT_PATH),
                {"--tcp", QString::number(install.agentPort()), "--engine", engineId + ":1.0:1", "--engine-task",
                 "success", "--crash-engine", engineId, "--record", record, "--retry-connect", "120000",
                 "--lifetime", "240000"});
    ASSERT_TRUE(agent.waitForStarted(10000));

    install.start();
    // Both downloaded packages must reach state 3, the production state of this test, within
    // kStartMs.
    EXPECT_TRUE(waitFor([&] { return stateOf("scanner_3_linux_Eng002") == "3" && stateOf("scanner_3_linux_Dat002") == "3"; },
                        kStartMs))
        << install.runLog().toStdString();
    // The former production pair moves to state 4, and the old engine's folder is removed from
    // disk.
    EXPECT_EQ(stateOf("scanner_3_linux_Eng001"), "4");
    EXPECT_EQ(stateOf("scanner_3_linux_Dat001"), "4");
    EXPECT_FALSE(QFileInfo::exists(install.file(QStringLiteral("data/updates/engines/scanner_3_linux_Eng001"))));
    const QString log = install.runLog();
    // The crash must be counted against the production packages, so the log line has to name
    // version 1.0 rather than the new 2.0.
    const QRegularExpression crashCounted(
        QStringLiteral("Engine crash counted against its production packages.*engineVersion.*1\\.0"));
    EXPECT_TRUE(crashCounted.match(log).hasMatch()) << log.toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    agent.kill();
    agent.waitForFinished(10000);

    QFile recorded(record);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    QStringList types;
    // Each recorded line is one task; only its engine_task value is kept.
    for (const QByteArray &line : recorded.readAll().trimmed().split('\n'))
        types << QJsonDocument::fromJson(line).object().value(QStringLiteral("engine_task")).toString();
    // The two tests may come in either order, so the list is sorted before the comparison.
    types.sort();
    // One engine test and one database test prove that each downloaded package was tested once
    // before going live.
    EXPECT_EQ(types, QStringList({"TEST", "TEST_DATABASE"}));
}

// Checks, for both SIGTERM and SIGINT, that a core still waiting for its database settings ends
// cleanly, stops nginx and logs no error.
TEST(CoreProgramTest, StopSignalsEndTheWaitForDatabaseSettingsCleanly)
{
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        // A fresh installation for each signal, without a connection file, so each run stays in
        // the wait.
        Installation install;
        install.start();
        ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
        // What the core waits for is said once, at the start of the wait.
        const QString waiting = install.runLog();
        // Exactly one occurrence: the wait must not repeat its message while it polls.
        EXPECT_EQ(waiting.count(QLatin1String(kWaitingForSettings)), 1) << waiting.toStdString();
        // The regex requires the message on a line whose level starts with INFO, with no newline
        // between the level and the text.
        EXPECT_TRUE(waiting.contains(QRegularExpression(
            QStringLiteral(R"(\[INFO[^\n]*Waiting for the database connection settings)"))))
            << waiting.toStdString();
        // signal sends the given signal and returns the exit code, 0 for a clean end.
        EXPECT_EQ(install.signal(signo), 0) << install.runLog().toStdString();
        EXPECT_FALSE(install.nginxRunning());
        EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();
    }
}

// Checks that a stop signal during a migration ends the migration process as well as the core.
TEST(CoreProgramTest, StopSignalDuringAMigrationEndsItAndTheCore)
{
    Installation install;
    // A migration that would outlast any stop wait.
    const QString pidFile = install.file(QStringLiteral("data/migration.pid"));
    // The migration tool is replaced by a script that writes its process id and then execs sleep;
    // exec keeps that process id, so the file names the sleeping process itself.
    ASSERT_NO_FATAL_FAILURE(install.replaceTool(
        QStringLiteral("quorvex-migrate-db"),
        "#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 600\n"));
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // Writing the connection file makes the waiting core start the migration.
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(freshDatabase(), true));
    QFile pid(pidFile);
    // The wait also ends if the core exits, so a core that died early fails at the next check
    // instead of after the full timeout.
    ASSERT_TRUE(waitFor([&] { return !install.running() || pid.size() > 0; }, kStartMs))
        << install.runLog().toStdString();
    ASSERT_TRUE(install.running()) << install.runLog().toStdString();
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    // On Linux /proc/<pid> exists as long as the process exists or is not yet reaped.
    const QString migration = QStringLiteral("/proc/%1").arg(QString::fromLatin1(pid.readAll().trimmed()));

    install.markLog();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_FALSE(install.nginxRunning());
    // Reaped once its parent is gone; a live one would still be sleeping.
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(migration); }, kStopMs)) << migration.toStdString();
    EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();
}

// The exit code in the failure is what Qt hands over, a signal's number for
// a killed nginx: the log then says it was a signal.
TEST(CoreProgramTest, FrontEndThatEndsStopsTheCoreWithItsFailure)
{
    Installation install;
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, freshDatabase()));
    // Each row is a signal sent to the nginx master, the failure text the log must contain, and
    // whether a signal line is expected.
    const struct
    {
        const char *name;
        int signo;
        const char *failure;
        const char *signalLine; // nullptr: none
    } rows[] = {
        // nginx's fast shutdown: it exits by itself, with 0.
        {"SIGTERM", SIGTERM, "REST frontend stopped, exitCode: '0'", nullptr},
        {"SIGKILL", SIGKILL, "REST frontend stopped, exitCode: '9'", "REST frontend ended on a signal"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's signal ended the core, so the core is started again for the next row.
        if (!install.running()) {
            install.start();
            ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
        }
        // The master's process id; 0 means none was found.
        const pid_t nginx = install.nginxMaster();
        ASSERT_NE(nginx, 0);

        install.markLog();
        ASSERT_EQ(::kill(nginx, row.signo), 0);
        // waitForExit returns the core's exit code; 1 is the code of a stop on an error.
        EXPECT_EQ(install.waitForExit(), 1) << install.runLog().toStdString();
        const QString log = install.runLog();
        EXPECT_TRUE(log.contains(QLatin1String("A core thread ended on an error"))) << log.toStdString();
        EXPECT_TRUE(log.contains(QLatin1String(row.failure))) << log.toStdString();
        const QRegularExpression signalLine(
            QStringLiteral("ERROR.*REST frontend ended on a signal.*signal.*9.*SIGKILL"));
        EXPECT_EQ(log.contains(signalLine), row.signalLine != nullptr) << log.toStdString();
        // Whatever the stop itself logged, the last line names the cause,
        // and nginx's signal when it had one.
        EXPECT_TRUE(isStopLine(install.lastLogLine(), "ERROR", QLatin1String(row.failure))) << log.toStdString();
        EXPECT_EQ(install.lastLogLine().contains(QLatin1String("nginx ended on signal 9 (SIGKILL)")),
                  row.signalLine != nullptr)
            << log.toStdString();
    }
}

// Stops before serving whose cause lies outside the core: the one ERROR
// line on standard error names what to look at, and the log's last line
// says the same. %I stands for the installation folder.
TEST(CoreProgramTest, StopsCausedOutsideTheCoreNameWhatToLookAt)
{
    // Each row prepares the installation, may hold the REST port, and gives the exact reason and
    // the pointer the error must carry.
    const struct
    {
        const char *name;
        std::function<void(Installation &)> prepare;
        bool portHeld; // the REST port, by a listener of the test's own
        const char *reason;
        const char *pointer;
    } rows[] = {
        {"REST port held by another program", [](Installation &) {}, true,
         "A core thread ended on an error, the core stops: vrk::rest::RestBackend:"
         " REST frontend stopped, exitCode: '1'",
         "nginx: bind() to 127.0.0.1:%P failed (98: Address already in use), see %I/data/logs/nginx.log"},
        {"migration program missing",
         [](Installation &install) {
             // The migration tool is removed from beside the core, and the connection file then
             // makes the core try to run it.
             ASSERT_TRUE(QFile::remove(install.file(QStringLiteral("quorvex-migrate-db"))));
             install.writeConnectionFile(freshDatabase(), true);
         },
         false,
         "Core stopped on an error: The database migration failed; the next start runs it again",
         "quorvex-migrate-db was not found: the core looks for it beside its own program, as %I/quorvex-migrate-db"},
        {"upgrade status false",
         [](Installation &install) {
             // A migrated database is needed so that the start gets as far as the upgrade status
             // check; here the record says false.
             const QString dbname = migratedDatabase(install);
             install.writeConnectionRecord({{"host", pg().host()}, {"port", pg().port()}, {"user", pg().user()},
                                            {"password", pg().password()}, {"type", "remote"},
                                            {"dbname", dbname}, {"instance_name", "inst01"},
                                            {"upgrade_v2_status", false}});
         },
         false,
         "Core stopped on an error: Cannot start the service, something went wrong with the upgrade process",
         "upgrade_v2_status is not true in the connection information file %I/quorvex_postgres.dat"},
        {"upgrade status missing",
         [](Installation &install) {
             // The same record without the upgrade_v2_status key must give the same stop and
             // message as false.
             const QString dbname = migratedDatabase(install);
             install.writeConnectionRecord({{"host", pg().host()}, {"port", pg().port()}, {"user", pg().user()},
                                            {"password", pg().password()}, {"type", "remote"},
                                            {"dbname", dbname}, {"instance_name", "inst01"}});
         },
         false,
         "Core stopped on an error: Cannot start the service, something went wrong with the upgrade process",
         "upgrade_v2_status is not true in the connection information file %I/quorvex_postgres.dat"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        // A fatal failure inside a preparing lambda only leaves the lambda, so the wrapper stops
        // the test here.
        ASSERT_NO_FATAL_FAILURE(row.prepare(install));
        // The listener lives for the whole iteration, so the port stays held during the run; it
        // closes when destroyed at the end of the iteration.
        QTcpServer holder;
        if (row.portHeld) {
            // Listening on the REST port first makes nginx's bind fail with error 98, which the
            // pointer quotes.
            ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, install.restPort()))
                << holder.errorString().toStdString();
        }

        // runAnother runs the core until it exits or kStartMs passes and returns its exit code and
        // standard error.
        const Installation::Outcome run = install.runAnother(kStartMs);
        const QString pointer = QString::fromLatin1(row.pointer)
                                    .replace(QLatin1String("%I"), install.path())
                                    .replace(QLatin1String("%P"), QString::number(install.restPort()));
        // The expected reason is the row's reason followed by its pointer in parentheses.
        const QString reason = QStringLiteral("%1 (%2)").arg(QLatin1String(row.reason), pointer);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        // Standard error must be exactly one line, ERROR, the reason and a newline, with nothing
        // else written there.
        EXPECT_EQ(run.err.toStdString(), QStringLiteral("ERROR: %1\n").arg(reason).toStdString())
            << install.runLog().toStdString();
        // The log's last line must be the ERROR stop line with the pointer and also contain the
        // reason.
        EXPECT_TRUE(isStopLine(install.lastLogLine(), "ERROR", pointer)) << install.runLog().toStdString();
        EXPECT_TRUE(install.lastLogLine().contains(QLatin1String(row.reason))) << install.runLog().toStdString();
        EXPECT_FALSE(install.nginxRunning());
    }
}

// However a run ends, its nginx goes with it or the next start stops it,
// and that start reaches the normal mode.
TEST(CoreProgramTest, FrontEndOfAnEndedRunNeitherOutlivesItNorStopsTheNextStart)
{
    Installation install;
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, freshDatabase()));
    const struct
    {
        const char *name;
        std::function<void(Installation &)> end;
        bool leftBehind;
    } rows[] = {
        {"core killed", [](Installation &run) { EXPECT_EQ(run.signal(SIGKILL), -1); }, false},
        {"nginx master killed",
         [](Installation &run) {
             const pid_t master = run.nginxMaster();
             ASSERT_NE(master, 0);
             ASSERT_EQ(::kill(master, SIGKILL), 0);
             // Killing the nginx master ends the core with exit code 1, as in the front end test
             // above.
             EXPECT_EQ(run.waitForExit(), 1) << run.runLog().toStdString();
         },
         false},
        {"nginx left running by a release that did not tie it to the core",
         [](Installation &run) {
             // The title is read before the stop, since the master is gone after it;
             // startLeftoverNginx starts an nginx under that title left without ties to the core.
             const QByteArray title = test::processTitle(run.nginxMaster());
             EXPECT_EQ(run.terminate(), 0) << run.runLog().toStdString();
             EXPECT_TRUE(run.startLeftoverNginx(title));
         },
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an nginx of the running core to end, started by the initial set-up or by
        // the previous row.
        ASSERT_FALSE(install.nginxProcesses().isEmpty());
        ASSERT_NO_FATAL_FAILURE(row.end(install));
        ASSERT_FALSE(install.running());
        // Only an nginx tied to the core must disappear on its own within kStopMs; the left-behind
        // one has to be stopped by the next start.
        if (!row.leftBehind) {
            EXPECT_TRUE(waitFor([&] { return install.nginxProcesses().isEmpty(); }, kStopMs));
        }

        install.start();
        ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
        // The log line about an earlier run's front end must appear exactly when one was left
        // behind.
        EXPECT_EQ(install.runLog().contains(QLatin1String("REST frontend of an earlier run still running")),
                  row.leftBehind)
            << install.runLog().toStdString();
    }
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_TRUE(install.nginxProcesses().isEmpty());
}

// Any account may start a process under the title of the installation's
// nginx master, the real nginx program included, or one of its workers in
// the prefix folder. --stop-leftovers does not take them for the
// installation's, and a start is not stopped by them, whether or not it may
// signal another account's processes.
TEST(CoreProgramTest, ProcessesOfAnotherAccountTitledAsTheInstallationsNginxAreLeftAloneAndNotInTheWay)
{
    // Starting processes as another account needs root, so other users skip the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "processes of another account are root's to start";
    Installation install;
    ASSERT_TRUE(QDir().mkpath(install.nginxPrefix()));
    // The installation's nginx program, as its first start links it.
    ASSERT_TRUE(QDir().mkpath(install.file(QStringLiteral("nginx-lib"))));
    // The installation's nginx program is a link to the system nginx, so a real nginx under the
    // same title runs the same program.
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/sbin/nginx"), install.file(QStringLiteral("nginx-lib/nginx"))));
    // The master's title as nginx shows it: the program path, then -p with the prefix folder and
    // -c with the configuration file.
    const QByteArray masterTitle = "nginx: master process "
                                   + QFile::encodeName(install.file(QStringLiteral("nginx-lib/nginx"))) + " -p "
                                   + QFile::encodeName(install.nginxPrefix()) + " -c "
                                   + QFile::encodeName(install.file(QStringLiteral("data/config/nginx.conf")));
    using Program = test::NginxLookAlike::Program;
    const QString scratch = install.file(QStringLiteral("look-alikes"));
    test::NginxLookAlike copyOfSleep(scratch);
    test::NginxLookAlike realNginx(scratch);
    test::NginxLookAlike worker(scratch);
    // Three processes run as nobody: sleep saved under the name nginx, the real nginx under the
    // master title, and a real nginx under the worker title in the prefix folder.
    ASSERT_TRUE(copyOfSleep.start(Program::SleepSavedAsNginx, "nobody", masterTitle, install.nginxPrefix(), false));
    ASSERT_TRUE(realNginx.start(Program::Nginx, "nobody", masterTitle, install.nginxPrefix(), false));
    ASSERT_TRUE(worker.start(Program::Nginx, "nobody", "nginx: worker process", install.nginxPrefix(), true));
    // Taken once each poses: a verdict on one that ended, or was not yet
    // what it poses as, proves nothing.
    const QList<test::SameProcess> lookAlikes = test::sameProcesses({copyOfSleep.pid, realNginx.pid, worker.pid});

    const struct
    {
        const char *name;
        QStringList wrapper;
    } rows[] = {
        // First: a stop that may not signal them would fail, not end them.
        {"without CAP_KILL",
         {QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--inh-caps=-kill"),
          QStringLiteral("--bounding-set=-kill"), QStringLiteral("--")}},
        {"with CAP_KILL", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // runMode runs the core in --stop-leftovers mode under the row's wrapper and returns exit
        // code, output and error text.
        const Installation::Outcome run = install.runMode({QStringLiteral("--stop-leftovers")}, row.wrapper);
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        // The mode must find no nginx of this installation, so the look-alikes were not counted as
        // its own.
        EXPECT_TRUE(run.out.startsWith(QLatin1String("No nginx of this installation runs\n"))) << run.out.toStdString();
        EXPECT_FALSE(run.err.contains(QLatin1String("ERROR: "))) << run.err.toStdString();
        // After the mode every look-alike must still be the process recorded above.
        for (const test::SameProcess &lookAlike : lookAlikes)
            EXPECT_TRUE(lookAlike.runsAsTaken()) << lookAlike.pid;

        install.start(row.wrapper);
        // Without database settings the core answers 500, and it must get there despite the
        // look-alikes.
        ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
        const QString log = install.runLog();
        EXPECT_FALSE(log.contains(QLatin1String("REST frontend of an earlier run still running"))) << log.toStdString();
        // Neither the leftover message nor the doubtful one may appear, since none of these
        // processes is the installation's.
        EXPECT_FALSE(log.contains(QLatin1String("may be the REST frontend of an earlier run"))) << log.toStdString();
        // The core's stop must not touch the look-alikes either, checked again below.
        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        for (const test::SameProcess &lookAlike : lookAlikes)
            EXPECT_TRUE(lookAlike.runsAsTaken()) << lookAlike.pid;
    }
}

// An nginx a run left is stopped by --stop-leftovers; one it cannot look at
// (root without CAP_SYS_PTRACE, the nginx started with it) is named, not
// signalled, and the mode ends with 1, since it cannot say none is left.
TEST(CoreProgramTest, StopLeftoversStopsTheNginxARunLeftAndNamesOneItCannotLookAt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE that misses something of its own account is root's";
    // No connection file is written, so the core runs without database and its nginx answers 500.
    Installation install;
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // The title is read while the master runs and reused for the leftover started after the stop.
    const QByteArray title = test::processTitle(install.nginxMaster());
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    ASSERT_TRUE(install.startLeftoverNginx(title));
    const pid_t master = install.nginxMaster();
    ASSERT_NE(master, 0);
    // The leftover master is recorded once, so each row can tell whether it is still the same
    // process.
    const test::SameProcess masterProcess(master);

    const struct
    {
        const char *name;
        QStringList wrapper;
        // The row order matters: the first row must leave the master running for the second to
        // stop.
        int exitCode;
        QString out;
        QString err;
        bool stopped;
    } rows[] = {
        {"without CAP_SYS_PTRACE",
         {QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--inh-caps=-sys_ptrace"),
          QStringLiteral("--bounding-set=-sys_ptrace"), QStringLiteral("--")},
         1, QString(),
         QStringLiteral("ERROR: process %1 (%2) may be nginx of this installation, but its program could not be read "
                        "(Permission denied), so it was left alone; run --stop-leftovers as the installation's account "
                        "with CAP_SYS_PTRACE and a /proc that shows every process, or end it yourself once you know it "
                        "is this installation's nginx\n")
             .arg(master)
             .arg(QString::fromLocal8Bit(title)),
         false},
        {"with every capability", {}, 0,
         QStringLiteral("nginx of this installation still runs: process %1 (%2), ")
             .arg(master)
             .arg(QString::fromLocal8Bit(title)),
         QString(), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Installation::Outcome run = install.runMode({QStringLiteral("--stop-leftovers")}, row.wrapper);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(row.out)) << run.out.toStdString();
        EXPECT_EQ(run.out.contains(QLatin1String("\nnginx of this installation has stopped\n")), row.stopped)
            << run.out.toStdString();
        EXPECT_FALSE(run.out.contains(QLatin1String("No nginx of this installation runs"))) << run.out.toStdString();
        EXPECT_EQ(run.err, row.err);
        // The master must still run exactly when the row did not stop it.
        EXPECT_EQ(masterProcess.runsAsTaken(), !row.stopped);
    }
    // After the second row no nginx of the installation may be left.
    EXPECT_TRUE(install.nginxProcesses().isEmpty());
}

// Checks that a stored schema version newer than this build stops the start before anything runs
// against the database.
TEST(CoreProgramTest, StoredSchemaVersionOfAnotherReleaseStopsTheStart)
{
    Installation install;
    const QString dbname = freshDatabase();
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, dbname));
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // A newer version than this release knows: no upgrade can help, and
    // the start finds it before anything is run against the database.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE cloud.schema_version SET version = version + 1")))
        << pg().lastError().toStdString();
    install.start();
    // The core must exit with 1 within kStartMs and leave no nginx behind.
    EXPECT_EQ(install.waitForExit(kStartMs), 1) << install.runLog().toStdString();
    EXPECT_FALSE(install.nginxRunning());
    const QString log = install.runLog();
    // For a build at version N the reason reads that the schema cloud is at version N+1 and this
    // build's is at version N.
    const QString reason = QStringLiteral("is newer than this build: its schema \"cloud\" is at version %1, this "
                                          "build's is at version %2")
                               .arg(vrk::sql::schemaVersion::cloud + 1)
                               .arg(vrk::sql::schemaVersion::cloud);
    // The fixed parts are escaped so that their parentheses and quotes match literally; the part
    // between the database name and the reason may hold any text except a newline.
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral(R"(\[ERROR[^\n]*Core stopped on an error, error=)")
                                                + QRegularExpression::escape(QStringLiteral("'Cannot initialize "
                                                                                           "Postgres service, stop "
                                                                                           "the service: The database ")
                                                                            + dbname)
                                                + QStringLiteral("[^\n]*")
                                                + QRegularExpression::escape(reason))))
        << log.toStdString();
    // Neither the module nor an upgrade may have started, so nothing ran against the database.
    EXPECT_FALSE(log.contains(QLatin1String(kModuleStart))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("Starting upgrade database"))) << log.toStdString();
    // The stored version is still the raised one, which proves the start changed nothing.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT version FROM cloud.schema_version")),
              QVector<QStringList>{{QString::number(vrk::sql::schemaVersion::cloud + 1)}});
}

// Faults found by driving the running core from outside, each answered as
// a client and an administrator would expect.
TEST(CoreProgramTest, BadInputOutagesAndFailedWritesAreAnsweredForWhatTheyAre)
{
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
    const QString dbname = freshDatabase();
    QStringList admin;
    // firstSetUpServingAdmin brings the core to the normal mode and fills admin with the headers
    // of an administrator's requests.
    ASSERT_NO_FATAL_FAILURE(firstSetUpServingAdmin(install, dbname, admin));
    const QString historyRows = QStringLiteral("SELECT count(*) FROM setup.config_history");
    // Reads the first column of the first row as an integer; an empty result gives 0.
    const auto count = [&](const QString &sql) { return pg().query(dbname, sql).value(0).value(0).toInt(); };
    // The stored configuration text before the refused requests, compared byte for byte after
    // them.
    const QByteArray storedBefore = pg().query(dbname, QStringLiteral("SELECT config FROM setup.config"))
                                        .value(0).value(0).toUtf8();

    // Wrong shapes, built-ins and dangling references are refused whole.
    const struct
    {
        const char *name;
        QByteArray method;
        const char *target;
        QByteArray body;
        int code;
        const char *err;
    } refused[] = {
        {"items not a list", "POST", "/admin/import",
         R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": "x"}}})", 400,
         "Invalid configuration: policy.zone.zone: items is not a list"},
        {"built-in template made inactive", "POST", "/admin/import",
         R"({"schema-version": 9, "config": {"policy.workflow.workflow": {"items": [{"id": 1, "active": false,
             "mutable": false, "name": "Default", "workflow": {}, "option_values": {}}]}}})",
         400, R"(Invalid configuration: policy.workflow.workflow: built-in item 1 "Default" cannot be removed)"},
        {"config not an object", "POST", "/admin/import", R"({"schema-version": 9, "config": 5})", 400,
         "Invalid configuration: config is not an object"},
        {"dangling zone", "POST", "/admin/config/rule", R"({"name": "dangling", "workflow_id": 1, "zone_id": 99999})",
         400, "Failed to validate field: zone_id"},
        {"dangling workflow", "POST", "/admin/config/rule", R"({"name": "dangling", "workflow_id": 77, "zone_id": 1})",
         400, "Failed to validate field: workflow_id"},
        {"raw NUL", "POST", "/admin/config/zone", R"({"name": "nul\u0000zone", "networks": ["*"]})", 400,
         "Failed to validate field: name"},
        // A resource the administrator holds, but no page of the store.
        {"page that does not exist", "PUT", "/admin/page/zone", R"({"a": 1})", 404, "Item not found"},
    };
    // Every body of a refusal is the JSON object with one err key.
    for (const auto &row : refused) {
        SCOPED_TRACE(row.name);
        const Reply reply = install.request(row.method, QString::fromLatin1(row.target), admin, row.body);
        EXPECT_EQ(reply.code, row.code) << reply.body.toStdString();
        EXPECT_EQ(reply.json(), QJsonObject({{"err", QString::fromUtf8(row.err)}})) << reply.body.toStdString();
    }
    // Left out, the built-in templates stay: nothing to import.
    EXPECT_EQ(install.request("POST", QStringLiteral("/admin/import"), admin,
                              R"({"schema-version": 9, "config": {"policy.workflow.workflow": {}}})")
                  .code,
              304);
    // None of the refused requests nor the 304 import may have changed the stored configuration.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0).toUtf8(),
              storedBefore);
    // The built-in zone and workflow with id 1 are still served after the refusals.
    EXPECT_EQ(install.get(QStringLiteral("/admin/config/zone/1"), admin).code, 200);
    EXPECT_EQ(install.get(QStringLiteral("/admin/config/workflow/1"), admin).code, 200);

    // A zone whose name would forge log lines is one line of the log.
    install.markLog();
    // The name holds a newline followed by a log-like prefix, a carriage return and a tab, all
    // escaped in the JSON body.
    const Reply forged = install.request(
        "POST", QStringLiteral("/admin/config/zone"), admin,
        R"({"name": "x\n[ERROR  ] 2026.01.01 00:00:00.000: (core.main) forged [msgid: 1]\r\ty", "networks": ["*"]})");
    EXPECT_EQ(forged.code, 200) << forged.body.toStdString();
    // The log is written while the request is handled, so the test waits until the name shows up
    // in it.
    EXPECT_TRUE(waitFor([&] { return install.runLog().contains(QLatin1String("forged")); }, kStopMs));
    // Every line that holds the name must carry the newline as the two characters backslash and n
    // and must not start as a new ERROR line.
    for (const QString &line : install.runLog().split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("forged"))) {
            EXPECT_FALSE(line.startsWith(QLatin1String("[ERROR"))) << line.toStdString();
            EXPECT_TRUE(line.contains(QLatin1String("x\\n[ERROR  ]"))) << line.toStdString();
        }
    }

    // A configuration write the database refuses: 500, and no history row.
    const int history = count(historyRows);
    // A trigger that raises an exception before any update of setup.config makes the database
    // refuse the next configuration write.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
                                      "CREATE FUNCTION setup.refuse() RETURNS trigger LANGUAGE plpgsql AS"
                                      " $$ BEGIN RAISE EXCEPTION 'read-only'; END $$;"
                                      "CREATE TRIGGER refuse BEFORE UPDATE ON setup.config"
                                      " FOR EACH ROW EXECUTE FUNCTION setup.refuse();")));
    const Reply unsaved =
        install.request("POST", QStringLiteral("/admin/config/zone"), admin, R"({"name": "lab", "networks": ["*"]})");
    // The refused write answers 500, and the history count is unchanged, so no history row is
    // written for a configuration that was not stored.
    EXPECT_EQ(unsaved.code, 500) << unsaved.body.toStdString();
    EXPECT_EQ(count(historyRows), history);
    // The trigger is dropped so that the outage check below starts from a working database.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DROP TRIGGER refuse ON setup.config")));

    // An outage is no wrong key: 503, logged once, and over when it is.
    install.markLog();
    // Connections to the test database are refused from now on, and every existing session to it
    // except this one is ended, so the core loses its connections too.
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"),
                          QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS false").arg(dbname)));
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"),
                          QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                         " WHERE datname = '%1' AND pid <> pg_backend_pid()").arg(dbname)));
    // Until the core has seen its event connection go, a recent entry of
    // its caches may still answer; past an entry's life (5 s) none may.
    EXPECT_TRUE(waitFor([&] { return install.get(QStringLiteral("/admin/config/zone"), admin).code != 200; },
                        10000))
        << install.runLog().toStdString();
    // Three requests during the outage all answer 503 with this body, but the log must mention the
    // 503 answer only once.
    for (int i = 0; i < 3; ++i) {
        const Reply down = install.get(QStringLiteral("/admin/config/zone"), admin);
        EXPECT_EQ(down.code, 503) << down.body.toStdString();
        EXPECT_EQ(down.json(), QJsonObject({{"err", "Service unavailable"}})) << down.body.toStdString();
    }
    EXPECT_EQ(install.runLog().count(QLatin1String("answering 503")), 1) << install.runLog().toStdString();
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"),
                          QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS true").arg(dbname)));
    // Once connections are allowed again the core has to recover by itself within kStartMs.
    EXPECT_TRUE(waitFor([&] { return install.get(QStringLiteral("/admin/config/zone"), admin).code == 200; },
                        kStartMs))
        << install.runLog().toStdString();
    // A wrong key after recovery answers 401, which keeps a bad key apart from the 503 of an
    // outage.
    EXPECT_EQ(install.get(QStringLiteral("/admin/config/zone"), {QStringLiteral("apikey: wrong")}).code, 401);

    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// Faults of a fuzz campaign on import documents: which items are built in
// and which ids an item may have are the core's to say, never the
// document's, and every export imports back to the same configuration.
TEST(CoreProgramTest, ImportTakesNeitherBuiltInStandingNorIdsNoReaderKeeps)
{
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
    const QString dbname = freshDatabase();
    QStringList admin;
    ASSERT_NO_FATAL_FAILURE(firstSetUpServingAdmin(install, dbname, admin));

    // The export of the fresh set-up is the base of every import document below.
    const Reply first = install.get(QStringLiteral("/admin/export"), admin);
    ASSERT_EQ(first.code, 200) << first.body.toStdString();
    const QJsonObject initial = first.json();
    // The first zone of the export must be the built-in Any, which the rows send back changed.
    const QJsonObject any = initial.value(QStringLiteral("config")).toObject().value(QStringLiteral("policy.zone.zone"))
                                .toObject().value(QStringLiteral("items")).toArray().at(0).toObject();
    ASSERT_EQ(any.value(QStringLiteral("name")).toString(), QStringLiteral("Any"));
    // With its time of change, so that sending it again changes nothing.
    const QJsonObject lab{{"id", 5}, {"name", "lab"}, {"networks", QJsonArray{"10.0.0.0/8"}}, {"active", true},
                          {"last_modified", 1}};
    // Returns a copy of the item with the key set, or removed when the value is undefined, so the
    // originals stay as they are.
    const auto with = [](QJsonObject item, const QString &key, const QJsonValue &value) {
        if (value.isUndefined())
            item.remove(key);
        else
            item.insert(key, value);
        return item;
    };
    // The exported document with these zones; a raw id, when given, stands
    // for the last zone's as a client typed it (no reader keeps it whole).
    const auto withZones = [&](const QJsonArray &zones, const char *rawId = nullptr) {
        QJsonObject document = initial;
        QJsonObject config = document.value(QStringLiteral("config")).toObject();
        config.insert(QStringLiteral("policy.zone.zone"), QJsonObject{{"items", zones}});
        document.insert(QStringLiteral("config"), config);
        QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Compact);
        if (rawId)
            text.replace("\"RAW_ID\"", rawId);
        return text;
    };
    const auto import = [&](const QByteArray &body) {
        return install.request("POST", QStringLiteral("/admin/import"), admin, body);
    };
    const auto storedText = [&] {
        return pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0);
    };
    // An export imports back to itself, and then holds nothing to change.
    const auto expectExportSettled = [&] {
        const Reply exported = install.get(QStringLiteral("/admin/export"), admin);
        ASSERT_EQ(exported.code, 200) << exported.body.toStdString();
        const Reply again = import(exported.body);
        EXPECT_TRUE(again.code == 200 || again.code == 304) << again.code << again.body.toStdString();
        const Reply reexported = install.get(QStringLiteral("/admin/export"), admin);
        EXPECT_EQ(reexported.json(), exported.json()) << reexported.body.toStdString();
        EXPECT_EQ(import(reexported.body).code, 304);
    };
    const auto code = [&](const QByteArray &method, const QString &target) {
        return install.request(method, target, admin).code;
    };

    // The range is 1 to 9007199254740991, the largest integer a double holds exactly; %1 takes the
    // id as the core prints it.
    const QString outOfRange =
        QStringLiteral(R"(Invalid configuration: policy.zone.zone: item "lab" has id %1, not a whole number from 1 )"
                       "to 9007199254740991");
    // An undefined value makes with remove the id key entirely.
    const QJsonValue absent(QJsonValue::Undefined);
    // The RAW_ID string marks where withZones puts a raw id text.
    const QJsonObject rawLab = with(lab, "id", "RAW_ID");
    const struct
    {
        const char *name;
        QJsonArray zones;
        int code;
        QString err;              // empty: no error
        // Rows that give only four values leave rawId null, and withZones then keeps the text as
        // it is.
        const char *rawId = nullptr;
    } rows[] = {
        // "mutable" as sent decides nothing: these change nothing at all.
        {"built-in sent mutable", {with(any, "mutable", true)}, 304, {}},
        {"built-in sent mutable as a number", {with(any, "mutable", 1.5)}, 304, {}},
        {"ordinary item without mutable", {any, lab}, 200, {}},
        {"ordinary item sent immutable", {any, with(lab, "mutable", false)}, 304, {}},
        {"ordinary item, mutable empty", {any, with(lab, "mutable", "")}, 304, {}},
        {"ordinary item, mutable null", {any, with(lab, "mutable", QJsonValue::Null)}, 304, {}},
        // A built-in keeps its id; every item has one.
        {"built-in under another id", {with(any, "id", 99), lab}, 400,
         R"(Invalid configuration: policy.zone.zone: built-in item 1 "Any" cannot take id 99)"},
        {"built-in without an id", {with(any, "id", absent), lab}, 400,
         R"(Invalid configuration: policy.zone.zone: item "Any" has no id)"},
        // Ids no route or re-import could find again.
        {"id an object", {any, with(lab, "id", QJsonObject{{"a", 1}})}, 400, outOfRange.arg(R"({"a":1})")},
        {"id an empty text", {any, with(lab, "id", "")}, 400, outOfRange.arg(R"("")")},
        {"id 1e300", {any, rawLab}, 400, outOfRange.arg("1e+300"), "1e300"},
        {"id 2^64 - 1", {any, rawLab}, 400, outOfRange.arg("18446744073709552000"), "18446744073709551615"},
        {"id 2^53", {any, rawLab}, 400, outOfRange.arg("9007199254740992"), "9007199254740992"},
        {"id 0", {any, with(lab, "id", 0)}, 400, outOfRange.arg("0")},
    };
    // Each row starts from the stored configuration of the rows before it; the one 200 row leaves
    // lab stored, so the later 304 rows change nothing.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString stored = storedText();
        // The double 1e300 prints as 1e+300 and 2^64 - 1 as 18446744073709552000, which is why
        // those rows expect these texts in the error.
        const Reply reply = import(withZones(row.zones, row.rawId));
        EXPECT_EQ(reply.code, row.code) << reply.body.toStdString();
        if (!row.err.isEmpty())
            EXPECT_EQ(reply.json(), QJsonObject({{"err", row.err}})) << reply.body.toStdString();
        // Any answer but 200 must leave the stored configuration exactly as it was.
        if (row.code != 200)
            EXPECT_EQ(storedText(), stored);
        // Whatever the row did, the configuration it leaves must export and import back without
        // change.
        expectExportSettled();
    }

    // The built-in stays, the imported item goes, and so does one left out
    // of a later import.
    EXPECT_EQ(install.request("DELETE", QStringLiteral("/admin/config/zone/1"), admin).json(),
              QJsonObject({{"err", "Item cannot be changed"}}));
    EXPECT_EQ(code("DELETE", QStringLiteral("/admin/config/zone/5")), 200);
    // Zone 6 is sent as immutable, yet the import still replaces it when a later import leaves it
    // out, so it answers 404.
    ASSERT_EQ(import(withZones({any, with(with(lab, "id", 6), "mutable", false)})).code, 200);
    ASSERT_EQ(import(withZones({any})).code, 200);
    EXPECT_EQ(code("GET", QStringLiteral("/admin/config/zone/6")), 404);
    expectExportSettled();

    // The largest id is served exactly, and leaves none to hand out.
    ASSERT_EQ(import(withZones({any, rawLab}, "9007199254740991")).code, 200);
    const Reply largest = install.get(QStringLiteral("/admin/config/zone/9007199254740991"), admin);
    EXPECT_EQ(largest.code, 200) << largest.body.toStdString();
    EXPECT_EQ(largest.json().value(QStringLiteral("name")).toString(), QStringLiteral("lab"));
    // With the largest id taken, a new zone has no id left and is refused with 400 and this text.
    const Reply none = install.request("POST", QStringLiteral("/admin/config/zone"), admin,
                                       R"({"name": "next", "networks": ["*"]})");
    EXPECT_EQ(none.code, 400) << none.body.toStdString();
    EXPECT_EQ(none.json(),
              QJsonObject({{"err", "No item id left for type zone: the largest, 9007199254740991, is taken"}}));
    expectExportSettled();
    // Ids out of the range are no route's.
    for (const char *target : {"/admin/config/zone/0", "/admin/config/zone/9007199254740992",
                               "/admin/config/zone/18446744073709551615", "/admin/config/zone/18446744073709551616"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(code("GET", QString::fromLatin1(target)), 404);
    }

    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

} // namespace
