#include "platform/postgres/postgresservicecontrol.h"
#include "platform_test_util.h"
#include "support/account_files.h"
#include "support/own_pid_namespace.h"
#include "support/posed_process.h"
#include "support/process_probe.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::PostgresServiceControl;

TEST(ServiceControlTest, RegistrationIsARecordFileThatUnregisteringRemoves)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PostgresServiceControl control("quorvex-postgresql", dir.path(), dir.filePath("postgres"));
    EXPECT_FALSE(control.isRegistered());
    EXPECT_EQ(control.unregisterService(), 1);
    EXPECT_FALSE(control.setDescription("d"));

    QString error;
    ASSERT_TRUE(control.registerService(dir.filePath("pg_data"), 5433, &error)) << error.toStdString();
    ASSERT_TRUE(control.setFailureActions(60000, 2, 86400));
    ASSERT_TRUE(control.setDescription("Some \"quoted\" description"));
    ASSERT_TRUE(control.setDisplayName("Display"));

    EXPECT_EQ(control.recordPath(), dir.filePath("quorvex-postgresql.registration"));
    EXPECT_EQ(QFileInfo(control.recordPath()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());
    const auto r = PostgresServiceControl("quorvex-postgresql", dir.path(), QString()).registration();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->clusterFolder, dir.filePath("pg_data"));
    EXPECT_EQ(r->port, 5433);
    EXPECT_EQ(r->description, "Some \"quoted\" description");
    EXPECT_EQ(r->displayName, "Display");
    EXPECT_EQ(r->restartDelayMs, 60000);
    EXPECT_EQ(r->restartCount, 2);
    EXPECT_EQ(r->failureResetSeconds, 86400);

    // Another service name in the same folder is a different service.
    EXPECT_FALSE(PostgresServiceControl("other", dir.path(), QString()).isRegistered());

    EXPECT_EQ(control.unregisterService(), 0);
    EXPECT_FALSE(control.isRegistered());
    EXPECT_FALSE(QFileInfo::exists(control.recordPath()));
}

TEST(ServiceControlTest, StartAndStopOfAnUnregisteredServiceRunNothing)
{
    QTemporaryDir dir;
    PostgresServiceControl control("quorvex-postgresql", dir.path(), QString());
    const auto start = control.start(5);
    EXPECT_FALSE(start.started);
    EXPECT_TRUE(start.errorOutput.contains("not registered"));
    EXPECT_FALSE(control.stop(5).started);
}

TEST(ServiceControlTest, StatusOfAFolderWithoutServerIsNotRunning)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    test::openForAccount(dir.path());
    const QString cluster = dir.filePath("pg_data");
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    QFile version(cluster + "/PG_VERSION");
    ASSERT_TRUE(version.open(QIODevice::WriteOnly));
    version.write("15\n");
    version.close();
    const auto status = PostgresServiceControl::status(QString(), cluster, 30000);
    ASSERT_TRUE(status.finished) << status.errorOutput.toStdString();
    EXPECT_EQ(status.exitCode, 3) << status.output.toStdString();
}

TEST(ServiceControlTest, ClusterFolderIsPrivateAndOwnedByTheAccount)
{
    QTemporaryDir dir;
    const QString cluster = dir.filePath("data/pg_data");
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    const QFileInfo info(cluster);
    EXPECT_TRUE(info.isDir());
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
    EXPECT_EQ(info.ownerId(),
              ::geteuid() == 0 ? vrk::platform::PostgresAccount::forTools().uid() : ::geteuid());
}

