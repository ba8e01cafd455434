// Real nginx processes left as a killed program leaves them: a master whose
// parent is gone, with its worker, and a worker whose master was killed.
// Another installation's nginx, running or left, is never touched, and
// neither is the nginx of a program that still runs, nor a process of
// another account made to look like ours, the real nginx program included.
// What a look cannot see is named as undecided and never signalled.

#include "platform/nginx/nginxleftovers.h"
#include "platform/nginx/nginxprocess.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "support/free_port.h"
#include "support/made_account.h"
#include "support/nginx_look_alike.h"
#include "support/own_workers_account.h"
#include "support/own_pid_namespace.h"
#include "support/posed_process.h"
#include "support/process_probe.h"
#include "support/product_folder.h"
#include "support/without_capability.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::NginxLeftovers;

constexpr int kWaitMs = 20000;
// In a row: the account root's workers run as, whatever its name.
const char kWorkers[] = "(the workers' account)";

// Its own workers' account: a core that another test starts or stops
// meanwhile ends every process of its own account, as the look-alikes here
// would be.
::testing::Environment *const ownWorkersAccount = ::testing::AddGlobalTestEnvironment(new test::OwnWorkersAccount(QStringLiteral("qvx-leftovers")));

// Made where missing, as a core's start makes it.
const vrk::platform::NginxWorkerAccount &workerAccount()
{
    static const vrk::platform::NginxWorkerAccount account =
        vrk::platform::NginxWorkerAccount::forWorkers(QString(), vrk::platform::NginxWorkerAccount::Make);
    return account;
}

// One installation's nginx: a prefix folder, a configuration without any
// module, a loopback port.
class Installation
{
public:
    Installation()
    {
        EXPECT_TRUE(m_dir.isValid());
        // Workers run unprivileged when the tests run as root.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        EXPECT_TRUE(QDir().mkpath(prefix()));
        m_port = quint16(test::freeLoopbackPort());
        QFile config(configFile());
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        // As the core's configuration names them under root.
        config.write(workerAccount().directive().toUtf8() + "\n");
        config.write("daemon off;\nworker_processes 1;\n"
                     "pid \"" + QFile::encodeName(pidFile()) + "\";\n"
                     "error_log \"" + QFile::encodeName(m_dir.filePath(QStringLiteral("error.log"))) + "\";\n"
                     "events { worker_connections 16; }\n"
                     "http {\n access_log off;\n client_body_temp_path body;\n proxy_temp_path proxy;\n"
                     " fastcgi_temp_path fastcgi;\n uwsgi_temp_path uwsgi;\n scgi_temp_path scgi;\n"
                     " server { listen 127.0.0.1:" + QByteArray::number(m_port) + "; return 200; }\n}\n");
    }

    ~Installation()
    {
        // Whatever the test left running of it, and nothing given its pid since.
        for (const test::SameProcess &process : m_started) {
            if (process.runs())
                ::kill(pid_t(process.pid), SIGKILL);
        }
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString prefix() const { return m_dir.filePath(QStringLiteral("nginx")) + QLatin1Char('/'); }
    QString configFile() const { return m_dir.filePath(QStringLiteral("nginx.conf")); }
    QString pidFile() const { return m_dir.filePath(QStringLiteral("nginx.pid")); }
    QString programRecord() const { return m_dir.filePath(QStringLiteral("nginx.program")); }
    // "-e" first: the master's title must end in "-p <prefix> -c <file>".
    QStringList arguments() const
    {
        return {QStringLiteral("-e"), m_dir.filePath(QStringLiteral("error.log")), QStringLiteral("-p"), prefix(),
                QStringLiteral("-c"), configFile()};
    }
    QStringList findArguments() const { return {prefix(), configFile(), program, pidFile(), programRecord()}; }
    NginxLeftovers leftovers() const
    {
        return NginxLeftovers({prefix(), configFile(), program, pidFile(), programRecord()});
    }

    // As a killed program leaves it: its parent gone, in the prefix folder,
    // leading its process group as NginxProcess makes it.
    ::testing::AssertionResult startLeftover()
    {
        QProcess nginx;
        nginx.setProgram(QStringLiteral("/usr/bin/setsid"));
        nginx.setArguments(QStringList{program} + arguments());
        nginx.setWorkingDirectory(prefix());
        nginx.setStandardOutputFile(QProcess::nullDevice());
        nginx.setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        if (!nginx.startDetached(&pid))
            return ::testing::AssertionFailure() << nginx.errorString().toStdString();
        master = pid;
        return waitUntilServing();
    }

    // Waits until the master has its worker, titled as one (until then it
    // carries its master's title), and the port answers.
    ::testing::AssertionResult waitUntilServing()
    {
        m_started << test::SameProcess(master);
        const bool serving = test::waitForProcesses(
            [&] {
                workers = test::childrenTitled(master, "nginx: worker process");
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, m_port);
                return !workers.isEmpty() && probe.waitForConnected(100);
            },
            kWaitMs);
        m_started << test::sameProcesses(test::childProcesses(master));
        if (!serving)
            return ::testing::AssertionFailure() << "harness: nginx of " << prefix().toStdString() << " does not serve";
        return ::testing::AssertionSuccess();
    }

