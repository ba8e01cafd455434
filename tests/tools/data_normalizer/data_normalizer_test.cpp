// The data normalizer as a whole program against a real PostgreSQL server.
#include "support/pg_cluster.h"
#include "support/product_folder.h"
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <vector>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::RunResult;

// Every test in this file reaches the one PostgreSQL server held by the environment registered
// below; each test makes its own databases on it, so tests share the server but never the data.
test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

// Registering during static initialization makes gtest set the server up before any test here runs
// and tear it down after the last one; the pointer is kept only so the call has somewhere to go.
const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The serial id gives each row a stable order for result comparisons and lets a test insert rows
// by explicit id. Nothing here keeps (instance_id, request_id) unique, so the same request may
// appear twice.
const char *const Schema = R"(
CREATE SCHEMA warehouse;
CREATE TABLE warehouse.control_refresh (instance_id integer PRIMARY KEY, last_request_id bigint NOT NULL);
CREATE SCHEMA scan;
CREATE TABLE scan.file (id serial PRIMARY KEY, instance_id integer NOT NULL,
                        request_id bigint NOT NULL, filetype_details text);
)";

// One installation: settings file in the working directory, data folder,
// connection-information file pointing at the test server. A cluster a
// local record leads the normalizer to start ends with the test process.
class Installation
{
public:
    // The logs folder is made before the settings and the record are written, so the program can
    // open its log there. The first record is always "remote", which points the run at the test
    // server. A test wanting a local cluster calls writeRecord again to replace it.
    explicit Installation(const QString &dbname)
    {
        EXPECT_TRUE(m_dir.isValid());
        QDir().mkpath(logsDirectory());
        test::writeProductSettings(m_dir.path(), dataDirectory());
        writeRecord(dbname, QStringLiteral("remote"));
    }

