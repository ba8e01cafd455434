// `quorvex-core --stop` reaches only the installation's running core: the
// process that holds its lock, never the pid its lock file names. With no
// core running it signals nothing, whoever holds that pid now, and says so;
// a running core ends through it with exit code 0, and a stop said again
// and again while the core stops changes nothing. While no core holds the
// lock but a run holds its hold file (start-core.sh starting the core),
// --stop leaves that run a request and waits until it lets go of the hold,
// signalling nobody, and says the start stopped only when the run took the
// request. A lock on a hold file another account could open proves
// nothing: --stop says nothing runs, at once, while a hold it cannot ask
// is no free one: it says so and fails. A --stop with fewer rights than the
// lock's holder (root without CAP_SYS_PTRACE) cannot see what holds the
// lock: it says so and fails, or, while a run holds the installation, stops
// through that run and says what stopped; --stop-leftovers, and a core's
// start, then say they cannot tell whether a core runs, with an exit code
// of its own, 4.

#include "installation.h"

#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using coreprogram::Installation;

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
};

// What a container's default set lacks, as setpriv(1) takes it away: the
// process may no longer look into one that keeps it.
const QStringList kWithoutPtrace{QStringLiteral("--bounding-set"), QStringLiteral("-sys_ptrace"),
                                 QStringLiteral("--inh-caps"), QStringLiteral("-sys_ptrace")};

// The same without the rights to read a file of this account's it may not
// read by its mode.
const QStringList kWithoutDacOverride{
    QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
    QStringLiteral("--inh-caps"), QStringLiteral("-dac_override,-dac_read_search")};

// Starts the installation's program with --stop (or mode; none runs a
// core) in the installation folder, through setpriv with these arguments
// when any are given.
void startStop(QProcess &stop, const Installation &install, const QStringList &privileges = {},
               const QString &mode = QStringLiteral("--stop"))
{
    stop.setWorkingDirectory(install.path());
    const QString program = install.file(QStringLiteral("quorvex-core"));
    const QStringList arguments = mode.isEmpty() ? QStringList() : QStringList{mode};
    if (privileges.isEmpty())
        stop.start(program, arguments);
    else
        stop.start(QStringLiteral("setpriv"), privileges + QStringList{program} + arguments);
}

// The installation's program with --stop (or mode), run in the
// installation folder.
Outcome runStop(const Installation &install, const QStringList &privileges = {},
                const QString &mode = QStringLiteral("--stop"))
{
    QProcess stop;
    startStop(stop, install, privileges, mode);
    Outcome run;
    if (!stop.waitForFinished(coreprogram::kStopMs)) {
        stop.kill();
        stop.waitForFinished(5000);
        return run;
    }
    run.exitCode = stop.exitStatus() == QProcess::NormalExit ? stop.exitCode() : -1;
    run.out = QString::fromUtf8(stop.readAllStandardOutput());
    run.err = QString::fromUtf8(stop.readAllStandardError());
    return run;
}

