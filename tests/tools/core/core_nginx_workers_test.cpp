// nginx's workers under a root core run as an account of the installation's
// own: no process of another account, nobody's least of all, can copy the
// REST port's socket out of a worker or stop it, and what an earlier run's
// workers left as nobody's passes to that account at the next start.

#include "installation.h"

#include "platform/nginx/nginxtempfolders.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
#include "support/private_account_files.h"
#include "support/process_probe.h"
#include "support/listening_socket_look.h"
#include "support/workers_stray.h"
#include "support/reach_attempt.h"
#include "support/account_holder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <iostream>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <shadow.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using coreprogram::Installation;
using coreprogram::isStopLine;
using vrk::platform::NginxWorkerAccount;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;


// Runs the core with VRK_NGINX_ACCOUNT naming account.
QStringList withAccount(const QString &account)
{
    return {QStringLiteral("/usr/bin/env"),
            QStringLiteral("%1=%2").arg(QLatin1String(NginxWorkerAccount::environmentVariable()), account)};
}

bool plant(const QString &path, bool folder, uid_t owner)
{
    if (folder) {
        if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0700) != 0)
            return false;
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("left\n") != 5)
            return false;
    }
    return ::chown(QFile::encodeName(path).constData(), owner, owner) == 0;
}

// An installation whose earlier runs gave their workers to nobody (nginx's
// default for a root master): its temporary folders, a file in one, its
// log after a reopen and a rotation not yet compressed were nobody's. The
// workers' account is one of the test's own, so that no other test's core
// ends the process that tries it.
TEST(CoreNginxWorkersTest, WorkersRunAsTheirOwnAccountWhichNoOtherCanReachAndNothingStaysNobodys)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-workers"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    Installation install;
    for (const char *folder : {"client-body", "proxy-temp", "fastcgi-temp", "uwsgi-temp", "scgi-temp"})
        ASSERT_TRUE(plant(install.nginxPrefix() + QLatin1String(folder), true, kNobody)) << folder;
    ASSERT_TRUE(plant(install.nginxPrefix() + QStringLiteral("client-body/0000000001"), false, kNobody));
    ASSERT_TRUE(QDir().mkpath(install.file(QStringLiteral("data/logs"))));
    ASSERT_TRUE(plant(install.file(QStringLiteral("data/logs/nginx.log")), false, kNobody));
    ASSERT_TRUE(plant(install.file(QStringLiteral("data/logs/nginx.log-20250101.log")), false, kNobody));

    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // As this run gave it its uid.
    const NginxWorkerAccount workers = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    const qint64 master = install.nginxMaster();
    ASSERT_GT(master, 0);
    // A worker just forked runs as root until it has switched.
    QList<qint64> running;
    const bool switched = coreprogram::waitFor(
        [&] {
            running = test::childProcesses(master);
            return !running.isEmpty()
                   && std::all_of(running.begin(), running.end(),
                                  [&](qint64 worker) { return test::realUidOf(worker) == workers.uid(); });
        },
        coreprogram::kStartMs);
    ASSERT_FALSE(running.isEmpty());
    for (qint64 worker : running)
        EXPECT_EQ(test::realUidOf(worker), workers.uid()) << worker;
    ASSERT_TRUE(switched);

    QStringList nobodys;
    QDirIterator walk(install.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat status;
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && status.st_uid == kNobody)
            nobodys << path;
    }
    EXPECT_TRUE(nobodys.isEmpty()) << nobodys.join(QLatin1Char('\n')).toStdString();
    for (const char *log : {"data/logs/nginx.log", "data/logs/nginx.log-20250101.log"}) {
        struct stat status;
        ASSERT_EQ(::lstat(QFile::encodeName(install.file(QLatin1String(log))).constData(), &status), 0);
        EXPECT_EQ(status.st_uid, workers.uid()) << log;
    }

    const QByteArray inode = test::listeningInode(install.restPort());
    ASSERT_FALSE(inode.isEmpty());
    const qint64 worker = running.first();
    const int descriptor = test::descriptorOf(worker, inode);
    ASSERT_GE(descriptor, 0);
    const test::SameProcess same(worker);
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(worker), 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{pidfd};
    ASSERT_TRUE(same.runs()) << "harness: worker " << worker << " ended before it was held";
    const struct
    {
        const char *name;
        uid_t account;
        int copied;
        int stopped;
    } rows[] = {
        {"nobody", kNobody, EPERM, EPERM},
        {"daemon", kDaemon, EPERM, EPERM},
        // Its own account signals it, but cannot copy out of it: the
        // worker is not dumpable.
        {"the workers' account", workers.uid(), EPERM, 0},
        // The same steps do reach it where the kernel lets them: the
        // others fail by their account, not by the way they try.
        {"root", 0, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const passwd *entry = ::getpwuid(row.account);
        const test::Reach tried = test::reachAs(row.account, entry ? entry->pw_gid : gid_t(row.account), pidfd, descriptor);
        ASSERT_TRUE(same.runs()) << "harness: worker " << worker << " is no longer the worker the rows try";
        EXPECT_EQ(tried.copied, row.copied);
        EXPECT_EQ(tried.stopped, row.stopped);
    }
    EXPECT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// nobody, root, the cluster's account and an account whose uid or group is
// not its own alone are shared or hold more: a core told to give them its
// workers does not start, and says why. nobody is refused by its name, so
// its row needs no entry; the cluster's account is one made here and named
// as the cluster's too.
TEST(CoreNginxWorkersTest, AnAccountOthersShareEndsTheStartNamingIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the workers' account is root's to choose";
    test::MadeAccount cluster(QStringLiteral("qvx-cluster"));
    const bool clusterMade = cluster.make({QStringLiteral("--system")});
    // A group of another purpose (disk's reads the disks), of no other
    // account and listing none; not shadow, which the platform's rows take.
    test::MadeAccount otherPurpose(QStringLiteral("qvx-purpose"));
    const bool otherPurposeMade = otherPurpose.make({QStringLiteral("--system"), QStringLiteral("--gid"),
                                                     QStringLiteral("disk")});
    // Its own group by name, listing another account.
    test::MadeAccount listing(QStringLiteral("qvx-listing"));
    test::MadeAccount listed(QStringLiteral("qvx-listed"));
    const bool listingMade = listing.make({QStringLiteral("--system")}) && listed.make({QStringLiteral("--system")})
                             && listed.joinGroup(listing.name);
    // No login of its own, but the uid of an account with a shell and a
    // password.
    test::MadeAccount login(QStringLiteral("qvx-login"));
    test::MadeAccount sharing(QStringLiteral("qvx-sharing"));
    const bool loginMade = login.make({QStringLiteral("--shell"), QStringLiteral("/bin/bash"),
                                       QStringLiteral("--password"), QStringLiteral("$6$qvx$5kE3wQpJ0m9yH0cP5oQ1o/")});
    const passwd *loginEntry = loginMade ? ::getpwnam(login.name.toLocal8Bit().constData()) : nullptr;
    const bool sharingMade = loginEntry
                             && sharing.make({QStringLiteral("--system"), QStringLiteral("--non-unique"),
                                              QStringLiteral("--uid"), QString::number(loginEntry->pw_uid)});
    const struct
    {
        QString account;
        QString why;
        // Named as the cluster's account; empty: the environment's.
        QString clusterAccount;
        bool ready;
    } rows[] = {
        {QStringLiteral("nobody"), QStringLiteral("many other programs run as it"), {}, true},
        {QStringLiteral("root"), QStringLiteral("it is a root account"), {}, true},
        {cluster.name, QStringLiteral("it is the cluster's account"), cluster.name, clusterMade},
        {otherPurpose.name, QStringLiteral("its group disk is not named as it"), {}, otherPurposeMade},
        {listing.name, QStringLiteral("its group %1 is not its own: it lists %2 as a member").arg(listing.name, listed.name),
         {}, listingMade},
        {sharing.name,
         QStringLiteral("its uid %1 is the account %2's too").arg(loginEntry ? loginEntry->pw_uid : 0).arg(login.name),
         {}, sharingMade},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.account.toStdString());
        if (!row.ready) {
            // One row alone cannot skip; nobody's and root's rows need
            // nothing made, so some row always runs.
            std::cout << "row skipped: its accounts could not be made: " << cluster.why().toStdString()
                      << otherPurpose.why().toStdString() << listing.why().toStdString()
                      << listed.why().toStdString() << login.why().toStdString() << sharing.why().toStdString()
                      << std::endl;
            continue;
        }
        Installation install;
        QStringList wrapper{QStringLiteral("/usr/bin/env"),
                            QStringLiteral("VRK_NGINX_ACCOUNT=%1").arg(row.account)};
        if (!row.clusterAccount.isEmpty())
            wrapper << QStringLiteral("VRK_PG_ACCOUNT=%1").arg(row.clusterAccount);
        const Installation::Outcome run = install.runMode({}, wrapper);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: "))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("nginx's workers cannot run as the account %1: %2")
                                         .arg(row.account, row.why)))
            << run.err.toStdString();
        EXPECT_TRUE(install.nginxProcesses().isEmpty());
    }
}