    QString path() const { return m_dir.path(); }
    QString dataDirectory() const { return m_dir.filePath(QStringLiteral("data")); }
    QString logsDirectory() const { return dataDirectory() + QStringLiteral("/logs"); }
    // The name carries the current date as yyyyMMdd. It is computed when called, so a run and its
    // check must fall on the same day to name the same file.
    QString logPath() const
    {
        return logsDirectory() + QStringLiteral("/data_normalizer-%1.log")
                                     .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    }
    // Returns an empty string both for a missing file and for an empty one. Callers that expect
    // "no log" accept either.
    QString logText() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Passes the connection details as JSON on the helper program's standard input. The helper
    // writes the connection-information file into the installation folder. The type is "remote" or
    // "local", as the callers below use it.
    void writeRecord(const QString &dbname, const QString &type)
    {
        const QString json = QStringLiteral(
            R"({"host":"127.0.0.1","port":%1,"user":"%2","password":"%3","type":"%4","dbname":"%5",)"
            R"("instance_name":"inst01","private_password":"0123456789abcdef0123456789abcdef"})")
                                 .arg(pg().port()).arg(pg().user(), pg().password(), type, dbname);
        QProcess tool;
        // The helper's only argument is the installation folder. The 30-second wait bounds a hung
        // helper. An ASSERT failing here leaves only writeRecord: the calling test is marked
        // failed but keeps running.
        tool.start(QStringLiteral(POSTGRES_INFO_PROGRAM), {m_dir.path()});
        ASSERT_TRUE(tool.waitForStarted());
        tool.write(json.toUtf8());
        tool.closeWriteChannel();
        ASSERT_TRUE(tool.waitForFinished(30000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    // The program runs with the installation folder as its working directory, which is where its
    // settings file lies. No arguments means a normal normalization.
    RunResult run(const QStringList &arguments = {}) const
    {
        return test::runProgram(QStringLiteral(NORMALIZER_PROGRAM), arguments, m_dir.path());
    }

private:
    // Every path this class hands out lies under this folder.
    test::ProductFolder m_dir;
};

// The static counter gives each call a new name (norm_1, norm_2, ...). The cases inside one test
// therefore never share a database either.
QString freshDatabase(bool withSchema = true)
{
    static int counter = 0;
    const QString name = QStringLiteral("norm_%1").arg(++counter);
    // EXPECT is used because the function returns a value. A failure is recorded, but the name is
    // still returned, and the caller carries on.
    EXPECT_TRUE(pg().createDatabase(name)) << pg().lastError().toStdString();
    if (withSchema) {
        EXPECT_TRUE(pg().exec(name, QString::fromLatin1(Schema))) << pg().lastError().toStdString();
    }
    return name;
}

// Makes an SQL string literal by doubling single quotes, so it's becomes 'it''s'. Backslashes are
// left as they are. The stored text equals the raw string only if the server reads backslashes in
// ordinary literals as plain characters.
QString sqlText(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Pairs the text stored before a run with the text expected after it. Every text is a JSON
// document, and the test checks that each result parses as JSON.
struct RepairCase
{
    const char *name;
    const char *stored;
    const char *expected;
};

// Backslashes here are the stored characters (raw strings).
const RepairCase repairCases[] = {
    {"paired surrogates stay", R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},
    {"paired in capitals stay", R"({"a":"\uD83D\uDE00 \u00e9"})", R"({"a":"\uD83D\uDE00 \u00e9"})"},
    {"lone high", R"({"a":"\ud83d"})", R"({"a":"\\ud83d"})"},
    {"lone low", R"({"a":"\ude00"})", R"({"a":"\\ude00"})"},
    {"low before high", R"({"a":"\ude00\ud83d"})", R"({"a":"\\ude00\\ud83d"})"},
    {"code point 0", R"({"a":"\u0000"})", R"({"a":"\\u0000"})"},
    {"backslash x", R"({"a":"\x41"})", R"({"a":"\\x41"})"},
    {"capital escapes", R"({"a":"\X41 \U0000"})", R"({"a":"\\X41 \\U0000"})"},
    {"escaped backslash before x is kept", R"({"a":"\\x41"})", R"({"a":"\\x41"})"},
    {"odd run before x", R"({"a":"\\\x41"})", R"({"a":"\\\\x41"})"},
    {"literal high then lone low", R"({"a":"\\ud83d\ude00"})", R"({"a":"\\ud83d\\ude00"})"},
    {"high then escaped backslash", R"({"a":"\ud83d\\\ude00"})", R"({"a":"\\ud83d\\\\ude00"})"},
    {"escaped backslash then pair", R"({"a":"\\\ud83d\ude00"})", R"({"a":"\\\ud83d\ude00"})"},
    {"high then x", R"({"a":"\ud83d\x41"})", R"({"a":"\\ud83d\\x41"})"},
    {"several in a row", R"({"a":"\x\x\u0000\ud800\udbff\udfff"})", R"({"a":"\\x\\x\\u0000\\ud800\udbff\udfff"})"},
    {"valid json untouched", R"({"a":"ok \\ \" \n \u00e9","b":[1,2]})", R"({"a":"ok \\ \" \n \u00e9","b":[1,2]})"},
};

// Row ids run 1..16 in case order, so the results, ordered by id, line up index by index with
// repairCases. Request ids are 201..216, all above instance 1's last request of 100, so every row
// is in range for the repair.
TEST(DataNormalizerTest, RepairsBrokenEscapesOnlyAndOnlyOnce)
{
    const QString db = freshDatabase();
    Installation install(db);
    QString sql = QStringLiteral("INSERT INTO warehouse.control_refresh VALUES (1, 100);");
    int id = 0;
    for (const RepairCase &c : repairCases) {
        ++id;
        sql += QStringLiteral("INSERT INTO scan.file (id, instance_id, request_id, filetype_details) "
                              "VALUES (%1, 1, %2, %3);")
                   .arg(id).arg(200 + id).arg(sqlText(QString::fromUtf8(c.stored)));
    }
    ASSERT_TRUE(pg().exec(db, sql)) << pg().lastError().toStdString();

    const RunResult r = install.run();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The whole standard output is compared: the log path line, then exactly one "done" line for
    // instance 1. No line is printed per row.
    EXPECT_EQ(r.out, QStringLiteral("File log: %1\nData normalization is done, data: filetype_details, instance id: 1\n")
                         .arg(install.logPath()));
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_TRUE(install.logText().contains(
        QStringLiteral(": Data normalization is done, data: filetype_details, instance id: 1\n")));
    // The first line written to the log carries the INFO tag.
    EXPECT_TRUE(install.logText().startsWith(QStringLiteral("[INFO\t] ")));

    const auto rows = pg().query(db, QStringLiteral(
        "SELECT id, filetype_details, xmin::text, filetype_details::jsonb IS NOT NULL FROM scan.file ORDER BY id"));
    ASSERT_EQ(rows.size(), int(std::size(repairCases)));
    QStringList versions;
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(repairCases[i].name);
        EXPECT_EQ(rows[i][1], QString::fromUtf8(repairCases[i].expected));
        EXPECT_EQ(rows[i][3], QStringLiteral("t"));
        versions << rows[i][2];
    }

    // Rows that needed nothing were not rewritten, and a second run writes nothing.
    const auto untouched = pg().query(db, QStringLiteral(
        "SELECT count(*) FROM scan.file WHERE xmin = (SELECT xmin FROM scan.file WHERE id = 1)"));
    ASSERT_EQ(untouched.size(), 1);
    // Rows that were never rewritten keep the xmin of the single exec that inserted them all. Five
    // cases need no change: the two paired-surrogate cases, "escaped backslash before x is kept",
    // "escaped backslash then pair" and "valid json untouched". Row 1 is one of them.
    EXPECT_EQ(untouched[0][0], QStringLiteral("5"));

    // Comparing every row's xmin with the first run's values shows the second run rewrote nothing,
    // not even with equal text.
    EXPECT_EQ(install.run().exitCode, 0);
    QStringList after;
    for (const QStringList &row : pg().query(db, QStringLiteral("SELECT xmin::text FROM scan.file ORDER BY id")))
        after << row[0];
    EXPECT_EQ(after, versions);
}

// Instance 3's last request is 100, so its request 100 stays and only 101 is repaired. Instance
// 2's last request is 0, so its request 1 is repaired. Instance 4 has no control_refresh row, so
// its request 500 stays. The output names instance 2 before instance 3, though instance 3 was
// inserted first.
TEST(DataNormalizerTest, OnlyRowsAboveEachInstancesLastRequest)
{
    const QString db = freshDatabase();
    Installation install(db);
    ASSERT_TRUE(pg().exec(db, QStringLiteral(R"(
        INSERT INTO warehouse.control_refresh VALUES (3, 100), (2, 0);
        INSERT INTO scan.file (instance_id, request_id, filetype_details) VALUES
          (3, 100, '\x'), (3, 101, '\x'), (2, 1, '\x'), (4, 500, '\x');
    )"))) << pg().lastError().toStdString();

    const RunResult r = install.run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.endsWith(QStringLiteral(
        "instance id: 2\nData normalization is done, data: filetype_details, instance id: 3\n")))
        << r.out.toStdString();
    const auto rows = pg().query(db, QStringLiteral(
        "SELECT instance_id, request_id, filetype_details FROM scan.file ORDER BY instance_id, request_id"));
    const QVector<QStringList> expected{
        {"2", "1", R"(\\x)"}, {"3", "100", R"(\x)"}, {"3", "101", R"(\\x)"}, {"4", "500", R"(\x)"}};
    EXPECT_EQ(rows, expected);
}

// The trigger raises on any update of an instance-1 row. The run still exits 0, reports instance 1
// as a warning and repairs instance 2.
TEST(DataNormalizerTest, OneFailingInstanceDoesNotStopTheOthers)
{
    const QString db = freshDatabase();
    Installation install(db);
    ASSERT_TRUE(pg().exec(db, QStringLiteral(R"(
        INSERT INTO warehouse.control_refresh VALUES (1, 0), (2, 0);
        INSERT INTO scan.file (instance_id, request_id, filetype_details) VALUES (1, 1, '\x'), (2, 1, '\x');
        CREATE FUNCTION scan.refuse() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
          IF NEW.instance_id = 1 THEN RAISE EXCEPTION 'instance one is locked'; END IF;
          RETURN NEW;
        END $$;
        CREATE TRIGGER refuse BEFORE UPDATE ON scan.file FOR EACH ROW EXECUTE FUNCTION scan.refuse();
    )"))) << pg().lastError().toStdString();

    const RunResult r = install.run();
    EXPECT_EQ(r.exitCode, 0);
    // Standard error gets one warning line without the cause. The server's message appears only in
    // the log, after the failure line that ends in ". ".
    EXPECT_EQ(r.err, QStringLiteral("WARNING: Data normalization is failed, data: filetype_details, instance id: 1\n"));
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("Data normalization is done, data: filetype_details, instance id: 2\n")));
    const QString log = install.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[WARNING] ")));
    EXPECT_TRUE(log.contains(QStringLiteral("Data normalization is failed, data: filetype_details, instance id: 1. ")));
    EXPECT_TRUE(log.contains(QStringLiteral("instance one is locked")));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO\t] ")));
    EXPECT_EQ(pg().query(db, QStringLiteral("SELECT filetype_details FROM scan.file ORDER BY instance_id")),
              (QVector<QStringList>{{R"(\x)"}, {R"(\\x)"}}));
}

// Every case gets a fresh database holding one damaged row (instance 1, request 5). There is no
// control_refresh row unless prepare adds one, so a plain run finds no instance to repair.
TEST(DataNormalizerTest, ExitCodes)
{
    struct Case
    {
        const char *name;
        // Runs after the database and the installation exist. It may replace the connection record
        // or alter the database.
        std::function<void(Installation &, QString &db)> prepare;
        QStringList arguments;
        int exitCode;
        QString out;   // after the "File log" line
        QString err;
        QString logLine; // a text the log file must hold; empty: the log stays empty
    };
    const std::vector<Case> cases{
        {"help", {}, {"--help"}, 1,
         "Usage:\n * quorvex-data-normalizer\n Options and arguments (and corresponding environment variables):\n"
         " * no options\t: Normalize the data, default: filetype details\n * -h\t\t: (--help) instruction\n"
         " More: docs/data-normalizer.md in the source tree\n",
         "", ""},
        {"short help", {}, {"-h"}, 1, "Usage:\n", "", ""},
        // A command line it cannot use touches no database.
        {"help with more is no help", {}, {"-h", "x"}, 2, "",
         "quorvex-data-normalizer: takes no argument but -h or --help alone, not '-h x'; "
         "see quorvex-data-normalizer --help\n",
         ""},
        {"help twice", {}, {"-h", "-h"}, 2, "",
         "quorvex-data-normalizer: takes no argument but -h or --help alone, not '-h -h'; "
         "see quorvex-data-normalizer --help\n",
         ""},
        {"an unknown option", [](Installation &i, QString &) { i.writeRecord("no_such_db", "remote"); }, {"--bogus"}, 2, "",
         "quorvex-data-normalizer: takes no argument but -h or --help alone, not '--bogus'; "
         "see quorvex-data-normalizer --help\n",
         ""},
        {"a word", [](Installation &i, QString &) { i.writeRecord("no_such_db", "remote"); }, {"x"}, 2, "",
         "quorvex-data-normalizer: takes no argument but -h or --help alone, not 'x'; "
         "see quorvex-data-normalizer --help\n",
         ""},
        {"empty instance table", {}, {}, 0, "", "", ""},
        // The set-up's schema check meets it first, and names where and what
        // the server said, in the log as on standard error.
        {"unknown database",
         [](Installation &i, QString &) { i.writeRecord("no_such_db", "remote"); }, {}, 1, "",
         QStringLiteral("ERROR: Could not check the database no_such_db on 127.0.0.1:%1 for an upgrade: the version of "
                        "its schema \"auditlog\" could not be read: connection to server at \"127.0.0.1\", port %1 "
                        "failed: FATAL: database \"no_such_db\" does not exist\n")
             .arg(pg().port()),
         "[ERROR\t] %1: Failed to init Postgres service\n"},
        {"select fails",
         [](Installation &, QString &db) { ASSERT_TRUE(pg().exec(db, "DROP SCHEMA warehouse CASCADE")); }, {}, 1, "",
         "ERROR: Data normalization is failed.\n", "Select all last_request_id unsuccessfully. "},
        {"local server not usable",
         [](Installation &i, QString &) {
             // A cluster folder that is no cluster: pg_ctl status can tell
             // neither way, and the run names it with what pg_ctl said
             // (%1: the cluster folder; the rest is pg_ctl's).
             QDir().mkpath(i.dataDirectory() + "/pg_data");
             // A plain file makes pg_data a non-empty folder that holds no cluster.
             QFile f(i.dataDirectory() + "/pg_data/not-a-cluster");
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // The record is local. Its database name is the installation folder's last path
             // segment.
             i.writeRecord(i.path().section('/', -1), "local");
         },
         {}, 1, "",
         "ERROR: Whether a server runs on the database cluster %1 is unknown: pg_ctl status ended with 4: pg_ctl: ",
         "Failed to init Postgres service\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString db = freshDatabase();
        Installation install(db);
        // This row is the witness checked at the end of the loop: every case that must not repair
        // leaves its single backslash in place.
        ASSERT_TRUE(pg().exec(db, "INSERT INTO scan.file (instance_id, request_id, filetype_details) VALUES (1, 5, '\\x')"));
        if (c.prepare)
            c.prepare(install, db);
        const RunResult r = install.run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        const QString fileLog = QStringLiteral("File log: %1\n").arg(install.logPath());
        ASSERT_TRUE(r.out.startsWith(fileLog)) << r.out.toStdString();
        // Only this case compares a prefix, since the full help text is already checked by "help".
        if (QString(c.name) == "short help")
            EXPECT_TRUE(r.out.mid(fileLog.size()).startsWith(c.out));
        else
            EXPECT_EQ(r.out.mid(fileLog.size()), c.out);
        // Here "%1" stands for the cluster folder. Only the start of standard error is compared,
        // because pg_ctl's own words follow it.
        if (c.err.contains("%1")) {
            EXPECT_TRUE(r.err.startsWith(c.err.arg(install.dataDirectory() + "/pg_data"))) << r.err.toStdString();
        } else {
            EXPECT_EQ(r.err.toStdString(), c.err.toStdString());
        }
        const QString log = install.logText();
        if (c.logLine.isEmpty()) {
            EXPECT_TRUE(log.isEmpty()) << log.toStdString();
        } else if (c.logLine.contains("%1")) {
            EXPECT_TRUE(log.startsWith(c.logLine.section("%1", 0, 0))) << log.toStdString();
            EXPECT_TRUE(log.endsWith(c.logLine.section("%1", 1))) << log.toStdString();
        } else {
            EXPECT_TRUE(log.contains(c.logLine)) << log.toStdString();
        }
        // Nothing was repaired outside a normal normalization.
        if (c.exitCode != 0 || !c.arguments.isEmpty()) {
            const auto rows = pg().query(db, "SELECT filetype_details FROM scan.file");
            if (!rows.isEmpty()) {
                EXPECT_EQ(rows[0][0], R"(\x)");
            }
        }
    }
}

TEST(DataNormalizerTest, SettingsAndLogFileFailures)
{
    {
        SCOPED_TRACE("log folder is a file");
        Installation install(freshDatabase());
        // With a plain file where the logs folder should be, the log cannot be opened. The run
        // stops before printing anything, so standard output stays empty.
        QDir(install.logsDirectory()).removeRecursively();
        QFile blocker(install.logsDirectory());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const RunResult r = install.run();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_EQ(r.err, QStringLiteral("ERROR: Cannot open file log: %1 (Can't use folder %2: it is not a folder)\n")
                             .arg(install.logPath(), install.logsDirectory()));
    }
    {
        SCOPED_TRACE("required key missing");
        Installation install(freshDatabase());
        // The settings are an INI file in the installation folder whose name holds the backslashes
        // literally. Removing one required key must stop the run before any log line.
        QSettings settings(install.path() + QStringLiteral("/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"),
                           QSettings::IniFormat);
        settings.remove(QStringLiteral("global/restport"));
        settings.sync();
        const RunResult r = install.run();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_EQ(r.err, QStringLiteral("ERROR: Required key missing from config: global/restport (in %1)\n")
                             .arg(install.path() + QStringLiteral("/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora")));
    }
    {
        SCOPED_TRACE("appends on the same day");
        const QString db = freshDatabase();
        Installation install(db);
        // Instance 7 has nothing to repair but still gets its "done" line. Two runs on the same
        // day must leave two such lines in one file, so the second run appends rather than
        // truncates.
        ASSERT_TRUE(pg().exec(db, "INSERT INTO warehouse.control_refresh VALUES (7, 0)"));
        EXPECT_EQ(install.run().exitCode, 0);
        EXPECT_EQ(install.run().exitCode, 0);
        EXPECT_EQ(install.logText().count(QStringLiteral("instance id: 7\n")), 2);
    }
}

// Another account that can write the logs folder could make the run, as
// root, write into a file of its choosing: such a folder, and a link at the
// log path, are refused before anything is repaired.
TEST(DataNormalizerTest, RefusesALogFileOthersCouldRedirect)
{
    QTemporaryDir outside;
    const QString victim = outside.filePath("secret");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("root only\n");
    }
    // Mode 0600 lets the final check see that the file's group and other permission bits are
    // unchanged.
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0600), 0);