// A process of another program that has taken a pid, as after a crash and
// a wrap of the pids the one in a lock file may be anybody's.
class Bystander
{
public:
    Bystander()
    {
        m_process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        EXPECT_TRUE(m_process.waitForStarted());
    }
    ~Bystander() { test::endProcess(m_process); }
    qint64 pid() const { return m_process.processId(); }
    bool runs() { return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

void writeLockFile(const QString &path, qint64 pid)
{
    QFile lock(path);
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lock.write(QByteArray::number(pid) + '\n');
    lock.close();
    ASSERT_TRUE(lock.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

// A root process with every right, as a core started by a privileged entry
// point is, holding the core's lock: one process of another program, whose
// end lets go of it.
class FullRightsHolder
{
public:
    explicit FullRightsHolder(const QString &lock)
    {
        m_process.start(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import fcntl, signal, sys\n"
                                        "f = open(sys.argv[1])\n"
                                        "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                        "signal.pause()\n"),
                         lock});
        EXPECT_TRUE(m_process.waitForStarted());
        // Held once a try of this process's own is refused.
        m_held = coreprogram::waitFor(
            [&] {
                const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
                const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
                if (fd >= 0)
                    ::close(fd);
                return taken;
            },
            coreprogram::kStopMs);
    }
    ~FullRightsHolder() { end(); }
    bool held() const { return m_held; }
    qint64 pid() const { return m_process.processId(); }
    bool runs() { return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running; }
    void end() { test::endProcess(m_process); }

private:
    QProcess m_process;
    bool m_held = false;
};

// A run's hold, as start-core.sh takes it: an open file description lock
// on start-core.lock in the installation folder, made with mode. The
// descriptor, -1 when it could not be had.
int holdLikeARun(const Installation &install, mode_t mode = 0600)
{
    const QByteArray path = QFile::encodeName(install.file(QStringLiteral("start-core.lock")));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fchmod(fd, mode) != 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Root with CAP_SYS_PTRACE, whose holder a stop without it cannot see into.
bool rootWithPtrace()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (::geteuid() != 0 || !status.open(QIODevice::ReadOnly))
        return false;
    for (int line = 0; line < 64; ++line) {
        const QByteArray text = status.readLine(512);
        if (text.startsWith("CapEff:")) {
            bool ok = false;
            const quint64 caps = text.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (caps & (quint64(1) << 19)) != 0; // CAP_SYS_PTRACE
        }
    }
    return false;
}

TEST(CoreStopCommandTest, StopThatCannotSeeTheHolderSaysSoAndFails)
{
    if (!rootWithPtrace())
        GTEST_SKIP() << "a holder with rights the stop lacks needs root with CAP_SYS_PTRACE";
    const struct
    {
        const char *name;
        const char *mode;
        QStringList privileges;
        int exitCode;
        // In standard output for 0, standard error otherwise.
        const char *begins;
        const char *why;
        const char *untouched;
    } rows[] = {
        {"the stop sees the holder: not a core", "--stop", {}, 0, "No quorvex-core runs on this installation",
         "which is not a quorvex-core run by this account", "nothing was signalled"},
        {"the stop may not look into the holder", "--stop", kWithoutPtrace, 1,
         "ERROR: Cannot tell whether quorvex-core runs on this installation",
         "whose program and open files this process may not read", "nothing was signalled"},
        // Not 3, which says that a core runs.
        {"the stop of leftovers sees the holder: not a core", "--stop-leftovers", {}, 1,
         "ERROR: Cannot lock the installation: ", "which is not a quorvex-core run by user", ""},
        {"the stop of leftovers may not look into the holder", "--stop-leftovers", kWithoutPtrace, 4,
         "ERROR: Cannot tell whether another quorvex-core runs on this installation, so nothing was touched: ",
         "whose program and open files this process may not read", ""},
        {"a core's start may not look into the holder", "", kWithoutPtrace, 4,
         "ERROR: Cannot tell whether another quorvex-core runs on this installation, so this one stops without "
         "touching anything: ",
         "whose program and open files this process may not read", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        const QString lock = install.file(QStringLiteral("run/quorvex-core.lock"));
        ASSERT_NO_FATAL_FAILURE(writeLockFile(lock, 1));
        FullRightsHolder holder(lock);
        ASSERT_TRUE(holder.held());

        const Outcome run = runStop(install, row.privileges, QLatin1String(row.mode));
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out.toStdString() << run.err.toStdString();
        const QString said = row.exitCode == 0 ? run.out : run.err;
        EXPECT_TRUE(said.startsWith(QLatin1String(row.begins))) << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(row.why))) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("locked by process %1").arg(holder.pid()))) << said.toStdString();
        EXPECT_TRUE(said.contains(QLatin1String(row.untouched))) << said.toStdString();
        if (row.exitCode != 0) {
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
            EXPECT_EQ(run.err.count(QLatin1String("ERROR: ")), 1) << run.err.toStdString();
        }
        EXPECT_TRUE(holder.runs());
        EXPECT_FALSE(QFile::exists(install.file(QStringLiteral("run/start-core.stop"))));
    }
}