    // The master and its workers as they ran once serving.
    QList<test::SameProcess> processes() const { return test::sameProcesses(QList<qint64>{master} + workers); }

    bool portIsFree() const
    {
        QTcpServer server;
        return server.listen(QHostAddress::LocalHost, m_port);
    }

    // The installation's nginx program.
    QString program = QStringLiteral("/usr/sbin/nginx");
    qint64 master = 0;
    QList<qint64> workers;

private:
    test::ProductFolder m_dir;
    quint16 m_port = 0;
    QList<test::SameProcess> m_started;
};

QList<qint64> pidsOf(const QList<NginxLeftovers::Process> &processes)
{
    QList<qint64> pids;
    for (const NginxLeftovers::Process &process : processes)
        pids << process.pid;
    return pids;
}

bool writePidFile(const Installation &installation, qint64 pid)
{
    QFile file(installation.pidFile());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QByteArray::number(pid) + '\n') > 0;
}

TEST(NginxLeftoversServerTest, LeftMasterAndItsWorkerAreStoppedAndAnotherInstallationIsNot)
{
    Installation ours;
    Installation other;
    ASSERT_TRUE(ours.startLeftover());
    ASSERT_TRUE(other.startLeftover());
    const QList<test::SameProcess> others = other.processes();

    const QList<NginxLeftovers::Process> found = ours.leftovers().find().ours;
    ASSERT_EQ(found.size(), 1 + ours.workers.size());
    EXPECT_EQ(found.first().pid, ours.master);
    EXPECT_TRUE(found.first().master);
    for (qint64 worker : ours.workers)
        EXPECT_TRUE(pidsOf(found).contains(worker)) << worker;

    EXPECT_TRUE(ours.leftovers().stop(found, 2000, 2000));
    EXPECT_FALSE(test::processRuns(ours.master));
    for (qint64 worker : ours.workers)
        EXPECT_FALSE(test::processRuns(worker)) << worker;
    EXPECT_TRUE(ours.portIsFree());

    for (const test::SameProcess &process : others)
        EXPECT_TRUE(process.runsAsTaken()) << process.pid;
    EXPECT_FALSE(other.portIsFree());
}

// A master that does not answer (here: stopped) still goes, killed once the
// wait for its quit is over.
TEST(NginxLeftoversServerTest, MasterThatIgnoresTheQuitIsKilled)
{
    Installation ours;
    ASSERT_TRUE(ours.startLeftover());
    ASSERT_EQ(::kill(pid_t(ours.master), SIGSTOP), 0);

    const QList<NginxLeftovers::Process> found = ours.leftovers().find().ours;
    ASSERT_EQ(pidsOf(found).first(), ours.master);
    EXPECT_TRUE(ours.leftovers().stop(found, 300, kWaitMs));
    EXPECT_FALSE(test::processRuns(ours.master));
    EXPECT_TRUE(ours.portIsFree());
}

// Its program, its folder, its account and the group its master led, which
// the pid file a killed master leaves names.
TEST(NginxLeftoversServerTest, WorkerOfAKilledMasterIsStillFound)
{
    Installation ours;
    Installation other;
    ASSERT_TRUE(ours.startLeftover());
    ASSERT_TRUE(other.startLeftover());
    const QList<test::SameProcess> otherWorkers = test::sameProcesses(other.workers);
    for (const Installation *installation : {&ours, &other})
        ASSERT_EQ(::kill(pid_t(installation->master), SIGKILL), 0);
    ASSERT_TRUE(test::waitUntilEnded({ours.master, other.master}, kWaitMs));
    // nginx's workers do not notice that their master is gone.
    ASSERT_FALSE(ours.portIsFree());

    const QList<NginxLeftovers::Process> found = ours.leftovers().find().ours;
    QList<qint64> expected = ours.workers;
    std::sort(expected.begin(), expected.end());
    QList<qint64> pids = pidsOf(found);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, expected);

    EXPECT_TRUE(ours.leftovers().stop(found, 2000, 2000));
    EXPECT_TRUE(ours.portIsFree());
    for (const test::SameProcess &worker : otherWorkers)
        EXPECT_TRUE(worker.runsAsTaken()) << worker.pid;
}