    struct Case
    {
        const char *name;
        std::function<void(const Installation &)> plant;
        QString reason; // %1: the logs folder
    };
    const std::vector<Case> cases{
        {"folder writable by others",
         [](const Installation &i) { ASSERT_EQ(::chmod(QFile::encodeName(i.logsDirectory()).constData(), 01777), 0); },
         "Can't use folder %1: it is writable by other users"},
        {"link at the log path", [&](const Installation &i) { ASSERT_TRUE(QFile::link(victim, i.logPath())); },
         "it is a symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString db = freshDatabase();
        Installation install(db);
        ASSERT_TRUE(pg().exec(db, "INSERT INTO warehouse.control_refresh VALUES (1, 0);"
                                  "INSERT INTO scan.file (instance_id, request_id, filetype_details) VALUES (1, 1, '\\x')"));
        c.plant(install);
        const RunResult r = install.run();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_EQ(r.err, QStringLiteral("ERROR: Cannot open file log: %1 (%2)\n")
                             .arg(install.logPath(), c.reason.arg(install.logsDirectory())));
        // The refusal comes before any repair, so the row keeps its single backslash.
        EXPECT_EQ(pg().query(db, "SELECT filetype_details FROM scan.file"), (QVector<QStringList>{{R"(\x)"}}));
    }
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file's content and mode are unchanged across both cases: nothing was written through the
    // link.
    EXPECT_EQ(f.readAll(), QByteArray("root only\n"));
    EXPECT_EQ(f.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup), 0);
}

