// What a compromised nginx worker leaves behind under a root core: a set-id
// file of its account, a process that holds the account in one thread or as
// its effective uid, a zombie, a process that takes its time to die, one in
// another PID namespace. Each run's workers get a uid no earlier run had,
// so nothing left reaches them; the stop ends what it can reach and says
// only what happened: what it could not end fails it (ERROR 7167, exit 1),
// what holds nothing or runs out of its reach is told and holds nothing up.

#include "installation.h"

#include "platform/nginx/nginxworkeraccount.h"
#include "support/account_holder.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
#include "support/process_probe.h"
#include "support/listening_socket_look.h"
#include "support/workers_stray.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using coreprogram::Installation;
using vrk::platform::NginxWorkerAccount;

constexpr uid_t kNobody = 65534;
const char kAccountVariable[] = "VRK_TEST_LEFTOVERS_ACCOUNT";

QStringList withAccount(const QString &account)
{
    return {QStringLiteral("/usr/bin/env"),
            QStringLiteral("%1=%2").arg(QLatin1String(NginxWorkerAccount::environmentVariable()), account)};
}

struct Ids
{
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account's ids as the account files hold them now.
Ids idsOf(const QString &name)
{
    const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
    return entry ? Ids{entry->pw_uid, entry->pw_gid} : Ids{};
}

// Lines of the log with this message id.
QStringList linesOf(const QString &log, int id)
{
    QStringList found;
    const QString tag = QStringLiteral("[msgid: %1]").arg(id);
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.endsWith(tag))
            found << line;
    }
    return found;
}

// The workers of the running master once each runs as uid.
QList<qint64> switchedWorkers(Installation &install, uid_t uid)
{
    const qint64 master = install.nginxMaster();
    QList<qint64> workers;
    coreprogram::waitFor(
        [&] {
            workers = test::childProcesses(master);
            return !workers.isEmpty() && std::all_of(workers.begin(), workers.end(),
                                                     [&](qint64 worker) { return test::realUidOf(worker) == uid; });
        },
        coreprogram::kStartMs);
    return workers;
}

// A uid handed out by no tool, as the workers' must be.
bool isFreshBand(uid_t uid)
{
    return (uid >= 0x70000000u && uid <= 0x7FFDFFFFu) || (uid >= 60001 && uid <= 65533);
}

// Runs program as account (real, effective and saved), to its end: what it
// printed.
QByteArray runAs(uid_t uid, gid_t gid, const QString &program, const QStringList &arguments)
{
    QProcess run;
    run.start(QStringLiteral("/usr/bin/setpriv"),
              QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                          QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
                  + arguments);
    if (!run.waitForFinished(30000)) {
        run.kill();
        run.waitForFinished(30000);
        return {};
    }
    return run.readAllStandardOutput().trimmed();
}

// A set-id copy of setid_reach owned by uid, in a folder others may enter.
QString plantSetId(const QTemporaryDir &folder, const QString &name, uid_t uid, gid_t gid)
{
    const QString path = folder.filePath(name);
    if (!QFile::copy(QStringLiteral(SETID_REACH), path))
        return {};
    const QByteArray file = QFile::encodeName(path);
    if (::chown(file.constData(), uid, gid) != 0 || ::chmod(file.constData(), 06755) != 0)
        return {};
    return path;
}