// A second start of a program must not take the front end of the first.
TEST(NginxLeftoversServerTest, NginxOfARunningProgramIsLeftAlone)
{
    Installation ours;
    auto nginx = std::make_unique<vrk::platform::NginxProcess>(ours.prefix());
    nginx->setStandardOutputFile(QProcess::nullDevice());
    nginx->setStandardErrorFile(QProcess::nullDevice());
    nginx->start(QStringLiteral("/usr/sbin/nginx"), ours.arguments());
    ASSERT_TRUE(nginx->waitForStarted(kWaitMs));
    ours.master = nginx->processId();
    ASSERT_TRUE(ours.waitUntilServing());
    // Every process of it keeps the prefix as its folder.
    const QString folder = QDir(ours.prefix()).canonicalPath();
    EXPECT_EQ(test::processFolder(ours.master), folder);
    for (qint64 worker : ours.workers)
        EXPECT_EQ(test::processFolder(worker), folder) << worker;

    // The master leads a group of its own, which its workers keep.
    EXPECT_EQ(::getpgid(pid_t(ours.master)), pid_t(ours.master));
    for (qint64 worker : ours.workers)
        EXPECT_EQ(::getpgid(pid_t(worker)), pid_t(ours.master)) << worker;

    const QList<test::SameProcess> running = ours.processes();
    const NginxLeftovers::Found found = ours.leftovers().find();
    for (const test::SameProcess &process : running)
        ASSERT_TRUE(process.runsAsTaken()) << "harness: " << process.pid << " ended; the look proves nothing";
    EXPECT_TRUE(found.ours.isEmpty());
    EXPECT_TRUE(found.undecided.isEmpty());

    nginx->terminate();
    EXPECT_TRUE(nginx->waitForFinished(kWaitMs));
}

// A new build copied over a running program leaves it running from a
// removed file: its nginx is still that of a running copy. A program at
// another path is another program.
TEST(NginxLeftoversServerTest, NginxOfARunningCopyIsLeftAloneAlsoOnceItsFileWasReplaced)
{
    const struct
    {
        const char *name;
        bool replaced;
        bool askedElsewhere;
        bool found;
    } rows[] = {
        {"the same file", false, false, false},
        {"a new file copied over the running one", true, false, false},
        {"another program", false, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation ours;
        QTemporaryDir programs;
        const QString program = programs.filePath(QStringLiteral("nginx-parent"));
        const QString other = programs.filePath(QStringLiteral("other-parent"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(NGINX_PARENT), program));
        ASSERT_TRUE(QFile::copy(QStringLiteral(NGINX_PARENT), other));

        QProcess parent;
        parent.start(program, QStringList{QStringLiteral("hold")} + ours.arguments());
        ASSERT_TRUE(parent.waitForStarted(kWaitMs));
        ASSERT_TRUE(test::waitForProcesses(
            [&] {
                parent.waitForReadyRead(100);
                return parent.canReadLine() || parent.state() == QProcess::NotRunning;
            },
            kWaitMs));
        const QByteArray started = parent.readLine().trimmed();
        ASSERT_TRUE(started.startsWith("started ")) << started.toStdString();
        ours.master = started.mid(8).toLongLong();
        ASSERT_TRUE(ours.waitUntilServing());
        const test::SameProcess master(ours.master);
        if (row.replaced) {
            ASSERT_TRUE(QFile::remove(program));
            ASSERT_TRUE(QFile::copy(QStringLiteral(NGINX_PARENT), program));
            ASSERT_TRUE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(parent.processId()))
                            .endsWith(QLatin1String(" (deleted)")));
        }

        QProcess finder;
        finder.start(row.askedElsewhere ? other : program, QStringList{QStringLiteral("find")} + ours.findArguments());
        ASSERT_TRUE(finder.waitForFinished(kWaitMs));
        ASSERT_EQ(finder.exitCode(), 0);
        const QByteArray found = finder.readAllStandardOutput().trimmed();
        EXPECT_EQ(found.split('\n').contains(QByteArray::number(ours.master)), row.found) << found.toStdString();
        if (!row.found) {
            EXPECT_TRUE(found.isEmpty()) << found.toStdString();
        }
        EXPECT_TRUE(master.runsAsTaken());

        parent.closeWriteChannel();
        EXPECT_TRUE(parent.waitForFinished(kWaitMs));
    }
}