// A process as a look found it: the same pid and start time, the same
// process.
struct Seen
{
    qint64 pid = 0;
    quint64 startTime = 0;

    bool stillRuns() const { return pid > 0 && test::processRuns(pid) && test::processStartTime(pid) == startTime; }
};

// The core's WARNING that it ended process pid.
bool warnedOfEnding(const QString &log, qint64 pid)
{
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("[WARNING")) && line.endsWith(QLatin1String("[msgid: 7166]"))
            && line.contains(QStringLiteral("pid='%1'").arg(pid)))
            return true;
    }
    return false;
}

// The workers of a running master, once each has switched to uid.
QList<Seen> switchedWorkers(qint64 master, uid_t uid)
{
    QList<qint64> running;
    coreprogram::waitFor(
        [&] {
            running = test::childProcesses(master);
            return !running.isEmpty()
                   && std::all_of(running.begin(), running.end(), [&](qint64 worker) { return test::realUidOf(worker) == uid; });
        },
        coreprogram::kStartMs);
    QList<Seen> workers;
    for (qint64 pid : running) {
        if (test::realUidOf(pid) != uid)
            return {};
        Seen worker;
        worker.pid = pid;
        worker.startTime = test::processStartTime(pid);
        workers << worker;
    }
    return workers;
}

