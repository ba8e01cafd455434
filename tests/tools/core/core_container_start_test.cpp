// quorvex-core as root where a container took away a right that running
// PostgreSQL's tools as their account, or stopping what they start, needs:
// a capability of the container's default set, the account's mapping in a
// user namespace, or the account's processes in /proc (hidepid). The start
// begins nothing it could not run or stop, and its ERROR line names what is
// missing (or, where pg_ctl status cannot tell, what it said); what it says
// of a server is only of one it started.
//
// The container's root is setpriv(1) with Docker's default capability set
// (which has neither CAP_SYS_PTRACE nor CAP_DAC_READ_SEARCH) less the one a
// row takes away; a user namespace is unshare(1)'s, mapping root alone; a
// /proc with hidepid is mounted in a PID and mount namespace of the test's
// own (test::OwnPidNamespace).

#include "installation.h"

#include "platform/nginx/nginxworkeraccount.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestools.h"
#include "support/own_pid_namespace.h"
#include "support/process_handle.h"
#include "support/workers_stray.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mount.h>

namespace {

using namespace coreprogram;

// Docker's default set, in setpriv's names.
const char *const kContainerDefault[] = {"chown",     "dac_override", "fowner",           "fsetid",  "kill",
                                         "setgid",    "setuid",       "setpcap",          "net_bind_service",
                                         "net_raw",   "sys_chroot",   "mknod",            "audit_write",
                                         "setfcap"};

// Whether this process may give a child that set: it holds each of them.
bool holdsContainerDefault()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    quint64 effective = 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("CapEff:"))
            effective = line.mid(7).trimmed().toULongLong(nullptr, 16);
    for (int capability : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_SETUID, CAP_SETGID, CAP_KILL})
        if (!(effective & (1ull << capability)))
            return false;
    return true;
}

// setpriv running a program as a container's root: the default set less
// without (setpriv's name; none when null). Empty when this machine cannot.
QStringList asContainerRoot(const char *without)
{
    if (::geteuid() != 0 || !holdsContainerDefault() || QStandardPaths::findExecutable("setpriv").isEmpty())
        return {};
    QStringList set{QStringLiteral("-all")};
    for (const char *capability : kContainerDefault)
        if (!without || qstrcmp(capability, without) != 0)
            set << QLatin1Char('+') + QLatin1String(capability);
    return {QStringLiteral("setpriv"), QStringLiteral("--bounding-set"), set.join(QLatin1Char(',')),
            QStringLiteral("--inh-caps"), QStringLiteral("-all")};
}

// The core started once through wrapper, to its end.
Installation::Outcome startThrough(Installation &install, const QStringList &wrapper)
{
    QProcess core;
    core.setWorkingDirectory(install.path());
    core.setStandardOutputFile(QProcess::nullDevice());
    return Installation::runToEnd(core, wrapper + QStringList{install.file(QStringLiteral("quorvex-core"))}, kStopMs);
}