TEST(CoreStopCommandTest, StopThatCannotSeeTheCoreOfARunStopsThroughTheRunAndSaysWhatStopped)
{
    if (!rootWithPtrace())
        GTEST_SKIP() << "a holder with rights the stop lacks needs root with CAP_SYS_PTRACE";
    const struct
    {
        const char *name;
        // Whether the run ends the core before it lets go of the folder, as
        // start-core.sh does; else the lock's holder was not the run's.
        bool coreEnds;
    } rows[] = {
        {"the run ends its core and itself", true},
        {"the holder of the core's lock was not the run's", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        const QString lock = install.file(QStringLiteral("run/quorvex-core.lock"));
        ASSERT_NO_FATAL_FAILURE(writeLockFile(lock, 1));
        FullRightsHolder core(lock);
        ASSERT_TRUE(core.held());
        const qint64 corePid = core.pid();
        const int hold = holdLikeARun(install);
        ASSERT_GE(hold, 0);

        QProcess stop;
        startStop(stop, install, kWithoutPtrace);
        ASSERT_TRUE(stop.waitForStarted());
        const QString request = install.file(QStringLiteral("run/start-core.stop"));
        EXPECT_TRUE(coreprogram::waitFor([&] { return QFile::exists(request); }, coreprogram::kStopMs));
        EXPECT_TRUE(core.runs());
        EXPECT_TRUE(QFile::remove(request));
        if (row.coreEnds)
            core.end();
        ::close(hold);

        EXPECT_TRUE(stop.waitForFinished(coreprogram::kStopMs));
        const QString out = QString::fromUtf8(stop.readAllStandardOutput());
        const QString err = QString::fromUtf8(stop.readAllStandardError());
        EXPECT_TRUE(out.startsWith(QStringLiteral("Stopping the run that holds this installation (%1 is locked; "
                                                  "asked through %2) and with it the quorvex-core it serves: %3 is "
                                                  "locked by process %4")
                                       .arg(install.file(QStringLiteral("start-core.lock")), request, lock)
                                       .arg(corePid)))
            << out.toStdString();
        EXPECT_FALSE(out.contains(QLatin1String("The start of quorvex-core has stopped"))) << out.toStdString();
        if (row.coreEnds) {
            EXPECT_EQ(stop.exitCode(), 0) << err.toStdString();
            EXPECT_TRUE(out.contains(QStringLiteral("\nquorvex-core and the run that held this installation have "
                                                    "stopped: nothing holds %1 any more\n")
                                         .arg(lock)))
                << out.toStdString();
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        } else {
            EXPECT_NE(stop.exitCode(), 0) << out.toStdString();
            EXPECT_TRUE(err.startsWith(QStringLiteral("ERROR: The run that held %1 has ended, but process %2 still "
                                                      "holds %3")
                                           .arg(install.path())
                                           .arg(corePid)
                                           .arg(lock)))
                << err.toStdString();
            EXPECT_TRUE(core.runs());
        }
        EXPECT_FALSE(QFile::exists(request));
    }
}

TEST(CoreStopCommandTest, WithoutARunningCoreNothingIsSignalledWhoeverHasTheRecordedPid)
{
    const struct
    {
        const char *name;
        // Whether the lock file is there, naming the bystander's pid.
        bool lockFile;
        // Whether this test process holds the lock meanwhile, as a program
        // that is no core might.
        bool heldByOther;
        const char *said;
    } rows[] = {
        {"no lock file", false, false, "nothing holds"},
        {"a lock file whose pid another program has taken", true, false, "nothing holds"},
        {"a lock held by a process that is no core", true, true, "which is not a quorvex-core"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        Bystander bystander;
        const QString lock = install.file(QStringLiteral("run/quorvex-core.lock"));
        if (row.lockFile) {
            ASSERT_NO_FATAL_FAILURE(writeLockFile(lock, bystander.pid()));
        }
        int held = -1;
        if (row.heldByOther) {
            held = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }

        const Outcome run = runStop(install);
        if (held >= 0)
            ::close(held);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(QLatin1String("No quorvex-core runs on this installation")))
            << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QLatin1String(row.said))) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QLatin1String("nothing was signalled"))) << run.out.toStdString();
        if (row.heldByOther) {
            EXPECT_TRUE(run.out.contains(QStringLiteral("process %1").arg(::getpid()))) << run.out.toStdString();
        }
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        EXPECT_TRUE(bystander.runs());
        // Nothing was made either: no log, no folder of a core.
        EXPECT_FALSE(QFile::exists(install.logPath()));
    }
}