// Anyone may start a process under the installation's title, the real nginx
// program included, in its folder. Each row breaks one witness of those a
// process must show (or shows them all); none but those is taken, and none
// of the others is signalled.
TEST(NginxLeftoversServerTest, ProcessesMadeToLookLikeOursAreNotTakenUnlessEveryWitnessHolds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "processes of other accounts are root's to start";
    // What the pid file names: nothing, the process, the group it is in, or
    // another process (this one).
    enum class Named { Nothing, ItsPid, ItsGroup, Another };
    using Program = test::NginxLookAlike::Program;
    const struct
    {
        const char *name;
        bool master;
        const char *account;
        Program program;
        bool inPrefix;
        Named named;
        bool ownGroup;
        bool ours;
    } rows[] = {
        {"another account's copy of sleep saved as nginx", true, "nobody", Program::SleepSavedAsNginx, true,
         Named::ItsPid, false, false},
        {"another account's nginx", true, "nobody", Program::Nginx, true, Named::ItsPid, false, false},
        {"this account's copy of sleep saved as nginx", true, "root", Program::SleepSavedAsNginx, true,
         Named::ItsPid, false, false},
        {"this account's nginx elsewhere, named by no pid file", true, "root", Program::Nginx, false,
         Named::Nothing, false, false},
        {"this account's nginx elsewhere that the pid file names", true, "root", Program::Nginx, false,
         Named::ItsPid, false, true},
        {"this account's nginx in the prefix", true, "root", Program::Nginx, true, Named::Nothing, false, true},
        // Workers whose master is gone, of the account the configuration
        // gives root's workers (kWorkers) unless the row says otherwise.
        {"a worker in a group of its own", false, kWorkers, Program::Nginx, true, Named::ItsGroup, true, false},
        {"a worker of another group than the pid file names", false, kWorkers, Program::Nginx, true,
         Named::Another, false, false},
        {"a worker leading the group the pid file names", false, kWorkers, Program::Nginx, true, Named::ItsPid,
         true, false},
        {"a worker of an account not the workers'", false, "daemon", Program::Nginx, true, Named::ItsGroup, false,
         false},
        // nginx's own default for a root master's workers, which many
        // programs share.
        {"a worker of nobody", false, "nobody", Program::Nginx, true, Named::ItsGroup, false, false},
        {"a worker running a copy of sleep saved as nginx", false, kWorkers, Program::SleepSavedAsNginx, true,
         Named::ItsGroup, false, false},
        {"a worker elsewhere", false, kWorkers, Program::Nginx, false, Named::ItsGroup, false, false},
        {"a worker of the master's group", false, kWorkers, Program::Nginx, true, Named::ItsGroup, false, true},
    };
    const vrk::platform::NginxWorkerAccount &workers = workerAccount();
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    Installation installation;
    const QString elsewhere = installation.path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QByteArray masterTitle = "nginx: master process /usr/sbin/nginx -p "
                                   + QFile::encodeName(installation.prefix()) + " -c "
                                   + QFile::encodeName(installation.configFile());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(installation.pidFile());
        test::NginxLookAlike lookAlike(installation.path(QStringLiteral("look-alikes")));
        const QByteArray account =
            row.account == kWorkers ? workers.name().toLocal8Bit() : QByteArray(row.account);
        ASSERT_TRUE(lookAlike.start(row.program, account.constData(),
                                    row.master ? masterTitle : QByteArray("nginx: worker process"),
                                    row.inPrefix ? installation.prefix() : elsewhere, row.ownGroup));
        const test::SameProcess posed(lookAlike.pid);
        const qint64 named = row.named == Named::ItsPid     ? lookAlike.pid
                             : row.named == Named::ItsGroup ? lookAlike.leader
                                                            : qint64(::getpid());
        if (row.named != Named::Nothing) {
            ASSERT_TRUE(writePidFile(installation, named));
        }

        const NginxLeftovers::Found found = installation.leftovers().find();
        ASSERT_TRUE(posed.runsAsTaken()) << "harness: the look-alike " << posed.pid
                                         << " no longer runs as started; the look proves nothing";
        EXPECT_TRUE(found.undecided.isEmpty()) << found.undecided.value(0).why.toStdString();
        EXPECT_EQ(pidsOf(found.ours), row.ours ? QList<qint64>{lookAlike.pid} : QList<qint64>{});
        EXPECT_TRUE(installation.leftovers().stop(found.ours, 2000, 2000));
        EXPECT_EQ(posed.runsAsTaken(), !row.ours);
    }
}