// pg_ctl, and the server it launches, work in the start's own folder beside
// the registration (a stop of what a killed core left knows the start by
// it): the tools' account may pass through it, but neither list nor change
// it. The folder carries its mark of when it was made before pg_ctl runs.
// A stand-in pg_ctl says how the folder it runs in was made.
TEST(ServiceControlTest, StartRunsPgCtlInAFolderOfItsOwnTheAccountMayOnlyEnter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    test::openForAccount(dir.path());
    const QString cluster = dir.filePath("pg_data");
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    const QString bin = dir.filePath("postgres/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    const QFile::Permissions runnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QFile pgCtl(bin + "/pg_ctl");
    ASSERT_TRUE(pgCtl.open(QIODevice::WriteOnly));
    pgCtl.write("#!/bin/sh\nstat -c '%a %u' .\npwd -P\n[ -f made-at ] && echo marked || echo unmarked\nexit 1\n");
    pgCtl.close();
    for (const QString &path : {dir.filePath("postgres"), bin, pgCtl.fileName()})
        ASSERT_TRUE(QFile::setPermissions(path, runnable));

    PostgresServiceControl control("quorvex-postgresql", dir.path(), dir.filePath("postgres"));
    ASSERT_TRUE(control.registerService(cluster, 5433, &error)) << error.toStdString();
    const vrk::platform::ToolRun run = control.start(5);
    ASSERT_TRUE(run.finished) << run.errorOutput.toStdString();
    const QStringList said = run.output.split('\n');
    EXPECT_EQ(said.value(0).toStdString(), QStringLiteral("711 %1").arg(::geteuid()).toStdString());
    const QString folder = said.value(1);
    EXPECT_EQ(QFileInfo(folder).path(), QFileInfo(dir.path()).canonicalFilePath()) << run.output.toStdString();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("quorvex-pgctl-")) << run.output.toStdString();
    EXPECT_EQ(said.value(2).toStdString(), "marked");
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// pg_ctl -w has nothing but its wait left once the server is ready, and a
// stop that came at once would find it still there: the start ends it. A
// stand-in pg_ctl launches a stand-in server that says it is ready, and
// waits on; both end with the test's own PID namespace.
TEST(ServiceControlTest, StartEndsPgCtlOnceTheServerIsReady)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    test::openForAccount(dir.path());
    const QString cluster = dir.filePath("pg_data");
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    const QString bin = dir.filePath("postgres/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile pgCtl(bin + "/pg_ctl");
    ASSERT_TRUE(pgCtl.open(QIODevice::WriteOnly));
    pgCtl.write("#!/bin/sh\n"
                "sleep 600 &\n"
                "echo $$ > \"$PGDATA/pg_ctl.pid\"\n"
                "printf '%s\\n' \"$!\" \"$PGDATA\" \"$(date +%s)\" 5432 \"$PGDATA\" 127.0.0.1 '' ready"
                " > \"$PGDATA/next.pid\"\n"
                "mv \"$PGDATA/next.pid\" \"$PGDATA/postmaster.pid\"\n"
                "exec sleep 600\n");
    pgCtl.close();
    const QFile::Permissions runnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    for (const QString &path : {dir.filePath("postgres"), bin, pgCtl.fileName()})
        ASSERT_TRUE(QFile::setPermissions(path, runnable));

    PostgresServiceControl control("quorvex-postgresql", dir.path(), dir.filePath("postgres"));
    ASSERT_TRUE(control.registerService(cluster, 5433, &error)) << error.toStdString();
    const vrk::platform::ToolRun run = control.start(60);
    QFile pidFile(cluster + "/pg_ctl.pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly)) << "harness: the stand-in pg_ctl did not run; "
                                                   << run.errorOutput.toStdString();
    const qint64 pgCtlPid = pidFile.readAll().trimmed().toLongLong();
    ASSERT_GT(pgCtlPid, 1);
    EXPECT_TRUE(run.finished) << run.errorOutput.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_FALSE(test::processRuns(pgCtlPid));
}

// What a start cut short left goes with what it holds, but only a folder
// as a start makes it: this account's, not a link, holding nothing but
// pg_ctl's output and the mark of when it was made (an earlier build's has
// no mark). Anything else stays as it is, and so does what a link there
// leads to.
TEST(ServiceControlTest, StartFoldersGoOnlyAsAStartLeftThem)
{
    enum class Setup { AsLeft, EarlierBuild, AnotherFile, OutputALink, LinkAtTheName, AnotherAccount };
    const struct
    {
        const char *name;
        Setup setup;
        bool removed;
        const char *why; // in the error, for a folder kept
    } rows[] = {
        {"as a start left it", Setup::AsLeft, true, nullptr},
        {"an earlier build's, without a mark", Setup::EarlierBuild, true, nullptr},
        {"holding another file", Setup::AnotherFile, false, "it holds notes, which no start puts there"},
        {"its output a link", Setup::OutputALink, false, "it holds pg_ctl.log, which no start puts there"},
        {"a link at a start folder's name", Setup::LinkAtTheName, false, nullptr},
        // No start of this account's: not even looked into.
        {"another account's, empty", Setup::AnotherAccount, false, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setup == Setup::AnotherAccount && ::geteuid() != 0) {
            std::cout << "row \"" << row.name << "\" skipped: a folder of another account is root's to make"
                      << std::endl;
            continue;
        }
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.filePath("quorvex-pgctl-Ab12Cd");
        const QString elsewhere = dir.filePath("elsewhere");
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        const auto write = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write("text\n") == 5;
        };
        ASSERT_TRUE(write(elsewhere + "/pg_ctl.log"));
        if (row.setup == Setup::LinkAtTheName) {
            ASSERT_TRUE(QFile::link(elsewhere, folder));
        } else if (row.setup == Setup::AnotherAccount) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0) << std::strerror(errno);
        } else {
            ASSERT_TRUE(QDir().mkpath(folder));
            if (row.setup != Setup::EarlierBuild) {
                ASSERT_TRUE(write(folder + "/made-at"));
            }
            if (row.setup == Setup::OutputALink) {
                ASSERT_TRUE(QFile::link(elsewhere + "/pg_ctl.log", folder + "/pg_ctl.log"));
            } else {
                ASSERT_TRUE(write(folder + "/pg_ctl.log"));
            }
            if (row.setup == Setup::AnotherFile) {
                ASSERT_TRUE(write(folder + "/notes"));
            }
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), row.setup == Setup::EarlierBuild ? 0700 : 0711), 0);
        }

        QStringList removed;
        QString error;
        const bool none = PostgresServiceControl::removeStartFolders(dir.path(), &removed, &error);
        const bool notOurs = row.setup == Setup::LinkAtTheName || row.setup == Setup::AnotherAccount;
        EXPECT_EQ(none, row.removed || notOurs) << error.toStdString();
        if (notOurs) {
            EXPECT_EQ(error, QString());
        }
        EXPECT_EQ(removed, row.removed ? QStringList{folder} : QStringList());
        EXPECT_EQ(QFileInfo::exists(folder), !row.removed);
        if (row.why) {
            EXPECT_TRUE(error.startsWith(folder + " was left as it is: ")) << error.toStdString();
            EXPECT_TRUE(error.contains(QLatin1String(row.why))) << error.toStdString();
        }
        if (row.setup == Setup::AnotherFile) {
            EXPECT_TRUE(QFileInfo::exists(folder + "/notes"));
        }
        if (row.setup == Setup::OutputALink) {
            EXPECT_TRUE(QFileInfo(folder + "/pg_ctl.log").isSymLink());
        }
        EXPECT_TRUE(QFileInfo::exists(elsewhere + "/pg_ctl.log"));
    }
}