// One start that serves, stopped with exit code 0, with all of root's rights.
void serveOnce(Installation &install)
{
    install.markLog();
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// A group of the machine that this process is not in: hidepid's gid= of it
// shuts root out. 0 when there is none.
gid_t groupRootIsNotIn()
{
    for (const char *name : {"nogroup", "nobody", "postgres"}) {
        const group *found = ::getgrnam(name);
        if (!found || found->gr_gid == 0 || found->gr_gid == ::getegid())
            continue;
        gid_t groups[256];
        const int count = ::getgroups(256, groups);
        if (count >= 0 && std::find(groups, groups + count, found->gr_gid) == groups + count)
            return found->gr_gid;
    }
    return 0;
}

// This namespace's /proc mounted again with options; false with why when
// it could not be.
bool remountProc(const QByteArray &options, QString *why)
{
    if (::mount("proc", "/proc", "proc", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, options.constData()) != 0) {
        *why = QStringLiteral("/proc could not be mounted with %1: %2")
                   .arg(QString::fromLatin1(options), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// This namespace's /proc mounted again with hidepid=invisible and gid= a
// group root is not in; false with why when it could not be.
bool hideOtherAccountsProcesses(QString *why)
{
    const gid_t gid = groupRootIsNotIn();
    if (gid == 0) {
        *why = QStringLiteral("no group this process is not in");
        return false;
    }
    return remountProc("hidepid=invisible,gid=" + QByteArray::number(gid), why);
}

// hidepid=ptraceable shows a process only to one that may trace it: a gid=
// of a group root is in changes nothing of that. The group is one this
// process (the namespace's own) joins first, as what it starts does; the
// kernel shows no gid=0.
bool hideUntraceableProcesses(QString *why)
{
    const gid_t gid = groupRootIsNotIn();
    if (gid == 0) {
        *why = QStringLiteral("no group to join");
        return false;
    }
    gid_t groups[256];
    int count = ::getgroups(255, groups);
    if (count < 0) {
        *why = QStringLiteral("getgroups: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    groups[count++] = gid;
    if (::setgroups(size_t(count), groups) != 0) {
        *why = QStringLiteral("setgroups: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return remountProc("hidepid=ptraceable,gid=" + QByteArray::number(gid), why);
}

// A /proc of this namespace's pids alone, as a service manager's
// ProcSubset=pid gives: no /proc/stat, /proc/locks, /proc/sys or
// /proc/sysvipc. Mounted over the one there.
bool procOfPidsAlone(QString *why)
{
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
        *why = QStringLiteral("/proc could not be mounted with subset=pid: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (QFileInfo::exists(QStringLiteral("/proc/stat"))) {
        *why = QStringLiteral("this kernel's subset=pid still shows /proc/stat");
        return false;
    }
    return true;
}

// --- What the start could not run or stop, it does not begin -----------------

enum class Taken { Setuid, Setgid, UserMapping, ProcessesInProc, UntraceableInProc };

struct NothingStartedRow
{
    const char *label;
    Taken taken;
    bool later; // a start of a cluster served before, else a first start
    const char *said; // <account>: the tools' account
};

const NothingStartedRow kNothingStartedRows[] = {
    {"FirstStartWithoutSetuid", Taken::Setuid, false,
     "this process runs as root without CAP_SETUID, which it needs to run the PostgreSQL tools as the account "
     "<account>; start it with that capability"},
    {"LaterStartWithoutSetuid", Taken::Setuid, true,
     "this process runs as root without CAP_SETUID, which it needs to run the PostgreSQL tools as the account "
     "<account>; start it with that capability"},
    {"FirstStartWithoutSetgid", Taken::Setgid, false,
     "this process runs as root without CAP_SETGID, which it needs to run the PostgreSQL tools as the account "
     "<account>; start it with that capability"},
    {"LaterStartWithoutSetgid", Taken::Setgid, true,
     "this process runs as root without CAP_SETGID, which it needs to run the PostgreSQL tools as the account "
     "<account>; start it with that capability"},
    {"FirstStartInAUserNamespaceThatMapsRootAlone", Taken::UserMapping, false,
     "is not mapped in this process's user namespace"},
    {"LaterStartInAUserNamespaceThatMapsRootAlone", Taken::UserMapping, true,
     "is not mapped in this process's user namespace"},
    {"FirstStartUnderHidepidWithoutSysPtrace", Taken::ProcessesInProc, false,
     "this process cannot see the account <account>'s processes: /proc is mounted with hidepid=invisible and gid="},
    {"LaterStartUnderHidepidWithoutSysPtrace", Taken::ProcessesInProc, true,
     "this process cannot see the account <account>'s processes: /proc is mounted with hidepid=invisible and gid="},
    {"FirstStartUnderHidepidPtraceableWithAGroupOfRoots", Taken::UntraceableInProc, false,
     "this process cannot see the account <account>'s processes: /proc is mounted with hidepid=ptraceable (gid="},
};

void PrintTo(const NothingStartedRow &row, std::ostream *out)
{
    *out << row.label;
}

class NothingStartedTest : public ::testing::TestWithParam<NothingStartedRow>
{
};

// A start that could not run the tools as their account (a capability to
// become it taken away, the account not mapped in its user namespace), or
// could not see the processes they start to prove and stop them (/proc
// with hidepid, root without CAP_SYS_PTRACE), begins nothing: its one
// ERROR line names what is missing and what to do, no cluster is made, and
// none is started or said to run.
TEST_P(NothingStartedTest, StartThatCouldNotRunOrStopTheToolsBeginsNothingAndNamesWhy)
{
    const NothingStartedRow &row = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const QString said =
        QString::fromLatin1(row.said).replace(QLatin1String("<account>"), vrk::platform::PostgresAccount::configuredName());
    const bool inProc = row.taken == Taken::ProcessesInProc || row.taken == Taken::UntraceableInProc;
    if (inProc && !test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    QStringList wrapper;
    switch (row.taken) {
    case Taken::Setuid:
        wrapper = asContainerRoot("setuid");
        break;
    case Taken::Setgid:
        wrapper = asContainerRoot("setgid");
        break;
    case Taken::ProcessesInProc:
    case Taken::UntraceableInProc:
        wrapper = asContainerRoot(nullptr);
        break;
    case Taken::UserMapping:
        if (!QStandardPaths::findExecutable("unshare").isEmpty())
            wrapper = QStringList{QStringLiteral("unshare"), QStringLiteral("--user"), QStringLiteral("--map-root-user")};
        break;
    }
    if (wrapper.isEmpty())
        GTEST_SKIP() << "needs root with Docker's default capabilities to give, setpriv(1) and unshare(1)";

    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    if (row.later) {
        ASSERT_NO_FATAL_FAILURE(serveOnce(install));
    }
    if (inProc) {
        QString why;
        if (!(row.taken == Taken::ProcessesInProc ? hideOtherAccountsProcesses(&why) : hideUntraceableProcesses(&why)))
            GTEST_SKIP() << why.toStdString();
    }
    if (row.taken == Taken::UserMapping) {
        // Whether this machine lets root make one at all.
        QProcess unshare;
        const Installation::Outcome probe =
            Installation::runToEnd(unshare, wrapper + QStringList{QStringLiteral("/bin/true")}, 30000);
        if (probe.exitCode != 0)
            GTEST_SKIP() << "no user namespace here: " << probe.err.toStdString();
    }

    install.markLog();
    const Installation::Outcome run = startThrough(install, wrapper);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QString head = QStringLiteral("ERROR: Core stopped on an error: Cannot initialize Postgres service, stop the "
                                        "service: Nothing of the database cluster %1 is started: ")
                             .arg(install.clusterFolder());
    EXPECT_TRUE(run.err.startsWith(head)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(said)) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    if (row.taken == Taken::UntraceableInProc) {
        EXPECT_TRUE(run.err.endsWith(QLatin1String(
            " counts for nothing in that mode), which shows a process only to those that may trace it, whatever "
            "group they are in, and this process runs without CAP_SYS_PTRACE, so it could neither prove nor stop the "
            "PostgreSQL server it starts; start it with CAP_SYS_PTRACE, or with /proc mounted without "
            "hidepid=ptraceable (without hidepid, or with another mode and gid= a group of this process)\n")))
            << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QLatin1String("a group this process is not in"))) << run.err.toStdString();
    }
    if (row.taken == Taken::ProcessesInProc) {
        EXPECT_TRUE(run.err.contains(QLatin1String("(a group this process is not in), and this process runs without "
                                                   "CAP_SYS_PTRACE, so it could neither prove nor stop the PostgreSQL "
                                                   "server it starts")))
            << run.err.toStdString();
    }
    EXPECT_FALSE(install.runLog().contains(QLatin1String("Creating postgres database cluster")))
        << install.runLog().toStdString();
    EXPECT_FALSE(install.runLog().contains(QLatin1String("Postgres service status")))
        << install.runLog().toStdString();
    EXPECT_FALSE(clusterRunning(install));
    EXPECT_EQ(QFileInfo::exists(install.clusterFolder()), row.later);
    EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral(".new")));
    EXPECT_FALSE(QFileInfo::exists(install.file(QStringLiteral("data/pg_data.creating"))));
}

INSTANTIATE_TEST_SUITE_P(Rows, NothingStartedTest, ::testing::ValuesIn(kNothingStartedRows),
                         [](const ::testing::TestParamInfo<NothingStartedRow> &info) {
                             return std::string(info.param.label);
                         });

// --- A later start without a capability on the account's folders ------------

struct LaterStartRow
{
    const char *label;
    const char *without;
    const char *head;   // the ERROR line's beginning, after the cluster's folder
    const char *tail;   // and its end
};

const LaterStartRow kLaterStartRows[] = {
    {"WithoutDacOverride", "dac_override", " cannot be started: ",
     "this process runs as root without CAP_DAC_OVERRIDE, which it needs to enter and change the folders of the "
     "account postgres; start it with that capability\n"},
    {"WithoutChown", "chown", " was not started: Cannot set the server's socket folder: Cannot give ",
     "to postgres: Operation not permitted (this process runs as root without CAP_CHOWN; start it with that "
     "capability)\n"},
};

void PrintTo(const LaterStartRow &row, std::ostream *out)
{
    *out << row.label;
}

class LaterStartTest : public ::testing::TestWithParam<LaterStartRow>
{
};

// A container's root without CAP_DAC_OVERRIDE (and so, in Docker's default
// set, without any way into the account's folders) or without CAP_CHOWN,
// after a clean stop: the start ends at once, before any server is
// started or waited for, with the one line the docs give, and says
// nothing of a server, since none was started or found.
TEST_P(LaterStartTest, LaterStartWithoutACapabilityEndsAtOnceNamingItAndSpeaksOfNoServer)
{
    const LaterStartRow &row = GetParam();
    const QStringList wrapper = asContainerRoot(row.without);
    if (wrapper.isEmpty() || vrk::platform::PostgresAccount::configuredName() != QLatin1String("postgres"))
        GTEST_SKIP() << "needs root with Docker's default capabilities to give, setpriv(1), and the tools' account "
                        "postgres";
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    ASSERT_NO_FATAL_FAILURE(serveOnce(install));

    install.markLog();
    const Installation::Outcome run = startThrough(install, wrapper);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QString head = QStringLiteral("ERROR: Core stopped on an error: Cannot initialize Postgres service, stop the "
                                        "service: ")
        + (qstrcmp(row.without, "chown") == 0 ? QStringLiteral("The PostgreSQL server of ")
                                              : QStringLiteral("The database cluster "))
        + install.clusterFolder() + QLatin1String(row.head);
    EXPECT_TRUE(run.err.startsWith(head)) << run.err.toStdString();
    EXPECT_TRUE(run.err.endsWith(QLatin1String(row.tail))) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    // No log-in was waited for, and no server spoken of.
    const QString log = install.runLog();
    EXPECT_FALSE(log.contains(QLatin1String("Trying to connect to database"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("The PostgreSQL server was not seen to stop"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("Postgres service stop output"))) << log.toStdString();
    EXPECT_FALSE(clusterRunning(install));
}

INSTANTIATE_TEST_SUITE_P(Rows, LaterStartTest, ::testing::ValuesIn(kLaterStartRows),
                         [](const ::testing::TestParamInfo<LaterStartRow> &info) {
                             return std::string(info.param.label);
                         });

// --- A status that cannot tell ----------------------------------------------

// Ending what is left of nginx's workers' account takes becoming it
// (CAP_SETUID, CAP_SETGID), which Docker's default set has: a start there
// serves and ends what an earlier run's workers left as the account, also
// without CAP_KILL.
TEST(ContainerStartTest, AStartInDockersDefaultSetEndsWhatTheWorkersAccountLeft)
{
    if (asContainerRoot(nullptr).isEmpty())
        GTEST_SKIP() << "needs root with Docker's default capabilities to give, and setpriv(1)";
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    ASSERT_NO_FATAL_FAILURE(serveOnce(install));
    const QByteArray name = vrk::platform::NginxWorkerAccount::defaultNameFor(install.nginxPrefix()).toLocal8Bit();
    ASSERT_NE(::getpwnam(name.constData()), nullptr) << "harness: the first start made no workers' account";
    for (const char *without : {static_cast<const char *>(nullptr), "kill"}) {
        SCOPED_TRACE(without ? without : "Docker's default set");
        // As the last run left it: each start gives it a uid of its own.
        const passwd *entry = ::getpwnam(name.constData());
        ASSERT_NE(entry, nullptr);
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        test::WorkersStray stray(WORKERS_STRAY, uid, gid, "leader");
        ASSERT_TRUE(stray.start()) << stray.why();
        install.markLog();
        install.start(asContainerRoot(without));
        EXPECT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
        EXPECT_TRUE(stray.endedWithin(0)) << install.runLog().toStdString();
        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        EXPECT_TRUE(test::accountHasNoProcess(uid, gid, 10000));
        const passwd *now = ::getpwnam(name.constData());
        ASSERT_NE(now, nullptr);
        EXPECT_TRUE(test::accountHasNoProcess(now->pw_uid, now->pw_gid, 10000));
    }
}

// pg_ctl status that can tell neither way (it ends with another code than
// 0, a server, or 3, none: a lock file it may not read, a privilege drop
// that failed) leaves whether a server runs unknown: the start names it
// with what pg_ctl said, and starts and stops nothing.
TEST(ContainerStartTest, StatusThatCannotTellIsNamedAndNothingIsStarted)
{
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    ASSERT_NO_FATAL_FAILURE(serveOnce(install));
    // The installation's own pg_ctl, which the core prefers to the system's.
    const QString system = vrk::platform::PostgresTools::systemBinDirectory();
    ASSERT_FALSE(system.isEmpty());
    const QString bin = install.file(QStringLiteral("postgres/bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile pgCtl(bin + QStringLiteral("/pg_ctl"));
    ASSERT_TRUE(pgCtl.open(QIODevice::WriteOnly));
    pgCtl.write(QStringLiteral("#!/bin/sh\n[ \"$1\" = status ] && { echo 'pg_ctl: could not read the lock file' >&2; "
                               "exit 4; }\nexec '%1/pg_ctl' \"$@\"\n")
                    .arg(system)
                    .toUtf8());
    pgCtl.close();
    for (const QString &path : {install.file(QStringLiteral("postgres")), bin, pgCtl.fileName()})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);

    install.markLog();
    const Installation::Outcome run = startThrough(install, {});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.err.toStdString(),
              QStringLiteral("ERROR: Core stopped on an error: Cannot initialize Postgres service, stop the service: "
                             "Whether a server runs on the database cluster %1 is unknown: pg_ctl status ended with "
                             "4: pg_ctl: could not read the lock file\n")
                  .arg(install.clusterFolder())
                  .toStdString());
    const QString log = install.runLog();
    EXPECT_FALSE(log.contains(QLatin1String("Starting quorvex postgresql service..."))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("Postgres service stop output"))) << log.toStdString();
    ASSERT_TRUE(QFile::remove(pgCtl.fileName()));
    EXPECT_FALSE(clusterRunning(install));
}

// --- A REST port below the first unprivileged one ---------------------------

// The first port any process may bind here, -1 when unknown.
int firstUnprivilegedPort()
{
    QFile first(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    bool ok = false;
    const int port = first.open(QIODevice::ReadOnly) ? first.readAll().trimmed().toInt(&ok) : -1;
    return ok ? port : -1;
}

// A port below first that this process binds on 127.0.0.1 now; 0 when none.
quint16 freeLowPort(int first)
{
    for (int port = std::min(first, 1024) - 1; port > 0; --port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port)))
            return quint16(port);
    }
    return 0;
}

// The core run directly, as root without CAP_NET_BIND_SERVICE, on a REST
// port below the first unprivileged one: it stops with 1 before it starts
// nginx, naming the port and the capability, and keeps global/restport.
TEST(ContainerStartTest, RestPortBelowTheFirstUnprivilegedOneWithoutTheCapabilityIsNamed)
{
    const QStringList wrapper = asContainerRoot("net_bind_service");
    if (wrapper.isEmpty())
        GTEST_SKIP() << "needs root with Docker's default capabilities to give, and setpriv(1)";
    const int first = firstUnprivilegedPort();
    if (first <= 1)
        GTEST_SKIP() << "every port is unprivileged here";
    const quint16 low = freeLowPort(first);
    if (low == 0)
        GTEST_SKIP() << "no port below " << first << " is free";
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.setSettings({{QStringLiteral("global/restport"), low}}));

    install.markLog();
    const Installation::Outcome run = startThrough(install, wrapper);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The whole line: the REST back end's thread fails, so the line begins
    // as a thread's failure does, not as a failed start's.
    const QString said = QStringLiteral("ERROR: A core thread ended on an error, the core stops: "
                                        "vrk::rest::RestBackend: Can not serve the REST API on port %1 "
                                        "(global/restport): port %1 is below %2, the first unprivileged port of this "
                                        "machine (net.ipv4.ip_unprivileged_port_start), and this process lacks "
                                        "CAP_NET_BIND_SERVICE; start it with that capability, or choose another port")
                             .arg(low)
                             .arg(first);
    EXPECT_TRUE(run.err.startsWith(said)) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    EXPECT_FALSE(install.nginxRunning());
    QSettings settings(install.settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("global/restport")).toInt(), int(low));
}

// The core run directly in a user namespace of its own on the host's
// network (tests/support/host_network_user_namespace.py: every id mapped to
// itself, no network namespace of its own, as a rootless container sharing
// the host's network), whose root holds CAP_NET_BIND_SERVICE in that
// namespace alone, on a REST port below the first unprivileged one:
// the kernel refuses the bind (EACCES) whatever the capability set shows.
// The core stops with 1 before it starts nginx and says why the capability
// does not count and what to do; global/restport is kept.
TEST(ContainerStartTest, RestPortBelowTheFirstUnprivilegedOneInAUserNamespaceOnTheHostsNetworkIsNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a user namespace that maps every id is root's to make";
    const int first = firstUnprivilegedPort();
    if (first <= 1)
        GTEST_SKIP() << "every port is unprivileged here";
    const quint16 low = freeLowPort(first);
    if (low == 0)
        GTEST_SKIP() << "no port below " << first << " is free";
    const QStringList wrapper{QStringLiteral("/usr/bin/python3"), QStringLiteral(VRK_HOST_NETWORK_USER_NAMESPACE)};
    {
        // What the case is about: the namespace's root holds the capability
        // and the kernel refuses it the port all the same.
        QProcess probe;
        const Installation::Outcome seen = Installation::runToEnd(
            probe,
            wrapper + QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                                  QStringLiteral("import socket, sys\n"
                                                 "caps = [l for l in open('/proc/self/status') if l.startswith('CapEff:')]\n"
                                                 "held = int(caps[0].split()[1], 16) >> 10 & 1\n"
                                                 "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                                 "try:\n    s.bind(('127.0.0.1', %1)); print(held, 0)\n"
                                                 "except OSError as e:\n    print(held, e.errno)\n")
                                      .arg(low)},
            30000);
        if (seen.exitCode != 0)
            GTEST_SKIP() << "no user namespace here: " << seen.err.toStdString();
        ASSERT_EQ(seen.out.trimmed(), QStringLiteral("1 %1").arg(EACCES))
            << "harness: the namespace's root should hold the capability and be refused the port";
    }
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.setSettings({{QStringLiteral("global/restport"), low}}));

    install.markLog();
    const Installation::Outcome run = startThrough(install, wrapper);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QString said =
        QStringLiteral("Can not serve the REST API on port %1 (global/restport): port %1 is below %2, the first "
                       "unprivileged port of this machine (net.ipv4.ip_unprivileged_port_start), and this process "
                       "holds CAP_NET_BIND_SERVICE only in a user namespace that does not own its network namespace "
                       "(a rootless container on the host's network, say), where the kernel does not count it: "
                       "the bind is refused (Permission denied); give it a network namespace its user namespace owns "
                       "or lower net.ipv4.ip_unprivileged_port_start for the host, or choose a port from %2 up")
            .arg(low)
            .arg(first);
    EXPECT_TRUE(run.err.contains(said)) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    EXPECT_FALSE(install.runLog().contains(QLatin1String("bind() to"))) << install.runLog().toStdString();
    EXPECT_FALSE(install.nginxRunning());
    QSettings settings(install.settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("global/restport")).toInt(), int(low));
}