// The account's uid as the account files hold it now: each start gives it
// a new one.
uid_t uidNow(const QString &name)
{
    const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
    return entry ? entry->pw_uid : uid_t(-1);
}

gid_t gidNow(const QString &name)
{
    const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
    return entry ? entry->pw_gid : gid_t(-1);
}

// What a compromised worker may leave running as its account, in one of
// its ways; ended() is the kernel's word.
class Left
{
public:
    Left(const char *way, uid_t uid, gid_t gid)
    {
        if (qstrcmp(way, "thread") == 0 || qstrcmp(way, "effective") == 0)
            m_holder = std::make_unique<test::AccountHolder>(ACCOUNT_HOLDER, way, uid, gid, kNobody);
        else
            m_stray = std::make_unique<test::WorkersStray>(WORKERS_STRAY, uid, gid, way);
    }
    bool start() { return m_holder ? m_holder->start() : m_stray->start(); }
    std::string why() const { return m_holder ? m_holder->why() : m_stray->why(); }
    qint64 pid() const { return m_holder ? m_holder->pid() : m_stray->pid(); }
    bool ended() { return m_holder ? !m_holder->runs() : m_stray->endedWithin(0); }

private:
    std::unique_ptr<test::AccountHolder> m_holder;
    std::unique_ptr<test::WorkersStray> m_stray;
};