// Root's workers run as the account VRK_NGINX_ACCOUNT names where it names
// one: a worker whose master is gone is known by that account, and one of
// the account it named before (this program's own), which the configuration
// no longer gives them, is not.
TEST(NginxLeftoversServerTest, WorkerOfAKilledMasterIsKnownByTheAccountTheEnvironmentNames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "processes of other accounts are root's to start";
    using Account = vrk::platform::NginxWorkerAccount;
    const Account standard = Account::named(Account::configuredName(QString()), Account::Make);
    ASSERT_TRUE(standard.isValid()) << standard.error().toStdString();
    test::MadeAccount named(QStringLiteral("qvx-workers"));
    ASSERT_TRUE(named.make({QStringLiteral("--system")})) << named.why().toStdString();
    const char *variable = Account::environmentVariable();
    struct Restore
    {
        const char *variable;
        bool was;
        QByteArray value;
        ~Restore()
        {
            if (was)
                qputenv(variable, value);
            else
                qunsetenv(variable);
        }
    } restore{variable, qEnvironmentVariableIsSet(variable), qgetenv(variable)};
    ASSERT_TRUE(qputenv(variable, named.name.toLocal8Bit()));

    const struct
    {
        const char *name;
        QString account;
        bool ours;
    } rows[] = {
        {"a worker of the account the environment names", named.name, true},
        {"a worker of the account named before", standard.name(), false},
    };
    Installation installation;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(installation.pidFile());
        test::NginxLookAlike lookAlike(installation.path(QStringLiteral("look-alikes")));
        ASSERT_TRUE(lookAlike.start(test::NginxLookAlike::Program::Nginx, row.account.toLocal8Bit().constData(),
                                    "nginx: worker process", installation.prefix(), false));
        ASSERT_TRUE(writePidFile(installation, lookAlike.leader));
        const quint64 started = test::processStartTime(lookAlike.pid);

        const NginxLeftovers::Found found = installation.leftovers().find();
        EXPECT_TRUE(found.undecided.isEmpty()) << found.undecided.value(0).why.toStdString();
        EXPECT_EQ(pidsOf(found.ours), row.ours ? QList<qint64>{lookAlike.pid} : QList<qint64>{});
        if (!row.ours) {
            // Left alone: still the same process after the look.
            EXPECT_TRUE(test::processRuns(lookAlike.pid) && test::processStartTime(lookAlike.pid) == started);
        }
        EXPECT_TRUE(installation.leftovers().stop(found.ours, 2000, 2000));
        EXPECT_EQ(test::processRuns(lookAlike.pid), !row.ours);
    }
}

// An update replaces the program under a running master: its link then
// leads to a removed file, which only the record of its start names.
TEST(NginxLeftoversServerTest, MasterOfAProgramReplacedSinceIsKnownByTheRecordOfItsStart)
{
    const struct
    {
        const char *name;
        bool recorded;
        bool replaced;
        bool found;
    } rows[] = {
        {"the program it was started from", false, false, true},
        {"replaced since a start that recorded it", true, true, true},
        {"replaced, with no record", false, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation ours;
        ours.program = ours.path(QStringLiteral("lib/nginx"));
        ASSERT_TRUE(QDir().mkpath(ours.path(QStringLiteral("lib"))));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/sbin/nginx"), ours.program));
        ASSERT_TRUE(ours.startLeftover());
        const test::SameProcess master(ours.master);
        if (row.recorded) {
            QString error;
            ASSERT_TRUE(NginxLeftovers::recordProgram(ours.master, ours.programRecord(), &error))
                << error.toStdString();
            struct stat record = {};
            ASSERT_EQ(::lstat(QFile::encodeName(ours.programRecord()).constData(), &record), 0);
            EXPECT_EQ(record.st_mode & 07777, 0600u);
        }
        if (row.replaced) {
            ASSERT_TRUE(QFile::remove(ours.program));
            ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/sbin/nginx"), ours.program));
            ASSERT_TRUE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(ours.master))
                            .endsWith(QLatin1String(" (deleted)")));
        }

        const NginxLeftovers::Found found = ours.leftovers().find();
        ASSERT_TRUE(master.runsAsTaken()) << "harness: the master " << master.pid << " ended; the look proves nothing";
        EXPECT_EQ(pidsOf(found.ours).contains(ours.master), row.found);
        EXPECT_TRUE(found.undecided.isEmpty());
    }
}