// A set-id program a worker left as its account, run later by another
// account, becomes that account: each run's workers have a uid of their
// own, so what it becomes reaches no worker of a later run, neither to take
// its socket nor to stop it. A thread that held the account when a run was
// stopped, under a leader of another account, is ended at that stop; the
// start ends what the last run's account still runs, before it gives the
// account its new uid.
TEST(CoreWorkersLeftoversTest, EachRunsWorkersGetAUidOfTheirOwnSoWhatAnEarlierRunLeftReachesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-leftover"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    const Ids made0 = idsOf(made.name);
    QTemporaryDir left;
    ASSERT_TRUE(left.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(left.path()).constData(), 0755), 0);

    Installation install;
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const Ids first = idsOf(made.name);
    EXPECT_NE(first.uid, made0.uid);
    EXPECT_TRUE(isFreshBand(first.uid)) << first.uid;
    EXPECT_EQ(first.gid, gid_t(first.uid));
    ASSERT_FALSE(switchedWorkers(install, first.uid).isEmpty()) << "harness: the workers did not switch";
    EXPECT_EQ(linesOf(install.runLog(), 7382).size(), 1) << install.runLog().toStdString();
    // What a compromised worker of this run leaves: a set-id program of its
    // account, and a thread that holds it in a process of nobody's.
    const QString setId = plantSetId(left, QStringLiteral("reach"), first.uid, first.gid);
    ASSERT_FALSE(setId.isEmpty()) << "harness: cannot plant the set-id program";
    test::AccountHolder thread(ACCOUNT_HOLDER, "thread", first.uid, first.gid, kNobody);
    ASSERT_TRUE(thread.start()) << thread.why();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_FALSE(thread.runs()) << "the stop left a thread of the workers' account running";
    EXPECT_FALSE(linesOf(install.runLog(), 7166).filter(QStringLiteral("pid='%1'").arg(thread.pid())).isEmpty())
        << install.runLog().toStdString();

    install.markLog();
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const Ids second = idsOf(made.name);
    EXPECT_NE(second.uid, first.uid);
    EXPECT_TRUE(isFreshBand(second.uid)) << second.uid;
    const QList<qint64> workers = switchedWorkers(install, second.uid);
    ASSERT_FALSE(workers.isEmpty()) << "harness: the workers did not switch";
    const qint64 worker = workers.first();
    const test::SameProcess same(worker);
    const int descriptor = test::descriptorOf(worker, test::listeningInode(install.restPort()));
    ASSERT_GE(descriptor, 0);

    const QStringList target{QString::number(worker), QString::number(descriptor)};
    // The way works: planted for this run's account, it stops the worker.
    const QString current = plantSetId(left, QStringLiteral("current"), second.uid, second.gid);
    ASSERT_FALSE(current.isEmpty());
    const QByteArray control = runAs(kNobody, kNobody, current, target);
    if (!control.startsWith(QByteArray("euid ") + QByteArray::number(second.uid)))
        GTEST_SKIP() << "this file system runs no set-id program (nosuid): " << control.constData();
    EXPECT_TRUE(control.endsWith("stopped 0")) << control.constData();
    // The earlier run's reaches nothing of this one.
    const QByteArray earlier = runAs(kNobody, kNobody, setId, target);
    EXPECT_EQ(earlier, QByteArray("euid ") + QByteArray::number(first.uid) + " copied 1 stopped 1");
    ASSERT_TRUE(same.runs()) << "harness: the worker is no longer the one tried";
    EXPECT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// A zombie of the account whose parent, another account's, never takes its
// end: it runs nothing, so the stop tells it (WARNING 7380, naming it and its
// parent), says nothing was ended, and ends 0 without waiting it out.
TEST(CoreWorkersLeftoversTest, AZombieOfTheAccountIsToldAndTheStopEndsWell)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-zombie"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    Installation install;
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const Ids ids = idsOf(made.name);
    test::AccountHolder holder(ACCOUNT_HOLDER, "zombie", ids.uid, ids.gid, kNobody);
    ASSERT_TRUE(holder.start()) << holder.why();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const QString log = install.runLog();
    const QStringList told = linesOf(log, 7380);
    ASSERT_EQ(told.size(), 1) << log.toStdString();
    EXPECT_TRUE(told.first().contains(QStringLiteral("pid='%1'").arg(holder.child()))) << told.first().toStdString();
    EXPECT_TRUE(told.first().contains(QStringLiteral("parent='%1'").arg(holder.pid()))) << told.first().toStdString();
    EXPECT_TRUE(linesOf(log, 7166).filter(QStringLiteral("pid='%1'").arg(holder.child())).isEmpty()) << log.toStdString();
    EXPECT_TRUE(linesOf(log, 7166).filter(QStringLiteral("pid='0'")).isEmpty()) << log.toStdString();
    EXPECT_TRUE(linesOf(log, 7167).isEmpty()) << log.toStdString();
    EXPECT_TRUE(holder.runs()) << "the zombie's parent, another account's, was ended";
}