// Every process of an account can copy the REST port's socket out of its
// workers, and with it the API keys clients send: nothing but nginx's
// workers may run as it past a start or a stop, whatever way a process of
// it found to outlive a look at /proc or kill(-1) made as the account: its
// first thread ended while another runs on (a zombie by /proc), a chain of
// processes each forking the next, a thread that took the account under a
// leader of another account, or the account as its effective uid alone. A
// start ends what the last run's account left before nginx serves; the
// stop what came up while the core served. A stray that a look can name is
// named in a WARNING.
TEST(CoreNginxWorkersTest, NoProcessOfTheWorkersAccountOutlivesAStopOrPassesAStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-workers"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    const struct
    {
        const char *way;
        // A look finds it: its pid is named in the WARNING.
        bool named;
    } rows[] = {
        {"plain", true}, {"leader", true}, {"chain", false}, {"thread", true}, {"effective", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.way);
        Installation install;
        Left leftBefore(row.way, uidNow(made.name), gidNow(made.name));
        ASSERT_TRUE(leftBefore.start()) << leftBefore.why();
        install.start(withAccount(made.name));
        ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
        EXPECT_TRUE(leftBefore.ended()) << "a start serves beside a process of its workers' account";
        if (row.named)
            EXPECT_TRUE(warnedOfEnding(install.runLog(), leftBefore.pid())) << install.runLog().toStdString();

        const uid_t uid = uidNow(made.name);
        const gid_t gid = gidNow(made.name);
        Left cameWhileServing(row.way, uid, gid);
        ASSERT_TRUE(cameWhileServing.start()) << cameWhileServing.why();
        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        EXPECT_TRUE(cameWhileServing.ended()) << "the stop left a process of the workers' account running";
        // By the kernel's count, not a look: nothing of the account is left.
        EXPECT_TRUE(test::accountHasNoProcess(uid, gid, 10000));
        if (row.named)
            EXPECT_TRUE(warnedOfEnding(install.runLog(), cameWhileServing.pid())) << install.runLog().toStdString();
    }
}

// A run holds its workers' account: a second installation named to it does
// not start, and says why, while the first serves on with its workers.
TEST(CoreNginxWorkersTest, AnAccountAnotherRunHoldsEndsTheStartNamingIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-workers"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();

    Installation first;
    first.start(withAccount(made.name));
    ASSERT_TRUE(first.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << first.runLog().toStdString();
    const QList<Seen> firstsWorkers = switchedWorkers(first.nginxMaster(), uidNow(made.name));
    ASSERT_FALSE(firstsWorkers.isEmpty()) << "harness: the first installation's workers did not switch";

    Installation second;
    const Installation::Outcome run = second.runMode({}, withAccount(made.name));
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("nginx's workers cannot run as the account %1: another run uses it (it "
                                                "holds %2)")
                                     .arg(made.name, vrk::platform::NginxAccountHold::pathFor(made.name))))
        << run.err.toStdString();
    EXPECT_TRUE(second.nginxProcesses().isEmpty());
    for (const Seen &worker : firstsWorkers)
        EXPECT_TRUE(worker.stillRuns()) << "the refused start ended worker " << worker.pid;
    EXPECT_TRUE(first.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << first.runLog().toStdString();
    EXPECT_EQ(first.terminate(), 0) << first.runLog().toStdString();
}