// Root without CAP_SYS_PTRACE may not read the program of a process of
// another account, nor of a root one with more capabilities: the left
// master, or the worker of a killed one, is named, not taken.
TEST(NginxLeftoversServerTest, WhatALookWithoutCapSysPtraceCannotReadIsUndecidedAndLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "an nginx whose program the look cannot read is root's";
    for (const bool masterKilled : {false, true}) {
        SCOPED_TRACE(masterKilled ? "worker of a killed master" : "left master");
        Installation ours;
        ASSERT_TRUE(ours.startLeftover());
        if (masterKilled) {
            ASSERT_EQ(::kill(pid_t(ours.master), SIGKILL), 0);
            ASSERT_TRUE(test::waitUntilEnded({ours.master}, kWaitMs));
        }
        QList<qint64> left = masterKilled ? ours.workers : QList<qint64>{ours.master};
        std::sort(left.begin(), left.end());
        const QList<test::SameProcess> leftProcesses = test::sameProcesses(left);

        NginxLeftovers::Found found;
        {
            test::WithoutCapability noPtrace(CAP_SYS_PTRACE);
            if (!noPtrace.dropped())
                GTEST_SKIP() << "CAP_SYS_PTRACE cannot be dropped here";
            found = ours.leftovers().find();
        }
        EXPECT_TRUE(found.ours.isEmpty()) << found.ours.value(0).title.toStdString();
        QList<qint64> undecided = pidsOf(found.undecided);
        std::sort(undecided.begin(), undecided.end());
        EXPECT_EQ(undecided, left) << [&] {
            // What the look saw of a process it missed, for a run that fails.
            std::string seen;
            for (qint64 pid : left)
                if (!undecided.contains(pid))
                    seen += "\n" + std::to_string(pid) + ": " + test::procEntry(pid, "stat").toStdString() + "\n"
                            + test::procEntry(pid, "status").toStdString();
            return seen;
        }();
        for (const NginxLeftovers::Process &process : found.undecided)
            EXPECT_TRUE(process.why.startsWith(QLatin1String("its program could not be read")))
                << process.why.toStdString();
        EXPECT_TRUE(ours.leftovers().stop(found.ours, 2000, 2000));
        for (const test::SameProcess &process : leftProcesses)
            EXPECT_TRUE(process.runsAsTaken()) << process.pid;

        // With the capability the same look sees them.
        EXPECT_EQ(ours.leftovers().find().ours.size(), left.size() + (masterKilled ? 0 : ours.workers.size()));
    }
}

// A worker whose master was killed before the worker set its own title
// still carries the master's and has init for its parent, and before its
// setuid it runs as its master's account: it is a worker of the group the
// pid file's master led, not a master, nor another account's process. A
// master that forks such a child stands in for nginx, whose fork cannot be
// held at those moments.
TEST(NginxLeftoversServerTest, WorkerThatStillCarriesItsKilledMastersTitleIsItsWorker)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a worker of another account is a root master's";
    ASSERT_TRUE(workerAccount().isValid()) << workerAccount().error().toStdString();
    for (const bool setuid : {true, false})
    for (const bool ptrace : {false, true}) {
        SCOPED_TRACE(std::string(setuid ? "as the workers' account, " : "before its setuid, ")
                     + (ptrace ? "with CAP_SYS_PTRACE" : "without CAP_SYS_PTRACE"));
        Installation ours;
        ours.program = QStringLiteral("/usr/bin/python3");
        const QString title = QStringLiteral("nginx: master process %1 %2").arg(ours.program, ours.arguments().mid(2).join(' '));
        QProcess master;
        master.setProgram(QStringLiteral("/usr/bin/setsid"));
        master.setArguments({QStringLiteral("/bin/bash"), QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" /usr/bin/python3 -c \"$1\""),
                             title,
                             QStringLiteral("import os, time\n"
                                            "if os.fork() == 0:\n"
                                            "    os.setgroups([]); os.setgid(%2)\n"
                                            "    if %1: os.setuid(%3)\n"
                                            "time.sleep(600)\n")
                                 .arg(setuid ? "True" : "False")
                                 .arg(workerAccount().gid())
                                 .arg(workerAccount().uid())});
        master.setWorkingDirectory(ours.prefix());
        qint64 pid = 0;
        ASSERT_TRUE(master.startDetached(&pid));
        QList<qint64> workers;
        ASSERT_TRUE(test::waitForProcesses(
            [&] {
                workers = test::childProcesses(pid);
                return workers.size() == 1
                       && test::procEntry(workers.first(), "status")
                              .contains(setuid ? "Uid:\t" + QByteArray::number(workerAccount().uid())
                                               : "Gid:\t" + QByteArray::number(workerAccount().gid()));
            },
            kWaitMs));
        const qint64 worker = workers.first();
        struct Ender
        {
            test::SameProcess process;
            ~Ender()
            {
                if (process.runs())
                    ::kill(pid_t(process.pid), SIGKILL);
            }
        } endWorker{test::SameProcess(worker)};
        ASSERT_TRUE(writePidFile(ours, pid));
        ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
        ASSERT_TRUE(test::waitUntilEnded({pid}, kWaitMs));
        ASSERT_TRUE(test::processTitle(worker).startsWith("nginx: master process "));

        NginxLeftovers::Found found;
        if (ptrace) {
            found = ours.leftovers().find();
        } else {
            test::WithoutCapability noPtrace(CAP_SYS_PTRACE);
            if (!noPtrace.dropped())
                GTEST_SKIP() << "CAP_SYS_PTRACE cannot be dropped here";
            found = ours.leftovers().find();
        }
        EXPECT_EQ(pidsOf(ptrace ? found.ours : found.undecided), QList<qint64>{worker});
        EXPECT_TRUE((ptrace ? found.undecided : found.ours).isEmpty());
        if (ptrace) {
            EXPECT_FALSE(found.ours.first().master);
            EXPECT_TRUE(ours.leftovers().stop(found.ours, 2000, 2000));
            EXPECT_FALSE(test::processRuns(worker));
        }
    }
}