// --- A /proc of pids alone ----------------------------------------------------

// A container's root (no CAP_SYS_PTRACE, so the server's working folder is
// hidden from it) under a /proc mounted subset=pid, which has no /proc/stat,
// /proc/locks or /proc/sysvipc: the first start serves, and --stop, run
// there too, finds the core, which proves the server it started and stops
// it before --stop says it has stopped.
TEST(ContainerStopTest, UnderAProcOfPidsAloneTheStopEndsTheServerItStarted)
{
    const QStringList wrapper = asContainerRoot(nullptr);
    if (wrapper.isEmpty() || vrk::platform::PostgresAccount::configuredName() != QLatin1String("postgres"))
        GTEST_SKIP() << "needs root with Docker's default capabilities to give, setpriv(1), and the tools' account "
                        "postgres";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    QString why;
    if (!procOfPidsAlone(&why))
        GTEST_SKIP() << why.toStdString();

    ASSERT_NO_FATAL_FAILURE(install.start(wrapper));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    const test::ProcessHandle server = test::ProcessHandle::open(install.postmasterPid());
    ASSERT_TRUE(server.isValid()) << "harness: no server to hold";

    const Installation::Outcome stop = install.runMode({QStringLiteral("--stop")}, wrapper);
    // Judged before anything else may stop it.
    const bool serverEnded = server.hasEnded();
    EXPECT_EQ(stop.exitCode, 0) << stop.out.toStdString() << stop.err.toStdString();
    EXPECT_TRUE(stop.out.endsWith(QStringLiteral("quorvex-core (pid %1) has stopped\n").arg(install.pid())))
        << stop.out.toStdString() << stop.err.toStdString();
    EXPECT_TRUE(serverEnded) << "the server " << server.pid() << " runs after --stop: " << stop.out.toStdString()
                             << stop.err.toStdString();
    EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
    EXPECT_FALSE(QFile::exists(install.clusterFolder() + QStringLiteral("/postmaster.pid")));
    EXPECT_FALSE(install.nginxRunning());
}