// By default each installation's workers get an account of its own, named
// for its nginx prefix: no worker of one can reach another's, and no master
// of one can take another's processes for its own.
TEST(CoreNginxWorkersTest, TwoInstallationsGiveTheirWorkersTwoAccounts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    Installation one;
    Installation two;
    QList<uid_t> uids;
    for (Installation *install : {&one, &two}) {
        install->start();
        ASSERT_TRUE(install->waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install->runLog().toStdString();
        const QString name = NginxWorkerAccount::defaultNameFor(install->nginxPrefix());
        EXPECT_TRUE(name.startsWith(QLatin1String("quorvex-nginx-")) && name.size() == 24) << name.toStdString();
        const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
        ASSERT_NE(entry, nullptr) << name.toStdString();
        const uid_t uid = entry->pw_uid;
        EXPECT_EQ(QString::fromLocal8Bit(entry->pw_gecos),
                  QStringLiteral("quorvex nginx workers of %1").arg(QDir(install->nginxPrefix()).canonicalPath()));
        EXPECT_FALSE(switchedWorkers(install->nginxMaster(), uid).isEmpty()) << name.toStdString();
        uids << uid;
    }
    EXPECT_NE(uids.value(0), uids.value(1));
    EXPECT_EQ(one.terminate(), 0) << one.runLog().toStdString();
    EXPECT_EQ(two.terminate(), 0) << two.runLog().toStdString();
}

// A master that does not quit (frozen, with its workers) is ended by force
// at the stop; its workers are nginx's and end with it, not named as what
// no worker is. A stray beside them still is. This process takes the
// workers once their master has gone (a subreaper), so their group is not
// orphaned and they stay frozen, there for the ending to see, until the
// account's processes are ended.
TEST(CoreNginxWorkersTest, TheWorkersOfAMasterEndedByForceEndUnnamedAndAStrayIsNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    test::MadeAccount made(QStringLiteral("qvx-workers"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    Installation install;
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const qint64 master = install.nginxMaster();
    ASSERT_GT(master, 0);
    const uid_t uid = uidNow(made.name);
    const gid_t gid = gidNow(made.name);
    const QList<Seen> running = switchedWorkers(master, uid);
    ASSERT_FALSE(running.isEmpty()) << "harness: the workers did not switch";
    test::WorkersStray stray(WORKERS_STRAY, uid, gid, "plain");
    ASSERT_TRUE(stray.start()) << stray.why();
    // Its whole group, the workers too: none ends on its own before the
    // stop's end of the account.
    ASSERT_EQ(::kill(-pid_t(master), SIGSTOP), 0) << std::strerror(errno);

    install.terminate();
    const QString log = install.runLog();
    for (const Seen &worker : running) {
        EXPECT_FALSE(worker.stillRuns()) << "worker " << worker.pid << " outlived the stop";
        EXPECT_FALSE(warnedOfEnding(log, worker.pid)) << "worker " << worker.pid
                                                      << " named as no worker: " << log.toStdString();
    }
    // They were there to be named: the forced end reported them.
    EXPECT_TRUE(log.contains(QLatin1String("[msgid: 7378]"))) << log.toStdString();
    EXPECT_TRUE(stray.endedWithin(0));
    EXPECT_TRUE(warnedOfEnding(log, stray.pid())) << log.toStdString();
    // Ended, they are this process's to take: the kernel counts them until
    // then.
    for (const Seen &worker : running)
        ::waitpid(pid_t(worker.pid), nullptr, WNOHANG);
    ::waitpid(pid_t(stray.pid()), nullptr, WNOHANG);
    EXPECT_TRUE(test::accountHasNoProcess(uid, gid, 10000));
}

// A chain of folders "d" depth levels deep in folder, each the account's,
// made one descriptor at a time, as no path could name the deepest.
bool plantChain(const QString &folder, int depth, uid_t uid, gid_t gid)
{
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        int next = -1;
        if (::mkdirat(fd, "d", 0700) == 0 && ::fchownat(fd, "d", uid, gid, AT_SYMLINK_NOFOLLOW) == 0)
            next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// What the workers' account leaves in its temporary folders never stops a
// start: a tree deeper than the core has descriptors, thousands of
// entries, links to root's files and folders outside, which stay as they
// were.
TEST(CoreNginxWorkersTest, WhatTheWorkersAccountLeftInItsFoldersNeverStopsAStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-workers"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    const NginxWorkerAccount workers = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    Installation install;
    const QString prefix = install.nginxPrefix();
    // Whatever a failed start leaves, no path-walking removal could.
    struct RemoveLeft
    {
        QString prefix;
        ~RemoveLeft()
        {
            for (const char *name : {"client-body", "proxy-temp"})
                vrk::platform::NginxTempFolders::remove(prefix, QLatin1String(name), {}, nullptr);
        }
    } removeLeft{prefix};
    const QString outside = install.file(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    QFile rootsFile(outside + QStringLiteral("/roots-file"));
    ASSERT_TRUE(rootsFile.open(QIODevice::WriteOnly) && rootsFile.write("root's\n") == 7);
    rootsFile.close();

    for (const char *folder : {"client-body", "proxy-temp"})
        ASSERT_TRUE(plant(prefix + QLatin1String(folder), true, workers.uid())) << folder;
    // Deeper than the core has descriptors: it runs with 1024 at the most,
    // whatever this machine's limit, so that the depth is past it here as on
    // any machine, and the start's removal stays well inside its own bounds
    // on a loaded one.
    ASSERT_TRUE(plantChain(prefix + QStringLiteral("client-body"), 3000, workers.uid(), workers.gid()))
        << std::strerror(errno);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(plant(prefix + QStringLiteral("proxy-temp/%1").arg(i, 10, 10, QLatin1Char('0')), false,
                          workers.uid()));
    }
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/roots-file"), prefix + QStringLiteral("proxy-temp/to-file")));
    ASSERT_TRUE(QFile::link(outside, prefix + QStringLiteral("proxy-temp/to-folder")));
    ASSERT_TRUE(QFile::link(outside, prefix + QStringLiteral("client-body/to-folder")));

    install.start(withAccount(made.name) << QStringLiteral("/usr/bin/prlimit") << QStringLiteral("--nofile=1024:1024"));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    for (const char *folder : {"client-body", "proxy-temp"}) {
        // nginx makes them again, empty, for its workers.
        EXPECT_TRUE(QDir(prefix + QLatin1String(folder))
                        .isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
            << folder;
    }
    EXPECT_FALSE(QFileInfo::exists(prefix + QLatin1String(vrk::platform::NginxTempFolders::asideName())));
    EXPECT_TRUE(QFileInfo(outside).isDir());
    QFile kept(outside + QStringLiteral("/roots-file"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("root's\n"));
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// The core's stop cancels a making of the workers' account under way, and
// says so: the core ends as a stop, every useradd it ran has ended by then,
// and none makes the account once the account files it waited for are
// free.
TEST(CoreNginxWorkersTest, AStopDuringTheMakingOfTheWorkersAccountEndsItAndNothingIsMadeLater)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes accounts";
    // It holds the account files locked while the core waits for them, and
    // the makers' lock of a /run of its own.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    QString why;
    ASSERT_TRUE(test::usePrivateAccountFiles(&why)) << "harness: " << why.toStdString();
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    // Never made by the test; removed should the core make it.
    test::MadeAccount missing(QStringLiteral("qvx-unmade"));
    Installation install;
    QList<qint64> adding;
    std::vector<int> pidfds;
    struct Close
    {
        std::vector<int> &fds;
        ~Close()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } closeAll{pidfds};
    {
        ASSERT_EQ(::lckpwdf(), 0) << "the account files are locked by another program";
        struct Unlock
        {
            ~Unlock() { ::ulckpwdf(); }
        } unlock;
        install.start(withAccount(missing.name));
        ASSERT_TRUE(coreprogram::waitFor(
            [&] {
                adding.clear();
                for (qint64 child : test::childProcesses(install.pid())) {
                    if (test::processTitle(child) == "/usr/sbin/useradd")
                        adding << child;
                }
                return !adding.isEmpty() || !install.running();
            },
            coreprogram::kStartMs));
        ASSERT_FALSE(adding.isEmpty()) << "harness: the core ran no useradd: " << install.runLog().toStdString();
        for (qint64 pid : adding) {
            const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
            ASSERT_GE(fd, 0) << std::strerror(errno);
            pidfds.push_back(fd);
        }
        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        // Still holding the account files: one left waiting for them would
        // make the account once they are free.
        for (int fd : pidfds) {
            pollfd end{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&end, 1, 0), 1) << "a useradd the core ran outlived its stop";
        }
    }
    for (int fd : pidfds) {
        // Bounded by lckpwdf's own wait, should one still run.
        pollfd end{fd, POLLIN, 0};
        ::poll(&end, 1, 30000);
    }
    EXPECT_EQ(::getpwnam(missing.name.toLocal8Bit().constData()), nullptr) << "made after the stop";
    // Said by the making the stop reached, not by one that ran out its time.
    EXPECT_TRUE(install.runLog().contains(
        QStringLiteral("(common.rest) The stop cancelled the making of the account nginx's workers run as, "
                       "account='%1' [msgid: 7168]")
            .arg(missing.name)))
        << install.runLog().toStdString();
    EXPECT_TRUE(isStopLine(install.lastLogLine(), "INFO", QStringLiteral("Stop signal 15")))
        << install.lastLogLine().toStdString();
}

} // namespace