// /proc mounted with hidepid hides root's nginx from root without
// CAP_SYS_PTRACE; the pid file names it and the kernel runs it: undecided.
TEST(NginxLeftoversServerTest, MasterThatProcHidesIsUndecided)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look that /proc hides processes from is root's without CAP_SYS_PTRACE";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    Installation ours;
    ASSERT_TRUE(ours.startLeftover());
    const test::SameProcess master(ours.master);
    // The namespace's own /proc, in a mount namespace of its own.
    ASSERT_EQ(::mount("proc", "/proc", "proc", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                      "hidepid=invisible,gid=65534"),
              0)
        << std::strerror(errno);
    NginxLeftovers::Found found;
    {
        test::WithoutCapability noPtrace(CAP_SYS_PTRACE);
        ASSERT_TRUE(noPtrace.dropped());
        ASSERT_TRUE(test::procEntry(ours.master, "stat").isEmpty());
        found = ours.leftovers().find();
    }
    EXPECT_TRUE(found.ours.isEmpty());
    ASSERT_EQ(pidsOf(found.undecided), QList<qint64>{ours.master});
    EXPECT_TRUE(found.undecided.first().why.endsWith(QLatin1String("but /proc does not show it")))
        << found.undecided.first().why.toStdString();
    EXPECT_TRUE(master.runsAsTaken());
}

// As a killed program leaves it, but working in folder, not in the prefix.
::testing::AssertionResult startLeftoverIn(Installation &installation, const QString &folder)
{
    QProcess nginx;
    nginx.setProgram(QStringLiteral("/usr/bin/setsid"));
    nginx.setArguments(QStringList{installation.program} + installation.arguments());
    nginx.setWorkingDirectory(folder);
    nginx.setStandardOutputFile(QProcess::nullDevice());
    nginx.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!nginx.startDetached(&pid))
        return ::testing::AssertionFailure() << nginx.errorString().toStdString();
    installation.master = pid;
    return installation.waitUntilServing();
}

uid_t uidOf(const char *account)
{
    const passwd *entry = ::getpwnam(account);
    return entry ? entry->pw_uid : uid_t(-1);
}

// The title of a master of the installation that runs its program.
QByteArray masterTitle(const Installation &installation)
{
    return "nginx: master process " + QFile::encodeName(installation.program) + " -p "
           + QFile::encodeName(installation.prefix()) + " -c " + QFile::encodeName(installation.configFile());
}