TEST(CoreStopCommandTest, StartUnderWayIsAskedThroughItsRequestAndWaitedFor)
{
    const struct
    {
        const char *name;
        // Whether the start takes the request before it lets go of its
        // hold, as start-core.sh does; else it ends meanwhile, on its own.
        bool taken;
        const char *said;
    } rows[] = {
        {"the start takes the request and ends", true, "\nThe start of quorvex-core has stopped\n"},
        {"the start ends without taking it", false,
         "\nThe start of quorvex-core under way ended before it took the stop request: nothing holds "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        Bystander bystander;
        // A crashed core's lock file, naming a pid another program has now.
        ASSERT_NO_FATAL_FAILURE(writeLockFile(install.file(QStringLiteral("run/quorvex-core.lock")), bystander.pid()));
        const int hold = holdLikeARun(install);
        ASSERT_GE(hold, 0);

        QProcess stop;
        stop.setWorkingDirectory(install.path());
        stop.start(install.file(QStringLiteral("quorvex-core")), {QStringLiteral("--stop")});
        ASSERT_TRUE(stop.waitForStarted());
        const QString request = install.file(QStringLiteral("run/start-core.stop"));
        EXPECT_TRUE(coreprogram::waitFor([&] { return QFile::exists(request); }, coreprogram::kStopMs));
        // It waits for the start, whose lock it leaves alone.
        EXPECT_FALSE(stop.waitForFinished(500));
        if (row.taken) {
            EXPECT_TRUE(QFile::remove(request));
        }
        ::close(hold);

        EXPECT_TRUE(stop.waitForFinished(coreprogram::kStopMs));
        EXPECT_EQ(stop.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(stop.exitCode(), 0);
        const QString out = QString::fromUtf8(stop.readAllStandardOutput());
        const QString err = QString::fromUtf8(stop.readAllStandardError());
        EXPECT_TRUE(out.startsWith(QStringLiteral("Stopping the start of quorvex-core under way on this installation (%1 "
                                                  "is locked; asked through %2)")
                                       .arg(install.file(QStringLiteral("start-core.lock")), request)))
            << out.toStdString();
        EXPECT_TRUE(out.contains(QLatin1String(row.said))) << out.toStdString();
        EXPECT_EQ(out.contains(QLatin1String("has stopped")), row.taken) << out.toStdString();
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        // Nobody was signalled, and no request is left for a later start.
        EXPECT_TRUE(bystander.runs());
        EXPECT_FALSE(QFile::exists(request));
    }
}

TEST(CoreStopCommandTest, AHoldOtherAccountsCouldTakeProvesNothing)
{
    const struct
    {
        const char *name;
        // Sets the hold up; the descriptor that locks it.
        int (*hold)(const Installation &install);
        const char *why;
    } rows[] = {
        {"a hold file others may open", [](const Installation &install) { return holdLikeARun(install, 0644); },
         "other accounts may open it (mode 0644)"},
        {"a link at the hold's name to a held file", [](const Installation &install) {
             const int fd = holdLikeARun(install);
             const QString hold = install.file(QStringLiteral("start-core.lock"));
             const QString aside = install.file(QStringLiteral("held-elsewhere"));
             return fd >= 0 && QFile::rename(hold, aside) && QFile::link(aside, hold) ? fd : -1;
         },
         "it is a symbolic link"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        const int held = row.hold(install);
        ASSERT_GE(held, 0);

        // A --stop that took it for a run would wait for it, past runStop's
        // bound, as the hold is let go only afterwards.
        const Outcome run = runStop(install);
        ::close(held);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.out.startsWith(QLatin1String("No quorvex-core runs on this installation")))
            << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("%1 is no hold of a start of quorvex-core: %2")
                                         .arg(install.file(QStringLiteral("start-core.lock")), QLatin1String(row.why))))
            << run.out.toStdString();
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(install.file(QStringLiteral("run/start-core.stop"))));
    }
}

// A hold whose lock cannot be asked (a file of this account that this
// process may not open) is neither a run nor none: the stop says so and
// fails, leaving no request.
TEST(CoreStopCommandTest, AHoldThatCannotBeAskedIsNoFreeHold)
{
    Installation install;
    const QString hold = install.file(QStringLiteral("start-core.lock"));
    const int made = ::open(QFile::encodeName(hold).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::fchmod(made, 0), 0);
    ::close(made);
    // Root reads it all the same unless it gives up the rights to.
    const QStringList privileges = ::geteuid() == 0 ? kWithoutDacOverride : QStringList();

    const Outcome run = runStop(install, privileges);
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("ERROR: Cannot tell whether a start of quorvex-core is under way on "
                                                  "this installation: %1 cannot be asked: ")
                                       .arg(hold)))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("nothing was signalled"))) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_FALSE(QFile::exists(install.file(QStringLiteral("run/start-core.stop"))));
}