// A start cut short is known by its folder, what the folder's mark says of
// when it was made, and the program: a process of the tools' account in
// the folder counts when it runs the installation's pg_ctl (played by the
// posed process's program, which the installation's "postgres/bin/pg_ctl"
// leads to) and did not begin before the mark; a folder an earlier build
// made has no mark, and bounds nothing.
TEST(ServiceControlTest, StartIsKnownByItsFolderItsMarkAndTheToolsProgram)
{
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    if (!account.isActive())
        GTEST_SKIP() << "a process of the tools' account is root's to pose";
    enum class Mark { None, AtItsStart, AfterItsStart };
    const struct
    {
        const char *name;
        Mark mark;
        bool toolsProgram; // pg_ctl leads to the posed process's program
        bool ours;
    } rows[] = {
        {"begun as the folder's mark says it was made", Mark::AtItsStart, true, true},
        {"begun before the folder's mark says it was made", Mark::AfterItsStart, true, false},
        {"in an earlier build's folder, without a mark", Mark::None, true, true},
        {"running another program", Mark::AtItsStart, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        test::openForAccount(dir.path());
        const QString folder = dir.filePath("quorvex-pgctl-Ab12Cd");
        ASSERT_TRUE(QDir().mkpath(folder));
        test::openForAccount(folder);
        const QString bin = dir.filePath("postgres/bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        // A copy of the test's own: the tools' program is known by its file,
        // and other tests pose processes of the account running the original.
        const QString copy = dir.filePath("posed");
        ASSERT_TRUE(QFile::copy(test::PosedProcess::program(), copy));
        ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                    | QFile::ReadOther | QFile::ExeOther));
        ASSERT_TRUE(QFile::link(row.toolsProgram ? copy : QStringLiteral("/bin/sleep"), bin + "/pg_ctl"));

        test::PosedProcess posed;
        ASSERT_TRUE(posed.start("pg_ctl start -w -t 60", account.uid(), account.uid(), folder,
                                test::PosedProcess::Folder::AsGiven, copy));
        const quint64 start = test::processStartTime(posed.pid);
        if (row.mark != Mark::None) {
            QFile mark(folder + "/made-at");
            ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
            mark.write(QByteArray::number(row.mark == Mark::AfterItsStart ? start + 1 : start) + '\n');
        }
        const vrk::platform::ClusterMaking::Found found =
            PostgresServiceControl::findStarts(dir.path(), dir.filePath("postgres"));
        ASSERT_TRUE(posed.stillPosed());
        QList<qint64> ours;
        for (const vrk::platform::ClusterMaking::Process &process : found.ours)
            ours << process.pid;
        EXPECT_EQ(ours.contains(posed.pid), row.ours);
        EXPECT_TRUE(found.undecided.isEmpty());
    }
}