// nginx's pid file is what names a master that works outside the prefix,
// and the record of the program the core started is what names a master
// whose program an update replaced. Each proves only as a file of this
// account that no other account may change: a row makes it another
// account's, or open to the group or to others, and the master it names is
// then no longer taken.
TEST(NginxLeftoversServerTest, PidFileAndProgramRecordOtherAccountsCouldChangeProveNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another account is root's to make";
    enum class Witness { PidFile, ProgramRecord };
    const struct
    {
        const char *name;
        Witness witness;
        const char *owner; // empty: this account
        mode_t mode;
        bool ours;
    } rows[] = {
        {"the pid file as nginx writes it", Witness::PidFile, "", 0644, true},
        {"a pid file of another account", Witness::PidFile, "nobody", 0644, false},
        {"a pid file its group may write", Witness::PidFile, "", 0664, false},
        {"a pid file others may write", Witness::PidFile, "", 0646, false},
        {"the record as the core writes it", Witness::ProgramRecord, "", 0600, true},
        {"a record of another account", Witness::ProgramRecord, "nobody", 0600, false},
        {"a record its group may write", Witness::ProgramRecord, "", 0620, false},
        {"a record others may write", Witness::ProgramRecord, "", 0602, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation ours;
        QString witness;
        if (row.witness == Witness::PidFile) {
            // Outside the prefix: the pid file alone names it.
            const QString elsewhere = ours.path(QStringLiteral("elsewhere"));
            ASSERT_TRUE(QDir().mkpath(elsewhere));
            ASSERT_TRUE(startLeftoverIn(ours, elsewhere));
            witness = ours.pidFile();
        } else {
            // Its program replaced since its start: the record alone names it.
            ours.program = ours.path(QStringLiteral("lib/nginx"));
            ASSERT_TRUE(QDir().mkpath(ours.path(QStringLiteral("lib"))));
            ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/sbin/nginx"), ours.program));
            ASSERT_TRUE(ours.startLeftover());
            QString error;
            ASSERT_TRUE(NginxLeftovers::recordProgram(ours.master, ours.programRecord(), &error))
                << error.toStdString();
            ASSERT_TRUE(QFile::remove(ours.program));
            ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/sbin/nginx"), ours.program));
            witness = ours.programRecord();
        }
        const QByteArray path = QFile::encodeName(witness);
        if (*row.owner) {
            ASSERT_EQ(::chown(path.constData(), uidOf(row.owner), gid_t(-1)), 0) << std::strerror(errno);
        }
        ASSERT_EQ(::chmod(path.constData(), row.mode), 0) << std::strerror(errno);
        const test::SameProcess master(ours.master);

        const NginxLeftovers::Found found = ours.leftovers().find();
        ASSERT_TRUE(master.runsAsTaken()) << "harness: the master " << master.pid << " ended; the look proves nothing";
        EXPECT_EQ(pidsOf(found.ours).contains(ours.master), row.ours);
        EXPECT_TRUE(found.undecided.isEmpty()) << found.undecided.value(0).why.toStdString();
        EXPECT_TRUE(ours.leftovers().stop(found.ours, 2000, 2000));
        EXPECT_EQ(master.runsAsTaken(), !row.ours);
    }
}

// A master runs as the installation's account only when its real and its
// effective user both are that account: another account may signal a
// process whose real user it is, and a process acts as its effective user.
// Each row sets one of them apart; the master runs the installation's
// program in its prefix, so that the account alone decides.
TEST(NginxLeftoversServerTest, MasterIsOursOnlyWhenItsRealAndItsEffectiveUserAreOurs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of two accounts is root's to start";
    const uid_t self = ::geteuid();
    const uid_t other = uidOf("nobody");
    ASSERT_NE(other, uid_t(-1));
    const struct
    {
        const char *name;
        uid_t real;
        uid_t effective;
        bool ours;
    } rows[] = {
        {"both ours", self, self, true},
        {"its real user another account", other, self, false},
        {"its effective user another account", self, other, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation ours;
        ours.program = test::PosedProcess::program();
        test::PosedProcess master;
        ASSERT_TRUE(master.start(masterTitle(ours), row.real, row.effective, ours.prefix()));
        const test::SameProcess posed(master.pid);

        const NginxLeftovers::Found found = ours.leftovers().find();
        ASSERT_TRUE(master.stillPosed());
        EXPECT_EQ(pidsOf(found.ours), row.ours ? QList<qint64>{master.pid} : QList<qint64>{});
        EXPECT_TRUE(found.undecided.isEmpty()) << found.undecided.value(0).why.toStdString();
        EXPECT_TRUE(ours.leftovers().stop(found.ours, 2000, 2000));
        EXPECT_EQ(posed.runsAsTaken(), !row.ours);
    }
}

// Where a master works is read from /proc/<pid>/cwd, which cannot name a
// folder whose path is longer than a page. A master of the installation's
// account and program that works there may be working in the prefix for
// all the look can tell: it is named as undecided, not passed over, and
// not signalled.
TEST(NginxLeftoversServerTest, MasterWhoseWorkingFolderCannotBeReadIsUndecided)
{
    const struct
    {
        const char *name;
        bool inPrefix;
        test::PosedProcess::Folder folder;
        bool ours;
        bool undecided;
    } rows[] = {
        {"in the prefix", true, test::PosedProcess::Folder::AsGiven, true, false},
        {"elsewhere", false, test::PosedProcess::Folder::AsGiven, false, false},
        {"in a folder whose path is too long to read", false, test::PosedProcess::Folder::TooLongToRead, false,
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation ours;
        ours.program = test::PosedProcess::program();
        const QString elsewhere = ours.path(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        test::PosedProcess master;
        ASSERT_TRUE(master.start(masterTitle(ours), ::getuid(), ::geteuid(), row.inPrefix ? ours.prefix() : elsewhere,
                                 row.folder));
        const test::SameProcess posed(master.pid);

        const NginxLeftovers::Found found = ours.leftovers().find();
        ASSERT_TRUE(master.stillPosed());
        EXPECT_EQ(pidsOf(found.ours), row.ours ? QList<qint64>{master.pid} : QList<qint64>{});
        EXPECT_EQ(pidsOf(found.undecided), row.undecided ? QList<qint64>{master.pid} : QList<qint64>{});
        if (row.undecided && !found.undecided.isEmpty()) {
            EXPECT_EQ(found.undecided.first().why.toStdString(),
                      "its working folder could not be read (" + std::string(std::strerror(ENAMETOOLONG)) + ")");
        }
        EXPECT_TRUE(ours.leftovers().stop(found.ours, 2000, 2000));
        EXPECT_EQ(posed.runsAsTaken(), !row.ours);
    }
}

} // namespace
