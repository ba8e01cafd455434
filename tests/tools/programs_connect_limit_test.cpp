// The database's programs against a server that accepts and never answers,
// here after declining TLS so that each is caught in its log-in: each gives
// up after the connect limit, as for a server that refuses, and ends with
// an error instead of waiting for as long as the server holds it, said in
// an "ERROR: " line on standard error that names the port. They run
// side by side, each with a silent server and an installation of its own.
#include "common/crypto/passwordkey.h"
#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresinfofile.h"
#include "support/program_run.h"
#include "support/silent_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

// An installation whose connection record leads to a remote server at port.
void writeInstallation(const QTemporaryDir &dir, int port)
{
    const QString data = dir.filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/logs")));
    test::writeProductSettings(dir.path(), data);
    vrk::core::PostgresInfo info;
    info.type = QStringLiteral("remote");
    info.host = QStringLiteral("127.0.0.1");
    info.port = port;
    info.user = QStringLiteral("quorvex");
    info.password = QStringLiteral("Silent-Pass1");
    info.dbname = QStringLiteral("silent_db");
    info.instance_name = QStringLiteral("inst01");
    const vrk::core::PostgresInfoPaths paths = vrk::core::PostgresInfoPaths::inFolder(dir.path());
    vrk::PasswordKey key;
    key.setKeyFile(paths.keyFile);
    ASSERT_TRUE(vrk::core::PostgresInfoFile::write(key, info, paths.infoFile));
}

TEST(ProgramsConnectLimitTest, EachProgramGivesUpOnASilentServerAndSaysWhere)
{
    const struct
    {
        const char *program;
        // Its tries: the migration program tries the maintenance database
        // after its own; the normalizer's set-up tries three times to read
        // the schema versions, and a database it could not read ends it.
        int connections;
        // On standard error; %1 is the port.
        const char *reason;
        // In the log file it names on standard output, or nullptr.
        const char *logLine;
    } rows[] = {
        {MIGRATE_PROGRAM, 2,
         "ERROR: Migration failed: connection to server at \"127.0.0.1\", port %1 failed: no answer within 10 s\n",
         nullptr},
        {UPGRADE_PROGRAM, 1,
         "ERROR: Upgrade failed: connection to server at \"127.0.0.1\", port %1 failed: no answer within 10 s\n",
         nullptr},
        {NORMALIZER_PROGRAM, 3,
         "ERROR: Could not check the database silent_db on 127.0.0.1:%1 for an upgrade: the version of its schema "
         "\"auditlog\" could not be read: connection to server at \"127.0.0.1\", port %1 failed: ",
         "Could not check the database silent_db on 127.0.0.1:"},
    };
    struct Run
    {
        std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
        std::unique_ptr<test::SilentServer> hole = std::make_unique<test::SilentServer>(true);
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    };
    std::vector<Run> runs(std::size(rows));
    for (size_t i = 0; i < runs.size(); ++i) {
        Run &run = runs[i];
        ASSERT_TRUE(run.dir->isValid());
        ASSERT_TRUE(run.hole->start()) << run.hole->error().toStdString();
        ASSERT_NO_FATAL_FAILURE(writeInstallation(*run.dir, run.hole->port()));
        run.process->setWorkingDirectory(run.dir->path());
        run.process->start(QString::fromUtf8(rows[i].program), QStringList());
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rows[i].program);
        QProcess &process = *runs[i].process;
        // A generous guard, not a measure: without a limit they never end.
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished(10000);
            ADD_FAILURE() << "still waiting on the silent server";
            continue;
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString said = QString::fromUtf8(process.readAllStandardError());
        QString reason = QString::fromLatin1(rows[i].reason);
        reason.replace(QLatin1String("%1"), QString::number(runs[i].hole->port()));
        EXPECT_TRUE(said.startsWith(reason)) << said.toStdString();
        EXPECT_EQ(said.count(QLatin1Char('\n')), 1) << said.toStdString();
        if (rows[i].logLine) {
            const int at = out.indexOf(QLatin1String("File log: "));
            ASSERT_GE(at, 0) << out.toStdString();
            QFile log(out.mid(at + 10).section(QLatin1Char('\n'), 0, 0).trimmed());
            ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
            const QString logged = QString::fromUtf8(log.readAll());
            EXPECT_TRUE(logged.contains(QLatin1String(rows[i].logLine))) << logged.toStdString();
        }
        EXPECT_EQ(runs[i].hole->connections(), rows[i].connections);
    }
}

} // namespace