// --- What a stop that cannot see the server tells to do ----------------------

// A server of the cluster left running, and --stop-leftovers run then by a
// container's root under a /proc with hidepid: it cannot see the server, so
// it signals nothing, and what it tells to do works there: the account
// postgres reads the server's working folder, which root may not.
TEST(ContainerStopTest, StopOfLeftoversThatCannotSeeTheServerNamesWhatWorks)
{
    const QStringList wrapper = asContainerRoot(nullptr);
    if (wrapper.isEmpty() || vrk::platform::PostgresAccount::configuredName() != QLatin1String("postgres")
        || QStandardPaths::findExecutable("runuser").isEmpty())
        GTEST_SKIP() << "needs root with Docker's default capabilities to give, setpriv(1), runuser(1), and the "
                        "tools' account postgres";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    ASSERT_NO_FATAL_FAILURE(serveOnce(install));
    // Started as by hand, as a core killed before its stop leaves it.
    vrk::platform::PostgresServiceControl control(QStringLiteral("quorvex-postgresql"),
                                                  install.file(QStringLiteral("data")), QString());
    ASSERT_TRUE(control.registerService(install.clusterFolder(), pgPort, nullptr));
    ASSERT_TRUE(control.start(60).succeeded()) << "harness: the cluster did not start";
    const test::ProcessHandle server = test::ProcessHandle::open(install.postmasterPid());
    ASSERT_TRUE(server.isValid()) << "harness: no server to hold";
    QString why;
    if (!hideOtherAccountsProcesses(&why))
        GTEST_SKIP() << why.toStdString();

    const Installation::Outcome stop = install.runMode({QStringLiteral("--stop-leftovers")}, wrapper);
    ASSERT_FALSE(server.hasEnded());
    EXPECT_EQ(stop.exitCode, 1) << stop.out.toStdString() << stop.err.toStdString();
    const QString advice = QStringLiteral("once readlink /proc/%1/cwd, run as the account postgres, names %2, stop it "
                                          "as that account: pg_ctl stop -D %2 -m fast")
                               .arg(server.pid())
                               .arg(install.clusterFolder());
    EXPECT_TRUE(stop.err.contains(advice)) << stop.err.toStdString();

    // Done as told, it answers; as root there, it does not.
    const auto readCwd = [&](const QStringList &as) {
        QProcess look;
        const Installation::Outcome read = Installation::runToEnd(
            look, as + QStringList{QStringLiteral("readlink"), QStringLiteral("/proc/%1/cwd").arg(server.pid())},
            30000);
        return read.exitCode == 0 ? read.out.trimmed() : QString();
    };
    EXPECT_EQ(readCwd({QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"),
                       QStringLiteral("--")}),
              QFileInfo(install.clusterFolder()).canonicalFilePath());
    EXPECT_EQ(readCwd(wrapper), QString());
    ASSERT_FALSE(server.hasEnded());
}

} // namespace
