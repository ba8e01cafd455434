// nginx's workers under a root core run as an account of the installation's
// own: no process of another account, nobody's least of all, can copy the
// REST port's socket out of a worker or stop it, and what an earlier run's
// workers left as nobody's passes to that account at the next start.

#include "installation.h"

#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using coreprogram::Installation;
using vrk::platform::NginxWorkerAccount;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

uid_t uidOf(qint64 pid)
{
    for (const QByteArray &line : test::procEntry(pid, "status").split('\n')) {
        if (line.startsWith("Uid:"))
            return uid_t(line.mid(4).simplified().split(' ').value(0).toULongLong());
    }
    return uid_t(-1);
}

// The inode of the socket that listens on 127.0.0.1:port.
QByteArray listeningInode(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A")
            return fields.at(9);
    }
    return {};
}

// The worker's descriptor of that socket; -1 when it holds none.
int descriptorOf(qint64 pid, const QByteArray &inode)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray wanted = "socket:[" + inode + "]";
    char target[128];
    for (const QString &entry : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const ssize_t n = ::readlink(QFile::encodeName(folder + QLatin1Char('/') + entry).constData(), target,
                                     sizeof target);
        if (n > 0 && QByteArray(target, int(n)) == wanted)
            return entry.toInt();
    }
    return -1;
}

struct Attempt
{
    int copied = -1; // errno of pidfd_getfd, 0 when it got the socket
    int stopped = -1; // errno of kill(SIGSTOP), 0 when it stopped the worker
};

// What a process of account can do to the worker: copy its listening
// socket out (pidfd_getfd), and stop it. One that can is let go again.
Attempt attempt(uid_t account, qint64 worker, int descriptor)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return Attempt();
    const passwd *entry = ::getpwuid(account);
    const gid_t group = entry ? entry->pw_gid : gid_t(account);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        Attempt tried;
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(account) != 0)
            ::_exit(1);
        const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(worker), 0));
        const int copy = pidfd < 0 ? -1 : int(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
        tried.copied = copy >= 0 ? 0 : errno;
        tried.stopped = ::kill(pid_t(worker), SIGSTOP) == 0 ? 0 : errno;
        if (tried.stopped == 0)
            ::kill(pid_t(worker), SIGCONT);
        ::_exit(::write(channel[1], &tried, sizeof tried) == sizeof tried ? 0 : 1);
    }
    ::close(channel[1]);
    Attempt tried;
    if (::read(channel[0], &tried, sizeof tried) != sizeof tried)
        tried = Attempt();
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return tried;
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
// log after a reopen and a rotation not yet compressed were nobody's.
TEST(CoreNginxWorkersTest, WorkersRunAsTheirOwnAccountWhichNoOtherCanReachAndNothingStaysNobodys)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    const NginxWorkerAccount workers = NginxWorkerAccount::forWorkers(NginxWorkerAccount::Make);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    Installation install;
    for (const char *folder : {"client-body", "proxy-temp", "fastcgi-temp", "uwsgi-temp", "scgi-temp"})
        ASSERT_TRUE(plant(install.nginxPrefix() + QLatin1String(folder), true, kNobody)) << folder;
    ASSERT_TRUE(plant(install.nginxPrefix() + QStringLiteral("client-body/0000000001"), false, kNobody));
    ASSERT_TRUE(QDir().mkpath(install.file(QStringLiteral("data/logs"))));
    ASSERT_TRUE(plant(install.file(QStringLiteral("data/logs/nginx.log")), false, kNobody));
    ASSERT_TRUE(plant(install.file(QStringLiteral("data/logs/nginx.log-20250101.log")), false, kNobody));

    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const qint64 master = install.nginxMaster();
    ASSERT_GT(master, 0);
    // A worker just forked runs as root until it has switched.
    QList<qint64> running;
    const bool switched = coreprogram::waitFor(
        [&] {
            running = test::childProcesses(master);
            return !running.isEmpty()
                   && std::all_of(running.begin(), running.end(),
                                  [&](qint64 worker) { return uidOf(worker) == workers.uid(); });
        },
        coreprogram::kStartMs);
    ASSERT_FALSE(running.isEmpty());
    for (qint64 worker : running)
        EXPECT_EQ(uidOf(worker), workers.uid()) << worker;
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

    const QByteArray inode = listeningInode(install.restPort());
    ASSERT_FALSE(inode.isEmpty());
    const qint64 worker = running.first();
    const int descriptor = descriptorOf(worker, inode);
    ASSERT_GE(descriptor, 0);
    const struct
    {
        const char *name;
        uid_t account;
        bool reaches;
    } rows[] = {
        {"nobody", kNobody, false},
        {"daemon", kDaemon, false},
        // The same steps as the workers' own account do reach it: the
        // others fail by their account, not by the way they try.
        {"the workers' account", workers.uid(), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Attempt tried = attempt(row.account, worker, descriptor);
        EXPECT_EQ(tried.copied, row.reaches ? 0 : EPERM);
        EXPECT_EQ(tried.stopped, row.reaches ? 0 : EPERM);
    }
    EXPECT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// nobody, root and the cluster's account are shared or hold more: a core
// told to give them its workers does not start, and says why. nobody is
// refused by its name, so its row needs no entry; the cluster's account is
// one made here and named as the cluster's too.
TEST(CoreNginxWorkersTest, AnAccountOthersShareEndsTheStartNamingIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the workers' account is root's to choose";
    test::MadeAccount cluster(QStringLiteral("qvx-cluster"));
    const bool clusterMade = cluster.make({QStringLiteral("--system")});
    const struct
    {
        QString account;
        const char *why;
        // Named as the cluster's account; empty: the environment's.
        QString clusterAccount;
        bool ready;
    } rows[] = {
        {QStringLiteral("nobody"), "many other programs run as it", {}, true},
        {QStringLiteral("root"), "it is a root account", {}, true},
        {cluster.name, "it is the cluster's account", cluster.name, clusterMade},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.account.toStdString());
        if (!row.ready) {
            // One row alone cannot skip; nobody's and root's rows need
            // nothing made, so some row always runs.
            std::cout << "row skipped: the cluster's account could not be made: " << cluster.why().toStdString()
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
                                         .arg(row.account, QLatin1String(row.why))))
            << run.err.toStdString();
        EXPECT_TRUE(install.nginxProcesses().isEmpty());
    }
}

} // namespace