// A small tmpfs mounted over the logs folder and filled to the last page:
// the log file opens, but no line fits.
class FullLogsFolder
{
public:
    explicit FullLogsFolder(const QString &folder)
        : m_folder(QFile::encodeName(folder))
    {
        // Mounting over the folder hides what Installation put there. MS_NOEXEC and the others
        // only narrow what the small file system allows. 64k is 65536 bytes, which is 16 pages of
        // 4096.
        if (::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") != 0) {
            m_error = QStringLiteral("mount: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_mounted = true;
        QFile filler(folder + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            m_error = filler.errorString();
            return;
        }
        const QByteArray page(4096, 'f');
        // The loop stops at the first short write. The cap of 64 pages (262144 bytes) is only an
        // upper bound; the file system fills after about 16 pages.
        for (int i = 0; i < 64 && filler.write(page) == page.size(); ++i) {
        }
        QFile probe(folder + QStringLiteral("/probe"));
        // The state the test needs is a log that opens but takes no line. So the probe must open
        // and then fail its one-byte write; any other outcome is reported.
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || probe.write("x", 1) == 1)
            m_error = QStringLiteral("the file system did not fill up");
        probe.remove();
    }
    ~FullLogsFolder()
    {
        // MNT_DETACH unmounts even if the folder is still in use, so the tmpfs never outlives the
        // test.
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    // Copying is deleted so exactly one object unmounts the folder.
    FullLogsFolder(const FullLogsFolder &) = delete;
    FullLogsFolder &operator=(const FullLogsFolder &) = delete;

    // Empty when the folder is mounted and full.
    QString error() const { return m_error; }

private:
    QByteArray m_folder;
    bool m_mounted = false;
    QString m_error;
};

TEST(DataNormalizerTest, FullLogsFolderStillRepairsAndEndsWithOne)
{
    // Mounting requires root, so without it the test is skipped rather than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QString db = freshDatabase();
    Installation install(db);
    ASSERT_TRUE(pg().exec(db, "INSERT INTO warehouse.control_refresh VALUES (1, 0), (2, 0);"
                              "INSERT INTO scan.file (instance_id, request_id, filetype_details) "
                              "VALUES (1, 1, '\\x'), (2, 1, '\\x')"));
    // Mounted after the database and installation are ready, so the run's log file is created on
    // the full file system.
    const FullLogsFolder full(install.logsDirectory());
    ASSERT_TRUE(full.error().isEmpty()) << full.error().toStdString();

    const RunResult r = install.run();

    EXPECT_EQ(r.exitCode, 1);
    // Said once, however many lines were lost.
    EXPECT_EQ(r.err, QStringLiteral("ERROR: Cannot write file log: %1\n").arg(install.logPath()));
    // Standard output still carries every "done" line. Both instances were repaired although no
    // log line could be written.
    EXPECT_EQ(r.out, QStringLiteral("File log: %1\n"
                                    "Data normalization is done, data: filetype_details, instance id: 1\n"
                                    "Data normalization is done, data: filetype_details, instance id: 2\n")
                         .arg(install.logPath()));
    EXPECT_EQ(pg().query(db, "SELECT filetype_details FROM scan.file ORDER BY instance_id"),
              (QVector<QStringList>{{R"(\\x)"}, {R"(\\x)"}}));
    // Read while the tmpfs is still mounted, so it sees the file the run opened there, which
    // received no byte.
    EXPECT_TRUE(install.logText().isEmpty());
}

// Every file and folder under root, with its content, but the run's own log.
QMap<QString, QByteArray> snapshot(const QString &root, const QString &logPath)
{
    // Folders are recorded as "<folder>" and links as "<link>" without being followed. Files are
    // recorded with their content. The log is left out because every run appends to it.
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == logPath)
            continue;
        QByteArray content = "<folder>";
        if (it.fileInfo().isSymLink()) {
            content = "<link>";
        } else if (it.fileInfo().isFile()) {
            QFile file(path);
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        entries.insert(path, content);
    }
    return entries;
}

// A connection file that is there but cannot be deciphered ends the run
// with its reason on standard error and in the log, exit code 1, and
// nothing touched: no file written or moved, no cluster, no repair. A
// second run finds everything as the first left it.
TEST(DataNormalizerTest, UndecipherableConnectionFileEndsTheRunTouchingNothing)
{
    struct Case
    {
        const char *name;
        std::function<void(Installation &)> spoil;
    };
    const std::vector<Case> cases{
        {"cut short",
         [](Installation &i) {
             // Halving the file leaves a truncated connection file.
             QFile f(i.path() + QStringLiteral("/quorvex_postgres.dat"));
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.resize(f.size() / 2));
         }},
        {"empty",
         [](Installation &i) {
             // Opening with Truncate and writing nothing leaves an empty file.
             QFile f(i.path() + QStringLiteral("/quorvex_postgres.dat"));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
         }},
        {"another key",
         [](Installation &i) {
             // Only a file beside the .dat one gets other content; the .dat file stays as
             // writeRecord wrote it. The reported reason still names the .dat file.
             QFile f(i.path() + QStringLiteral("/quorvex_postgres.cat"));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write(QByteArray("another key of 24 bytes!"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString db = freshDatabase();
        Installation install(db);
        ASSERT_TRUE(pg().exec(db, "INSERT INTO warehouse.control_refresh VALUES (1, 0);"
                                  "INSERT INTO scan.file (instance_id, request_id, filetype_details) "
                                  "VALUES (1, 5, '\\x')"));
        // A local record: read as it was before, the run would set up a cluster.
        install.writeRecord(db, QStringLiteral("local"));
        // The snapshot is taken after the spoiling, so any file the run writes or moves shows up
        // as a difference.
        c.spoil(install);
        const QMap<QString, QByteArray> before = snapshot(install.path(), install.logPath());
        const QString infoFile = install.path() + QStringLiteral("/quorvex_postgres.dat");
        const QString reason =
            QStringLiteral("Cannot read postgres information file %1: config file is invalid, host is empty")
                .arg(infoFile);

        // The counts grow by one reason line and two ERROR lines per run. After run 2 the log
        // holds the reason twice and four ERROR lines, so each run writes exactly two error lines,
        // one of them the reason.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            const RunResult r = install.run();
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, QStringLiteral("File log: %1\n").arg(install.logPath()));
            EXPECT_EQ(r.err, QStringLiteral("ERROR: %1\n").arg(reason));
            const QString log = install.logText();
            EXPECT_EQ(log.count(QStringLiteral(": %1\n").arg(reason)), run) << log.toStdString();
            EXPECT_EQ(log.count(QStringLiteral("[ERROR\t] ")), 2 * run) << log.toStdString();
            EXPECT_EQ(snapshot(install.path(), install.logPath()), before);
            // No pg_data folder appears: the local record never led the run to set up a cluster.
            EXPECT_FALSE(QFileInfo::exists(install.dataDirectory() + QStringLiteral("/pg_data")));
        }
        // The damaged row survives both runs untouched.
        EXPECT_EQ(pg().query(db, "SELECT filetype_details FROM scan.file"), (QVector<QStringList>{{R"(\x)"}}));
    }
}

} // namespace