// Root without CAP_KILL may not end a process that holds the workers'
// account only as its effective uid: the stop cannot prove the account
// empty, so it fails: ERROR 7167 naming the process and the capability, and
// exit 1.
TEST(CoreWorkersLeftoversTest, WhatTheStopCannotEndFailsItNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-unended"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    Installation install;
    install.start(QStringList{QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--bounding-set=-kill"),
                              QStringLiteral("--inh-caps=-kill"), QStringLiteral("--")}
                  + withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const Ids ids = idsOf(made.name);
    test::AccountHolder holder(ACCOUNT_HOLDER, "effective", ids.uid, ids.gid, kNobody);
    ASSERT_TRUE(holder.start()) << holder.why();
    EXPECT_EQ(install.terminate(), 1) << install.runLog().toStdString();
    ASSERT_TRUE(holder.runs()) << "harness: the holder ended though the core could not end it";
    const QStringList failed = linesOf(install.runLog(), 7167);
    ASSERT_EQ(failed.size(), 1) << install.runLog().toStdString();
    EXPECT_TRUE(failed.first().startsWith(QLatin1String("[ERROR"))) << failed.first().toStdString();
    EXPECT_TRUE(failed.first().contains(QStringLiteral("process %1").arg(holder.pid()))) << failed.first().toStdString();
    EXPECT_TRUE(failed.first().contains(QLatin1String("CAP_KILL"))) << failed.first().toStdString();
    EXPECT_TRUE(coreprogram::isStopLine(install.lastLogLine(), "ERROR", QStringLiteral("CAP_KILL")))
        << install.lastLogLine().toStdString();
}

// A process of the account that takes its time to end once killed (held by
// a tracer at its exit here, as a process in the middle of a core dump or
// an uninterruptible wait would be) is waited for within the stop's bound of
// 10 s: it ends after 3 s, is named as ended, and the stop ends 0.
TEST(CoreWorkersLeftoversTest, AProcessThatTakesSecondsToEndIsWaitedForWithinTheBound)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-slow"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    Installation install;
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const Ids ids = idsOf(made.name);
    test::WorkersStray stray(WORKERS_STRAY, ids.uid, ids.gid, "plain");
    ASSERT_TRUE(stray.start()) << stray.why();
    const pid_t pid = pid_t(stray.pid());

    // ptrace's requests are the tracing thread's alone: one thread seizes,
    // waits for the exit and lets it go 3 s later.
    std::atomic<int> seized{0};
    std::atomic<bool> heldAtExit{false};
    std::thread tracer([&] {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT)) != 0) {
            seized = -1;
            return;
        }
        seized = 1;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, __WALL) != pid)
                return;
            if (WIFEXITED(status) || WIFSIGNALED(status))
                return;
            if (WIFSTOPPED(status) && (status >> 16) == PTRACE_EVENT_EXIT) {
                heldAtExit = true;
                ::sleep(3);
            }
            ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        }
    });
    while (seized == 0)
        ::usleep(1000);
    ASSERT_EQ(seized.load(), 1) << "harness: cannot trace the stray";
    const int code = install.terminate();
    tracer.join();
    EXPECT_TRUE(heldAtExit) << "harness: the stray was never held at its exit";
    EXPECT_EQ(code, 0) << install.runLog().toStdString();
    EXPECT_TRUE(stray.endedWithin(0));
    EXPECT_TRUE(linesOf(install.runLog(), 7167).isEmpty()) << install.runLog().toStdString();
    EXPECT_FALSE(linesOf(install.runLog(), 7166).filter(QStringLiteral("pid='%1'").arg(pid)).isEmpty())
        << install.runLog().toStdString();
}

// A process of the account in another PID namespace (the host's, or another
// container's of the same image) is out of the core's reach and the core
// out of its. The start tells it once (WARNING 7381, what it means and what
// to do), serves, and leaves it running; the stop ends 0.
TEST(CoreWorkersLeftoversTest, TheAccountsProcessesOutsideTheCoresPidNamespaceAreToldOnceAndLeft)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    if (!test::OwnPidNamespace::inside()) {
        test::MadeAccount made(QStringLiteral("qvx-beyond"));
        ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
        const Ids ids = idsOf(made.name);
        test::WorkersStray stray(WORKERS_STRAY, ids.uid, ids.gid, "plain");
        ASSERT_TRUE(stray.start()) << stray.why();
        qputenv(kAccountVariable, made.name.toLocal8Bit());
        test::OwnPidNamespace::runCurrentTest();
        qunsetenv(kAccountVariable);
        EXPECT_FALSE(stray.endedWithin(0)) << "a process outside the core's PID namespace was ended";
        return;
    }
    const QString account = qEnvironmentVariable(kAccountVariable);
    const Ids outside = idsOf(account);
    Installation install;
    install.start(withAccount(account));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const QStringList told = linesOf(install.runLog(), 7381);
    ASSERT_EQ(told.size(), 1) << install.runLog().toStdString();
    EXPECT_TRUE(told.first().contains(QStringLiteral("uid='%1'").arg(outside.uid))) << told.first().toStdString();
    EXPECT_TRUE(told.first().contains(QLatin1String("user namespace"))) << told.first().toStdString();
    EXPECT_TRUE(linesOf(install.runLog(), 7166).isEmpty()) << install.runLog().toStdString();
    EXPECT_NE(idsOf(account).uid, outside.uid);
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_EQ(linesOf(install.runLog(), 7381).size(), 1) << install.runLog().toStdString();
}