// Only the PostgreSQL server of the cluster may be killed: anything else
// named by a pid file is left alone. Each row's pid is the one the
// cluster's process id file names, so that what leaves it alone is the
// look at the process, not a file naming another.
TEST(ServiceControlTest, ForceKillLeavesEverythingButTheClusterServerAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cluster = dir.filePath("pg_data");
    QDir().mkpath(cluster);
    test::SleepingProcess insideCluster(cluster);
    test::SleepingProcess elsewhere(dir.path());
    ASSERT_TRUE(insideCluster.isAlive() && elsewhere.isAlive());

    struct Case
    {
        const char *name;
        qint64 pid;
    } cases[] = {
        {"not postgres, cwd is the cluster", insideCluster.pid()},
        {"not postgres, cwd elsewhere", elsewhere.pid()},
        {"this process", qint64(::getpid())},
        {"init", 1},
        {"zero", 0},
        {"negative", -5},
        {"no such process", 4194303},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile pidFile(cluster + QStringLiteral("/postmaster.pid"));
        ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pidFile.write(QByteArray::number(c.pid) + '\n' + QFile::encodeName(cluster) + '\n');
        pidFile.close();
        const auto run = PostgresServiceControl::forceKill(c.pid, cluster);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.output.contains("left alone")) << run.output.toStdString();
    }
    EXPECT_TRUE(insideCluster.isAlive());
    EXPECT_TRUE(elsewhere.isAlive());
}

// The cluster folder belongs to the tools' account, which may have put a
// link, a FIFO or a second name of another owner's file where the server's
// automatic settings file belongs: the start is refused at once with the
// reason, nothing is copied out of the target and nothing is written
// through it. Once the account takes it away, the start writes the file.
TEST(ServiceControlTest, SocketSettingRefusesAnythingButARegularFileInTheClusterFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    test::openForAccount(dir.path());
    const QString secretPath = dir.filePath("secret.txt");
    {
        QFile secret(secretPath);
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write("private line of another owner\n");
        secret.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const QString cluster = dir.filePath("pg_data");
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    const QString autoConf = cluster + "/postgresql.auto.conf";
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
    const gid_t gid = account.isActive() ? account.gid() : ::getegid();
    const QByteArray secretNative = QFile::encodeName(secretPath);
    const QByteArray autoConfNative = QFile::encodeName(autoConf);

    PostgresServiceControl control("quorvex-postgresql", dir.path(), dir.filePath("postgres"));
    ASSERT_TRUE(control.registerService(cluster, 5433, &error)) << error.toStdString();

    const struct
    {
        const char *name;
        std::function<bool()> plant;
        QString reason;
    } cases[] = {
        {"link",
         [&] {
             return test::runAs(uid, gid, [&] {
                 return ::symlink(secretNative.constData(), autoConfNative.constData()) == 0;
             });
         },
         "it is a link"},
        {"fifo", [&] { return test::makeFifoAs(autoConf, uid, gid); }, "not a regular file"},
        // Only root may link a file it does not own; the system stops the account.
        {"second name", [&] { return ::link(secretNative.constData(), autoConfNative.constData()) == 0; },
         "the file has more than one name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant());
        QFileInfo before(autoConf);
        vrk::platform::ToolRun run;
        EXPECT_TRUE(test::returnsWithin(10, autoConf, [&] { run = control.start(1); }));
        EXPECT_FALSE(run.started);
        EXPECT_EQ(run.errorOutput, QStringLiteral("Cannot set the server's socket folder: Cannot read %1: %2")
                                       .arg(autoConf, c.reason));
        QFile secret(secretPath);
        ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
        EXPECT_EQ(secret.readAll(), QByteArray("private line of another owner\n"));
        QFileInfo after(autoConf);
        after.refresh();
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(test::isFifo(autoConf), QString(c.name) == "fifo");
        EXPECT_EQ(::unlink(autoConfNative.constData()), 0);
    }

    control.start(1); // no cluster there: only the settings file matters
    EXPECT_FALSE(QFileInfo(autoConf).isSymLink());
    QFile written(autoConf);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    EXPECT_FALSE(text.contains("private line")) << text.toStdString();
    EXPECT_TRUE(text.contains("unix_socket_directories")) << text.toStdString();
    EXPECT_EQ(QFileInfo(autoConf).ownerId(), uid);
}

} // namespace
