// nginx as a worker taken over finds it under a root core: system calls run
// inside a real worker, under its own seccomp filter and account, make no
// set-id program, no AF_UNIX socket to hand the REST port's socket on, no
// io_uring, and do not lock that socket's filter before the core's stop
// does; the worker stays undumpable (core_nginx_workers_test shows its own
// account refused a copy of the socket that root still gets). A core whose
// nginx cannot take the filter does not start nginx, and says why.

#include "installation.h"

#include "platform/nginx/nginxworkeraccount.h"
#include "support/listening_socket_look.h"
#include "support/made_account.h"
#include "support/process_probe.h"
#include "support/reach_attempt.h"
#include "support/syscall_injector.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/io_uring.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using coreprogram::Installation;
using vrk::platform::NginxWorkerAccount;

QStringList withAccount(const QString &account)
{
    return {QStringLiteral("/usr/bin/env"),
            QStringLiteral("%1=%2").arg(QLatin1String(NginxWorkerAccount::environmentVariable()), account)};
}

// A line of /proc/<pid>/status, its value simplified; empty when missing.
QByteArray statusValue(qint64 pid, const QByteArray &key)
{
    for (const QByteArray &line : test::procEntry(pid, "status").split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).simplified();
    }
    return {};
}

TEST(CoreNginxConfinementTest, AWorkerTakenOverCannotReachPastItsAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account, and a test traces them, only under root";
    test::MadeAccount made(QStringLiteral("qvx-confine"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();

    Installation install;
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // As this run gave it its uid.
    const NginxWorkerAccount workers = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    const qint64 master = install.nginxMaster();
    ASSERT_GT(master, 0);
    QList<qint64> running;
    // A worker just forked runs as root until it has switched.
    ASSERT_TRUE(coreprogram::waitFor(
        [&] {
            running = test::childProcesses(master);
            return !running.isEmpty() && std::all_of(running.begin(), running.end(), [&](qint64 pid) {
                return test::realUidOf(pid) == workers.uid();
            });
        },
        coreprogram::kStartMs))
        << "harness: nginx's workers did not switch to " << made.name.toStdString();
    const qint64 worker = running.first();
    const test::SameProcess same(worker);
    const QByteArray inode = test::listeningInode(install.restPort());
    const int listener = test::descriptorOf(worker, inode);
    ASSERT_GE(listener, 0) << "harness: the worker holds no REST port socket";

    for (const qint64 pid : {master, worker}) {
        SCOPED_TRACE(pid == master ? "master" : "worker");
        EXPECT_EQ(statusValue(pid, "NoNewPrivs"), QByteArray("1"));
        // 2: a filter.
        EXPECT_EQ(statusValue(pid, "Seccomp"), QByteArray("2"));
    }

    const QByteArray path = "/tmp/qvx-confine-" + QByteArray::number(QRandomGenerator::system()->generate(), 16);
    struct Remover
    {
        QByteArray path;
        ~Remover() { ::unlink(path.constData()); }
    } remover{path};
    {
        test::SyscallInjector inside{pid_t(worker)};
        ASSERT_TRUE(same.runs()) << "harness: worker " << worker << " ended before it was traced";
        ASSERT_TRUE(inside.attach()) << "harness: " << inside.why().toStdString();
        ASSERT_EQ(inside.call(SYS_getuid), long(workers.uid())) << "harness: " << inside.why().toStdString();
        const long name = long(inside.place(path.constData()));
        const int one = 1;
        const long value = long(inside.place(&one, sizeof one));
        const io_uring_params params{};
        const long ringParams = long(inside.place(&params, sizeof params));
        ASSERT_TRUE(name != 0 && value != 0 && ringParams != 0) << "harness: nothing placed in the worker";
        const long fd = inside.call(SYS_openat, AT_FDCWD, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0700);
        ASSERT_GE(fd, 0) << "harness: the worker could not make " << path.toStdString() << ": "
                         << (fd == test::SyscallInjector::kNotRun ? inside.why().toStdString() : std::strerror(int(-fd)));

        const struct
        {
            const char *name;
            long number;
            long a0, a1, a2, a3, a4;
            long answer; // -errno
        } rows[] = {
            {"fchmod 06755 of its file", SYS_fchmod, fd, 06755, 0, 0, 0, -EPERM},
            {"chmod 06755 of its file", SYS_chmod, name, 06755, 0, 0, 0, -EPERM},
            {"socket AF_UNIX", SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, 0, 0, -EAFNOSUPPORT},
            {"SO_LOCK_FILTER on the REST port's socket", SYS_setsockopt, listener, SOL_SOCKET, SO_LOCK_FILTER, value,
             sizeof one, -EPERM},
            {"io_uring_setup", SYS_io_uring_setup, 8, ringParams, 0, 0, 0, -ENOSYS},
            // nginx's own call after its switch of account: answered, not done.
            {"PR_SET_DUMPABLE 1", SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0, 0},
            {"PR_GET_DUMPABLE after it", SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0, 0},
            // What the worker may do, so that the refusals are the filter's.
            {"chmod 0750 of its file", SYS_chmod, name, 0750, 0, 0, 0, 0},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            const long answer = inside.call(row.number, row.a0, row.a1, row.a2, row.a3, row.a4);
            ASSERT_NE(answer, test::SyscallInjector::kNotRun) << "harness: " << inside.why().toStdString();
            EXPECT_EQ(answer, row.answer) << (answer < 0 ? std::strerror(int(-answer)) : "");
        }
        const long inet = inside.call(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(inet, 0) << "a worker's AF_INET socket: " << std::strerror(int(-inet));
        if (inet >= 0) {
            EXPECT_EQ(inside.call(SYS_close, inet), 0);
        }
        EXPECT_EQ(inside.call(SYS_close, fd), 0);
        ASSERT_TRUE(inside.detach()) << "harness: " << inside.why().toStdString();
    }
    struct stat status;
    ASSERT_EQ(::lstat(path.constData(), &status), 0) << std::strerror(errno);
    EXPECT_EQ(status.st_uid, workers.uid());
    EXPECT_EQ(status.st_mode & 07777, mode_t(0750));

    ASSERT_TRUE(same.runs()) << "harness: worker " << worker << " is no longer the worker the rows tried";
    EXPECT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // The stop's own filter on the socket, locked, and the socket's end.
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// A core that is not root starts nginx as itself, and its workers keep the
// master's account: no switch makes them undumpable, and nginx's own call
// to make them dumpable the filter refuses, so each worker makes itself so
// as it starts. Another process of that account copies the REST port's
// socket out of the master, as it may out of any of its own, but not out of
// a worker; where fs.suid_dumpable is 1 a root core's workers are in the
// same case.
TEST(CoreNginxConfinementTest, AWorkerThatKeepsItsMastersAccountIsUndumpableToo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the test makes the account the core runs as";
    test::MadeAccount made(QStringLiteral("qvx-confine"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    const passwd *entry = ::getpwnam(made.name.toLocal8Bit().constData());
    ASSERT_NE(entry, nullptr);
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;

    Installation install;
    QProcess chown;
    ASSERT_EQ(Installation::runToEnd(chown,
                                     {QStringLiteral("chown"), QStringLiteral("-R"),
                                      QStringLiteral("%1:%2").arg(uid).arg(gid), install.path()},
                                     30000)
                  .exitCode,
              0)
        << "harness: the installation could not be given to " << made.name.toStdString();
    install.start({QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--reuid=%1").arg(uid),
                   QStringLiteral("--regid=%1").arg(gid), QStringLiteral("--clear-groups"), QStringLiteral("--")});
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const qint64 master = install.nginxMaster();
    ASSERT_GT(master, 0);
    ASSERT_EQ(test::realUidOf(master), uid);
    // A worker sets its title once its start-up, the Lua one included, is done.
    QList<qint64> workers;
    ASSERT_TRUE(coreprogram::waitFor(
        [&] {
            workers = test::childrenTitled(master, "nginx: worker process");
            return !workers.isEmpty();
        },
        coreprogram::kStartMs))
        << "harness: nginx's workers did not start";
    const QByteArray inode = test::listeningInode(install.restPort());
    const struct
    {
        const char *name;
        qint64 pid;
        int copied;
    } rows[] = {
        {"a worker", workers.first(), EPERM},
        // The same way works on a process of the account that may be dumped.
        {"the master", master, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const test::SameProcess same(row.pid);
        const int listener = test::descriptorOf(row.pid, inode);
        ASSERT_GE(listener, 0) << "harness: it holds no REST port socket";
        const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(row.pid), 0));
        ASSERT_GE(pidfd, 0) << std::strerror(errno);
        EXPECT_EQ(test::reachAs(uid, gid, pidfd, listener).copied, row.copied);
        ::close(pidfd);
        ASSERT_TRUE(same.runs()) << "harness: " << row.pid << " is no longer the process the row tried";
    }
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// Where the kernel refuses the process any filter of its own, nginx does not
// start: libseccomp, which asks the kernel what it supports, cannot build
// the filter, or the kernel refuses to install it.
TEST(CoreNginxConfinementTest, ACoreWhoseNginxCannotTakeItsFilterDoesNotStartIt)
{
    test::MadeAccount made(QStringLiteral("qvx-confine"));
    // Not the installation's own account, which would outlive the test.
    if (::geteuid() == 0) {
        ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    }
    // The whole line, said of the start, not as if a running nginx had
    // stopped; the second's reason is libseccomp's.
    const struct
    {
        const char *refused;
        const char *line;
    } rows[] = {
        {"filters", "ERROR: A core thread ended on an error, the core stops: vrk::rest::RestBackend: Can not start "
                    "REST frontend '%1': nginx's seccomp filter could not be installed: Permission denied"},
        {"all", "ERROR: A core thread ended on an error, the core stops: vrk::rest::RestBackend: Can not start "
                "REST frontend '%1': nginx's seccomp filter cannot be built: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.refused);
        QStringList wrapper{QStringLiteral(REFUSE_SECCOMP), QLatin1String(row.refused)};
        if (::geteuid() == 0)
            wrapper << withAccount(made.name);
        Installation install;
        const Installation::Outcome run = install.runMode({}, wrapper);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        const QString error = run.err.trimmed();
        EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << error.toStdString();
        EXPECT_TRUE(error.startsWith(
            QString::fromLatin1(row.line).arg(install.file(QStringLiteral("nginx-lib/nginx")))))
            << error.toStdString();
        EXPECT_TRUE(install.nginxProcesses().isEmpty());
        // nginx opens its log as it starts.
        EXPECT_FALSE(QFile::exists(install.file(QStringLiteral("data/logs/nginx.log"))));
    }
}

} // namespace