// Once no core runs, --stop-leftovers ends what the workers' account still
// runs and says what it did: each process it ended, and a zombie as one
// whose parent has not taken its end.
TEST(CoreWorkersLeftoversTest, StopLeftoversEndsWhatTheWorkersAccountLeftAndSaysWhat)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-leftovers"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    Installation install;
    install.start(withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const Ids ids = idsOf(made.name);
    test::WorkersStray stray(WORKERS_STRAY, ids.uid, ids.gid, "plain");
    ASSERT_TRUE(stray.start()) << stray.why();
    test::AccountHolder zombie(ACCOUNT_HOLDER, "zombie", ids.uid, ids.gid, kNobody);
    ASSERT_TRUE(zombie.start()) << zombie.why();

    const Installation::Outcome run = install.runMode({QStringLiteral("--stop-leftovers")}, withAccount(made.name));
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(stray.endedWithin(0)) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Ended process %1 (").arg(stray.pid()))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Process %1 of the account %2 has ended, but its parent, process %3")
                                     .arg(zombie.child())
                                     .arg(made.name)
                                     .arg(zombie.pid())))
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QLatin1String("beyond the ones named"))) << run.out.toStdString();
}

// A process of the account that no look can see (its /proc entry covered
// here) is ended all the same by the kernel, and the stop says that it ended
// one that no look named (7166 with pid 0), by the kernel's count.
TEST(CoreWorkersLeftoversTest, WhatTheStopEndedUnseenIsCountedInItsLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    if (!test::OwnPidNamespace::inside()) {
        test::MadeAccount made(QStringLiteral("qvx-unseen"));
        ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
        qputenv(kAccountVariable, made.name.toLocal8Bit());
        test::OwnPidNamespace::runCurrentTest();
        qunsetenv(kAccountVariable);
        return;
    }
    const QString account = qEnvironmentVariable(kAccountVariable);
    Installation install;
    install.start(withAccount(account));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    const Ids ids = idsOf(account);
    // A shell of root's takes the sleeper's end at once, then ends.
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
                                            QStringLiteral("setpriv --reuid=%1 --regid=%2 --clear-groups -- sleep 600 & "
                                                           "echo $!; wait")
                                                .arg(ids.uid)
                                                .arg(ids.gid)});
    ASSERT_TRUE(shell.waitForReadyRead(30000)) << "harness: the shell did not start the sleeper";
    const qint64 sleeper = shell.readLine().trimmed().toLongLong();
    ASSERT_TRUE(coreprogram::waitFor([&] { return test::realUidOf(sleeper) == ids.uid; }, coreprogram::kStartMs))
        << "harness: the sleeper did not take the account";
    const QByteArray entry = "/proc/" + QByteArray::number(sleeper);
    ASSERT_EQ(::mount("none", entry.constData(), "tmpfs", 0, "size=4k"), 0) << "harness: " << std::strerror(errno);
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    ::umount(entry.constData());
    EXPECT_TRUE(shell.waitForFinished(10000)) << "the sleeper outlived the stop";
    const QStringList unnamed = linesOf(install.runLog(), 7166).filter(QStringLiteral("pid='0'"));
    ASSERT_EQ(unnamed.size(), 1) << install.runLog().toStdString();
    EXPECT_TRUE(unnamed.first().contains(QLatin1String("1 task(s) that no look named"))) << unnamed.first().toStdString();
}

} // namespace