TEST(CoreStopCommandTest, RunningCoreEndsThroughItsLockAndRepeatedStopsChangeNothing)
{
    Installation install;
    // Waiting for its database settings, the core holds the lock and serves.
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();

    const Outcome run = runStop(install);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Stopping quorvex-core (pid %1)").arg(install.pid())))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("quorvex-core (pid %1) has stopped").arg(install.pid())))
        << run.out.toStdString();
    EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
    EXPECT_TRUE(install.runLog().contains(QLatin1String("Stop signal received, signal='15'")))
        << install.runLog().toStdString();
    EXPECT_FALSE(install.nginxRunning());

    // Whoever stops a core may say it again until it has ended: the first
    // signal stops it, the others change nothing, even once it has stopped
    // its parts and is about to end.
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // Through a pidfd opened while it surely runs: it answered.
    const int core = int(::syscall(SYS_pidfd_open, pid_t(install.pid()), 0u));
    ASSERT_GE(core, 0);
    int sent = 0;
    for (; sent < 60000; ++sent) {
        pollfd ended{core, POLLIN, 0};
        if (::syscall(SYS_pidfd_send_signal, core, sent % 2 ? SIGINT : SIGTERM, nullptr, 0u) != 0
            || ::poll(&ended, 1, 1) > 0)
            break;
    }
    ::close(core);
    EXPECT_GT(sent, 1);
    EXPECT_EQ(install.waitForExit(), 0) << install.runLog().toStdString();
    const QString log = install.runLog();
    EXPECT_EQ(log.count(QLatin1String("Stop signal received")), 1) << log.toStdString();
    // The first taken: the kernel hands the lower-numbered of two pending
    // signals over first, so on a busy machine SIGINT may overtake SIGTERM.
    EXPECT_TRUE(log.contains(QLatin1String("Core stopped, reason='Stop signal 15 (SIGTERM)', exitCode='0'"))
                || log.contains(QLatin1String("Core stopped, reason='Stop signal 2 (SIGINT)', exitCode='0'")))
        << log.toStdString();
    // Whichever it was, the reason names the one it logged as it came, not
    // one that came after it.
    const QRegularExpressionMatch received =
        QRegularExpression(QStringLiteral("Stop signal received, signal='(\\d+)'")).match(log);
    ASSERT_TRUE(received.hasMatch()) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Core stopped, reason='Stop signal %1 (").arg(received.captured(1))))
        << log.toStdString();
    EXPECT_FALSE(coreprogram::hasErrorLine(log)) << log.toStdString();
    EXPECT_FALSE(install.nginxRunning());

    // Once it has ended, nothing holds the lock: said, nothing signalled.
    const Outcome after = runStop(install);
    EXPECT_EQ(after.exitCode, 0) << after.err.toStdString();
    EXPECT_TRUE(after.out.startsWith(QLatin1String("No quorvex-core runs on this installation")))
        << after.out.toStdString();
}

// --stop waits as long as the core's stop may take with the installation's
// settings, so that it never calls a stop still within its bounds a
// failure: the core says its longest stop as the signal comes (each of its
// waits at its bound, the requests' four times internal/db_stop_wait_ms
// among them), and --stop, reading the same settings, says it waits at
// least that long; both at the least and the most the setting allows,
// between which the core's longest stop grows by the four waits.
TEST(CoreStopCommandTest, StopWaitsAsLongAsTheCoresStopMayTakeWithItsSettings)
{
    constexpr int kLeast = 1;
    constexpr int kMost = 30000;
    QMap<int, qint64> longestOf;
    for (const int stopWaitMs : {kLeast, kMost}) {
        SCOPED_TRACE(stopWaitMs);
        Installation install;
        install.setSettings({{"internal/db_stop_wait_ms", stopWaitMs}});
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();

        const Outcome run = runStop(install);
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(QStringLiteral("quorvex-core (pid %1) has stopped").arg(install.pid())))
            << run.out.toStdString();
        // Seen to end before --stop said so.
        EXPECT_EQ(install.waitForExit(0), 0) << install.runLog().toStdString();

        const QRegularExpressionMatch waited =
            QRegularExpression(QStringLiteral("^Waiting up to (\\d+) s for it to end, the longest its stop takes "
                                              "with these settings$"),
                               QRegularExpression::MultilineOption)
                .match(run.out);
        ASSERT_TRUE(waited.hasMatch()) << run.out.toStdString();
        const QRegularExpressionMatch longest =
            QRegularExpression(QStringLiteral("Stop signal received, signal='15', longestStopMs='(\\d+)'"))
                .match(install.runLog());
        ASSERT_TRUE(longest.hasMatch()) << install.runLog().toStdString();
        longestOf.insert(stopWaitMs, longest.captured(1).toLongLong());
        EXPECT_GE(waited.captured(1).toLongLong() * 1000, longestOf.value(stopWaitMs)) << run.out.toStdString();
    }
    EXPECT_GE(longestOf.value(kMost) - longestOf.value(kLeast), 4LL * (kMost - kLeast));
}

} // namespace
