// quorvex-core whose first set-up or upgrade is cut short at one of its
// steps (a stop signal, SIGKILL, a power cut, a program that fails): the
// next start finishes what was cut short and serves. A finished set-up
// whose database has gone missing is never given a new, empty one.
//
// Each step is reached through a gate: a stand-in for the program the core
// runs at that step (initdb, pg_ctl start, the migration or the upgrade
// program) says it has got there and waits for the test's word, so the
// stop lands at the step, whatever the machine's speed.

#include "installation.h"

#include "common/sql/dbschemas.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgrestools.h"
#include "support/account_files.h"
#include "support/own_pid_namespace.h"
#include "support/posed_process.h"
#include "support/process_handle.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/shm.h>

namespace {

using namespace coreprogram;

// A case run again in a PID namespace of its own runs there without the
// shared cluster: a stop of leftovers that cannot look at the account's
// processes could not tell that cluster's from the installation's.
static auto *const pgEnvironment =
    test::OwnPidNamespace::inside() ? nullptr : ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The gates of the stand-ins: a folder that the tools' account may write
// too, since initdb and pg_ctl run as that account when the test is root.
class Gates
{
public:
    Gates()
    {
        EXPECT_TRUE(m_dir.isValid());
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0777);
    }

    enum class Hold {
        Before, // at the gate before the real program runs
        After,  // the real program runs first, then the gate
    };

    // A shell stand-in for real: held at the gate of step when the test has
    // armed it and condition (a shell test on the arguments) holds; before
    // holding it runs prepare. Held at most a minute.
    QByteArray standIn(const QString &step, const QString &real, Hold hold = Hold::Before,
                       const QString &condition = QStringLiteral("true"), const QString &prepare = QString()) const
    {
        const QString gate = QStringLiteral(
                                 "if [ -e '%1/hold-%2' ] && %3; then\n"
                                 "  %4\n"
                                 "  : > '%1/at-%2'\n"
                                 "  n=0\n"
                                 "  while [ ! -e '%1/go-%2' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                                 "  [ -e '%1/fail-%2' ] && exit 1\n"
                                 "fi\n")
                                 .arg(m_dir.path(), step, condition, prepare.isEmpty() ? QStringLiteral(":") : prepare);
        const QString script = hold == Hold::Before
            ? QStringLiteral("#!/bin/sh\n%1exec '%2' \"$@\"\n").arg(gate, real)
            : QStringLiteral("#!/bin/sh\n'%2' \"$@\"\nrc=$?\n%1exit $rc\n").arg(gate, real);
        return script.toUtf8();
    }

    QString folder() const { return m_dir.path(); }

    void arm(const QString &step)
    {
        for (const char *file : {"at-", "go-", "fail-"})
            QFile::remove(path(QLatin1String(file) + step));
        touch(QStringLiteral("hold-") + step);
    }

    bool reached(const QString &step, Installation &install)
    {
        return waitFor([&] { return QFile::exists(path(QStringLiteral("at-") + step)) || !install.running(); },
                       kStartMs)
            && QFile::exists(path(QStringLiteral("at-") + step));
    }

    // The next run of the step is not held; one held now stays held.
    void disarm(const QString &step) { QFile::remove(path(QStringLiteral("hold-") + step)); }

    // Lets the held program go on (or fail) and disarms the step.
    void release(const QString &step, bool fail = false)
    {
        QFile::remove(path(QStringLiteral("hold-") + step));
        if (fail)
            touch(QStringLiteral("fail-") + step);
        touch(QStringLiteral("go-") + step);
    }

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void touch(const QString &name)
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }

    QTemporaryDir m_dir;
};

// How the run is cut short at the gate.
enum class Cut {
    Stop, // SIGTERM: the core stops as it should
    Kill, // SIGKILL of the core, and the held program then fails: a power cut
};

// Cuts the running core short while its program is held at step; the core's
// exit code, -1 for a kill.
int cutShort(Installation &install, Gates &gates, const QString &step, Cut cut)
{
    if (cut == Cut::Stop) {
        // The stop lands while the program is held; the program the core
        // lets finish then goes on at once.
        const qint64 pid = install.pid();
        ::kill(pid_t(pid), SIGTERM);
        gates.release(step);
        return install.waitForExit();
    }
    const int code = install.signal(SIGKILL);
    gates.release(step, true);
    return code;
}

// The core answers in its normal mode and reads its users from the database.
::testing::AssertionResult serves(Installation &install)
{
    if (!install.waitForAnswer(QStringLiteral("/admin/schema"), 403))
        return ::testing::AssertionFailure() << "no normal mode: " << install.runLog().toStdString();
    if (!waitFor([&] { return install.get(QStringLiteral("/admin/config/zone"), {"apikey: wrong"}).code == 401; },
                 kStartMs))
        return ::testing::AssertionFailure() << "users not read: " << install.runLog().toStdString();
    return ::testing::AssertionSuccess();
}

// One more start of the installation that serves and is stopped with exit
// code 0; its log lines.
QString serveOnce(Installation &install)
{
    install.markLog();
    install.start();
    EXPECT_TRUE(serves(install));
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    return install.runLog();
}

// --- A local cluster, made by the core ---------------------------------------

// What the tools' account, which runs them as root, may enter and run.
const QFileDevice::Permissions kToolPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther;

// Makes the installation's own "postgres/bin", whose tools the core prefers
// to the system's (in system).
void makeOwnBin(Installation &install, QString &bin, QString &system)
{
    bin = install.file(QStringLiteral("postgres/bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    for (const QString &folder : {install.file(QStringLiteral("postgres")), bin})
        ASSERT_TRUE(QFile::setPermissions(folder, kToolPermissions));
    system = vrk::platform::PostgresTools::systemBinDirectory();
    ASSERT_FALSE(system.isEmpty());
}

void writeTool(const QString &path, const QByteArray &script)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(script), script.size());
    file.close();
    ASSERT_TRUE(file.setPermissions(kToolPermissions));
}

// initdb and pg_ctl of the installation's own "postgres/bin": stand-ins held
// at their steps. The one of initdb leaves a cluster folder begun when it
// is held.
void installClusterTools(Installation &install, const Gates &gates)
{
    QString bin;
    QString system;
    ASSERT_NO_FATAL_FAILURE(makeOwnBin(install, bin, system));
    const struct
    {
        const char *tool;
        QByteArray script;
    } tools[] = {
        {"initdb", gates.standIn(QStringLiteral("initdb"), system + QStringLiteral("/initdb"), Gates::Hold::Before,
                                 QStringLiteral("[ \"$1\" = -D ]"), QStringLiteral("echo 15 > \"$2/PG_VERSION\""))},
        {"pg_ctl", gates.standIn(QStringLiteral("start"), system + QStringLiteral("/pg_ctl"), Gates::Hold::Before,
                                 QStringLiteral("[ \"$1\" = start ]"))},
    };
    for (const auto &tool : tools)
        ASSERT_NO_FATAL_FAILURE(writeTool(bin + QLatin1Char('/') + QLatin1String(tool.tool), tool.script));
}

TEST(CoreInterruptedSetupTest, LocalClusterCutShortIsFinishedByTheNextStart)
{
    const struct
    {
        const char *name;
        const char *step;
        Cut cut;
    } rows[] = {
        // The record has just been written with the database's new name.
        {"SIGTERM while initdb makes the cluster", "initdb", Cut::Stop},
        {"SIGKILL while initdb makes the cluster", "initdb", Cut::Kill},
        {"SIGTERM while the cluster's server starts", "start", Cut::Stop},
        {"SIGKILL while the cluster's server starts", "start", Cut::Kill},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString step = QString::fromLatin1(row.step);
        Installation install;
        Gates gates;
        const int pgPort = test::freeLoopbackPort();
        ClusterGuard guard(install, pgPort);
        ASSERT_NO_FATAL_FAILURE(installClusterTools(install, gates));
        ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));

        gates.arm(step);
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(step, install)) << install.runLog().toStdString();
        const int code = cutShort(install, gates, step, row.cut);
        if (row.cut == Cut::Stop) {
            EXPECT_EQ(code, 0) << install.runLog().toStdString();
            EXPECT_FALSE(clusterRunning(install));
        }
        // What a cut initdb leaves is never taken for a cluster.
        if (step == QLatin1String("initdb")) {
            EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral("/PG_VERSION")));
        }

        const QString log = serveOnce(install);
        EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();
        EXPECT_EQ(log.contains(QLatin1String("Creating postgres database cluster successful")),
                  step == QLatin1String("initdb"))
            << log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral(".new")));
        EXPECT_FALSE(clusterRunning(install));
    }
}

// Whether this process may drop capability: it has it to drop.
bool hasCapability(int capability)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("CapEff:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << capability)) != 0;
    return false;
}

// The core started once without a capability (setpriv's name for it), to
// its end: -1 for a run that did not end in time.
struct Refusal
{
    bool started = false;
    int exitCode = -1;
    QString err;
};

Refusal startWithout(Installation &install, const char *capability)
{
    QProcess core;
    core.setWorkingDirectory(install.path());
    core.setStandardOutputFile(QProcess::nullDevice());
    const QString without = QLatin1Char('-') + QLatin1String(capability);
    core.start(QStringLiteral("setpriv"), {QStringLiteral("--bounding-set"), without, QStringLiteral("--inh-caps"),
                                           without, install.file(QStringLiteral("quorvex-core"))});
    Refusal run;
    run.started = core.waitForStarted(30000);
    if (!run.started) {
        run.err = core.errorString();
        return run;
    }
    if (!core.waitForFinished(kStopMs)) {
        core.kill();
        core.waitForFinished(10000);
    } else {
        run.exitCode = core.exitCode();
    }
    run.err = QString::fromUtf8(core.readAllStandardError());
    return run;
}

// A first start of a root that lacks a capability it needs (a container's
// or a service unit's choice) says which in its ERROR line and begins no
// cluster: CAP_DAC_OVERRIDE to enter the tools' account's folders,
// CAP_CHOWN to give initdb its password file. The next start, with it,
// makes the cluster and serves, and says that the database its first
// set-up makes is not there yet without calling it an error.
TEST(CoreInterruptedSetupTest, FirstStartWithoutTheCapabilityItNeedsNamesItAndTheNextServes)
{
    const struct
    {
        const char *name;
        int capability;
        const char *said;
    } rows[] = {
        {"dac_override", CAP_DAC_OVERRIDE, "cannot be made: this process runs as root without CAP_DAC_OVERRIDE"},
        {"chown", CAP_CHOWN,
         "cannot be made: Cannot give the password file to postgres: Operation not permitted (this process runs as "
         "root without CAP_CHOWN; start it with that capability)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (::geteuid() != 0 || !hasCapability(row.capability))
            GTEST_SKIP() << "needs root with " << row.name << " to take away";
        Installation install;
        const int pgPort = test::freeLoopbackPort();
        ClusterGuard guard(install, pgPort);
        ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));

        const Refusal run = startWithout(install, row.name);
        if (!run.started)
            GTEST_SKIP() << "needs setpriv(1): " << run.err.toStdString();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: "))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.said))) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(install.clusterFolder()));
        EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral(".new")));
        EXPECT_FALSE(QFileInfo::exists(install.file(QStringLiteral("data/pg_data.creating"))));

        const QString log = serveOnce(install);
        EXPECT_TRUE(log.contains(QLatin1String("Creating postgres database cluster successful"))) << log.toStdString();
        EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();
        EXPECT_TRUE(log.contains(QLatin1String("is not there yet; this first set-up makes it"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QLatin1String("Could not connecting"))) << log.toStdString();
        EXPECT_FALSE(clusterRunning(install));
    }
}

// A later start needs them as much: one without either stops, naming it,
// and leaves the cluster as it found it, its configuration whole for a start
// by hand (pg_ctl) as for the next start, which serves.
TEST(CoreInterruptedSetupTest, LaterStartWithoutTheCapabilityItNeedsNamesItAndLeavesTheClusterWhole)
{
    const struct
    {
        const char *name;
        int capability;
        const char *said;
    } rows[] = {
        {"dac_override", CAP_DAC_OVERRIDE, "cannot be started: this process runs as root without CAP_DAC_OVERRIDE"},
        {"chown", CAP_CHOWN, "this process runs as root without CAP_CHOWN; start it with that capability"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (::geteuid() != 0 || !hasCapability(row.capability))
            GTEST_SKIP() << "needs root with " << row.name << " to take away";
        Installation install;
        const int pgPort = test::freeLoopbackPort();
        ClusterGuard guard(install, pgPort);
        ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
        serveOnce(install);
        const QStringList settingFiles{install.clusterFolder() + QStringLiteral("/postgresql.conf"),
                                       install.clusterFolder() + QStringLiteral("/postgresql.auto.conf")};
        QList<QByteArray> before;
        for (const QString &path : settingFiles) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            before << file.readAll();
        }

        const Refusal run = startWithout(install, row.name);
        if (!run.started)
            GTEST_SKIP() << "needs setpriv(1): " << run.err.toStdString();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: "))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.said))) << run.err.toStdString();
        EXPECT_FALSE(clusterRunning(install));
        for (int i = 0; i < settingFiles.size(); ++i) {
            QFile file(settingFiles.at(i));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << settingFiles.at(i).toStdString();
            EXPECT_EQ(file.readAll(), before.at(i)) << settingFiles.at(i).toStdString();
        }

        serveOnce(install);
        EXPECT_FALSE(clusterRunning(install));
    }
}

// --- A making cut short while initdb's single-user server runs ---------------

// The real initdb, copied into the installation's own "postgres/bin" so
// that it runs the "postgres" beside it: a stand-in that, while the gate of
// its step is armed ("boot" for the bootstrap server, "single" for the
// single-user one), starts the real server with its input held back at the
// gate, so that it has made its shared memory and waits. initdb's input
// reaches it once the gate opens.
void installMakingTools(Installation &install, const Gates &gates)
{
    QString bin;
    QString system;
    ASSERT_NO_FATAL_FAILURE(makeOwnBin(install, bin, system));
    ASSERT_TRUE(QFile::copy(system + QStringLiteral("/initdb"), bin + QStringLiteral("/initdb")));
    ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/initdb"), kToolPermissions));
    const QString script = QStringLiteral(
                               "#!/bin/sh\n"
                               "case \"$1\" in --boot) step=boot ;; --single) step=single ;; *) step= ;; esac\n"
                               "if [ -n \"$step\" ] && [ -e \"%1/hold-$step\" ]; then\n"
                               "  { : > \"%1/at-$step\"; n=0\n"
                               "    while [ ! -e \"%1/go-$step\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                               "    exec cat; } | '%2/postgres' \"$@\"\n"
                               "  exit $?\n"
                               "fi\n"
                               "exec '%2/postgres' \"$@\"\n")
                               .arg(gates.folder(), system);
    ASSERT_NO_FATAL_FAILURE(writeTool(bin + QStringLiteral("/postgres"), script.toUtf8()));
}

// The folder initdb fills; empty when there is none.
QString makingFolder(const Installation &install)
{
    const QDir holder(install.file(QStringLiteral("data/pg_data.new")));
    const QStringList found = holder.entryList({QStringLiteral(".initdb-*")}, QDir::Dirs | QDir::Hidden);
    return found.size() == 1 ? holder.absoluteFilePath(found.first()) : QString();
}

QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The process and all it started, children first found last.
QList<qint64> processTree(qint64 root)
{
    QList<qint64> tree{root};
    for (int i = 0; i < tree.size(); ++i)
        tree << test::childProcesses(tree.at(i));
    return tree;
}

// The shared memory PostgreSQL's server in a cluster folder made, read
// from its files as PostgreSQL itself reads it back: the SysV segment the
// process id file names, whose header holds the handle of the control
// segment, which lists the others.
struct MakingMemory
{
    qint64 key = 0;
    qint64 segment = -1;
    QStringList files; // /dev/shm, the control segment last

    bool read(const QString &cluster)
    {
        files.clear();
        const QList<QByteArray> shmem = fileText(cluster + QStringLiteral("/postmaster.pid")).split('\n').value(6)
                                            .simplified()
                                            .split(' ');
        if (shmem.size() != 2)
            return false;
        key = qint64(qint32(quint32(shmem.at(0).toULongLong())));
        segment = shmem.at(1).toLongLong();
        void *header = ::shmat(int(segment), nullptr, SHM_RDONLY);
        if (header == reinterpret_cast<void *>(-1))
            return false;
        quint32 control = 0;
        std::memcpy(&control, static_cast<const char *>(header) + 24, sizeof control);
        ::shmdt(header);
        const QString controlPath = QStringLiteral("/dev/shm/PostgreSQL.%1").arg(control);
        const QByteArray items = fileText(controlPath);
        if (control == 0 || items.size() < 16)
            return false;
        quint32 count = 0;
        std::memcpy(&count, items.constData() + 4, sizeof count);
        for (quint32 i = 0; i < count && 16 + (i + 1) * 40 <= quint32(items.size()); ++i) {
            quint32 handle = 0;
            quint32 references = 0;
            std::memcpy(&handle, items.constData() + 16 + i * 40, sizeof handle);
            std::memcpy(&references, items.constData() + 20 + i * 40, sizeof references);
            if (references != 0 && handle % 2 == 0)
                files << QStringLiteral("/dev/shm/PostgreSQL.%1").arg(handle);
        }
        files << controlPath;
        return true;
    }

    bool segmentThere() const
    {
        for (const QByteArray &line : fileText(QStringLiteral("/proc/sysvipc/shm")).split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 1 && fields.at(0).toLongLong() == key && fields.at(1).toLongLong() == segment)
                return true;
        }
        return false;
    }
};

// A segment file of the test's own in /dev/shm, owned by uid, named as
// PostgreSQL names its segments; removed at the end.
struct SegmentFile
{
    SegmentFile(const QString &at, uid_t uid, gid_t gid) : path(at)
    {
        const QByteArray native = QFile::encodeName(path);
        made = test::runAs(uid, gid, [&] {
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return fd >= 0 && ::close(fd) == 0;
        });
    }
    ~SegmentFile() { QFile::remove(path); }
    QString path;
    bool made = false;
};

// The core SIGKILLed while initdb's single-user server runs takes initdb
// with it; the server, its input ended, ends by itself, or one left
// running (its input held) is ended by --stop-leftovers or by the next
// start, known by the folder it works in. After a power cut at that step
// the next start removes the shared memory that making's server left, and
// only that: a segment of the account that it does not name, and one of
// another account at a name it names, stay.
TEST(CoreInterruptedSetupTest, MakingCutShortAtItsSingleUserServerLeavesNothingRunningOrInSharedMemory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a making as the tools' account, and its shared memory, needs root";
    enum class After { EndsByItself, StopLeftovers, NextStart, PowerCut };
    const struct
    {
        const char *name;
        After after;
    } rows[] = {
        {"the core killed, the server's input then ends", After::EndsByItself},
        {"the core killed, the server left running, --stop-leftovers", After::StopLeftovers},
        {"the core killed, the server left running, the next start", After::NextStart},
        {"a power cut", After::PowerCut},
    };
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        Gates gates;
        const int pgPort = test::freeLoopbackPort();
        ClusterGuard guard(install, pgPort);
        ASSERT_NO_FATAL_FAILURE(installMakingTools(install, gates));
        ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));

        gates.arm(QStringLiteral("single"));
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(QStringLiteral("single"), install)) << install.runLog().toStdString();
        const QString making = makingFolder(install);
        ASSERT_FALSE(making.isEmpty());
        ASSERT_TRUE(waitFor([&] { return !fileText(making + QStringLiteral("/postmaster.pid")).split('\n').value(6)
                                               .trimmed()
                                               .isEmpty(); },
                            kStartMs));
        const QList<qint64> tree = processTree(install.pid());
        QList<qint64> initdb;
        for (qint64 pid : test::childProcesses(install.pid()))
            if (QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() == "initdb")
                initdb << pid;
        ASSERT_EQ(initdb.size(), 1);
        const QList<test::SameProcess> making_processes = test::sameProcesses(tree.mid(1));

        MakingMemory memory;
        if (row.after == After::PowerCut) {
            // Once the server has made the segments a cut leaves: the
            // dynamic ones come a moment after the file names the first.
            ASSERT_TRUE(waitFor([&] { return memory.read(making) && memory.files.size() >= 2; }, kStartMs));
            // Everything at once, as a power cut ends it: each held and
            // seen stopped before any is killed, the tree listed again once
            // held, for what was forked meanwhile.
            QList<test::SameProcess> whole = test::sameProcesses(tree);
            ASSERT_TRUE(test::holdAll(whole, 30000)) << "harness: the tree was not held";
            for (const test::SameProcess &process : test::sameProcesses(processTree(install.pid())))
                if (!tree.contains(process.pid))
                    whole << process;
            ASSERT_TRUE(test::holdAll(whole, 30000)) << "harness: the tree was not held";
            test::killAll(whole);
            install.waitForExit();
            ASSERT_TRUE(test::waitUntilEnded(making_processes, 30000));
            ASSERT_TRUE(memory.read(making));
            ASSERT_GE(memory.files.size(), 2);
            ASSERT_TRUE(memory.segmentThere());
        } else {
            EXPECT_EQ(install.signal(SIGKILL), -1);
            // initdb ends with the core, not with its work.
            EXPECT_TRUE(test::waitUntilEnded(initdb, 30000)) << "initdb outlived the core";
        }

        switch (row.after) {
        case After::EndsByItself:
            gates.release(QStringLiteral("single"));
            EXPECT_TRUE(test::waitUntilEnded(making_processes, 60000));
            continue;
        case After::StopLeftovers: {
            const Installation::Outcome run = install.runMode({QStringLiteral("--stop-leftovers")});
            EXPECT_TRUE(run.out.contains(QLatin1String("The making of the database cluster has stopped")))
                << run.out.toStdString() << run.err.toStdString();
            EXPECT_FALSE(run.err.contains(QLatin1String("making"))) << run.err.toStdString();
            for (const test::SameProcess &process : making_processes)
                EXPECT_FALSE(process.runs()) << process.pid << " " << process.title.toStdString();
            gates.release(QStringLiteral("single"));
            continue;
        }
        case After::NextStart:
        case After::PowerCut:
            break;
        }

        std::unique_ptr<SegmentFile> others, anotherAccounts;
        if (row.after == After::PowerCut) {
            // Another cluster's, of the same account; and, at a name the
            // making's control segment lists, another account's.
            others = std::make_unique<SegmentFile>(QStringLiteral("/dev/shm/PostgreSQL.%1")
                                                       .arg(2 * QRandomGenerator::global()->bounded(0x7fffffffu)),
                                                   account.uid(), account.gid());
            ASSERT_TRUE(QFile::remove(memory.files.first()));
            anotherAccounts = std::make_unique<SegmentFile>(memory.files.first(), 0, 0);
            ASSERT_TRUE(others->made && anotherAccounts->made);
        }
        // The server left running stays held while the next start runs.
        gates.disarm(QStringLiteral("single"));
        const QString log = serveOnce(install);
        gates.release(QStringLiteral("single"));
        EXPECT_TRUE(log.contains(QLatin1String("Creating postgres database cluster successful"))) << log.toStdString();
        for (const test::SameProcess &process : making_processes)
            EXPECT_FALSE(process.runs()) << process.pid << " " << process.title.toStdString();
        if (row.after == After::NextStart) {
            EXPECT_TRUE(log.contains(QLatin1String("The making of the cluster that an earlier start began still runs; "
                                                   "it is ended")))
                << log.toStdString();
            continue;
        }
        EXPECT_TRUE(log.contains(QLatin1String("Removed the shared memory of a making cut short"))) << log.toStdString();
        for (const QString &file : memory.files.mid(1))
            EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
        EXPECT_FALSE(memory.segmentThere());
        EXPECT_TRUE(QFileInfo::exists(others->path));
        EXPECT_TRUE(QFileInfo::exists(anotherAccounts->path));
    }
}

// A root without CAP_SYS_PTRACE (a container's default set), as setpriv(1)
// runs the program; empty when there is none to drop.
QStringList withoutPtrace()
{
    if (::geteuid() != 0 || !hasCapability(CAP_SYS_PTRACE) || QStandardPaths::findExecutable("setpriv").isEmpty())
        return {};
    return {QStringLiteral("setpriv"), QStringLiteral("--bounding-set"), QStringLiteral("-sys_ptrace"),
            QStringLiteral("--inh-caps"), QStringLiteral("-sys_ptrace")};
}

// The installation's program in a mode, started beside the test: it runs
// until it has said a line holding words on standard output (true), or has
// ended, or the time is up; said receives what it said so far.
bool startedUntil(QProcess &mode, const Installation &install, const QStringList &command, const QString &words,
                  QString &said)
{
    mode.setWorkingDirectory(install.path());
    mode.start(command.first(), command.mid(1));
    if (!mode.waitForStarted(30000))
        return false;
    QByteArray out;
    waitFor(
        [&] {
            mode.waitForReadyRead(100);
            out += mode.readAllStandardOutput();
            return QString::fromUtf8(out).contains(words) || mode.state() == QProcess::NotRunning;
        },
        kStartMs);
    said = QString::fromUtf8(out);
    return said.contains(words);
}

// Its end, once it has ended or within msecs.
bool ended(QProcess &mode, int msecs)
{
    return mode.state() == QProcess::NotRunning || mode.waitForFinished(msecs);
}

// The held processes of pids that still run.
QList<test::ProcessHandle> held(const QList<qint64> &pids)
{
    QList<test::ProcessHandle> handles;
    for (qint64 pid : pids) {
        const test::ProcessHandle handle = test::ProcessHandle::open(pid);
        if (handle.isValid())
            handles << handle;
    }
    return handles;
}

// The core SIGKILLed while initdb's servers run, and --stop-leftovers run
// then as a root without CAP_SYS_PTRACE, which cannot read the working
// folder of the making's processes: those end by themselves a moment later
// (their input ends), and the stop waits for them rather than naming them.
// With nothing else of the account running it ends with 0 and says nothing
// on standard error. So that nothing else does, the case runs in a PID
// namespace of its own: another cluster of the account could not be told
// from a making either, and would be named.
TEST(CoreInterruptedSetupTest, MakingThatEndsByItselfIsNoErrorOfAStopOfLeftoversThatCannotSeeIt)
{
    const QStringList blind = withoutPtrace();
    if (blind.isEmpty())
        GTEST_SKIP() << "needs root with CAP_SYS_PTRACE to take away, and setpriv(1)";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    const struct
    {
        const char *name;
        const char *step;
    } rows[] = {
        {"killed while the bootstrap server runs", "boot"},
        {"killed while the single-user server runs", "single"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString step = QLatin1String(row.step);
        Installation install;
        Gates gates;
        const int pgPort = test::freeLoopbackPort();
        ClusterGuard guard(install, pgPort);
        ASSERT_NO_FATAL_FAILURE(installMakingTools(install, gates));
        ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));

        gates.arm(step);
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(step, install)) << install.runLog().toStdString();
        const QList<test::ProcessHandle> making = held(processTree(install.pid()).mid(1));
        ASSERT_FALSE(making.isEmpty());
        EXPECT_EQ(install.signal(SIGKILL), -1);

        QProcess leftovers;
        QString said;
        const bool waiting = startedUntil(leftovers, install,
                                          blind + QStringList{install.file(QStringLiteral("quorvex-core")),
                                                              QStringLiteral("--stop-leftovers")},
                                          QStringLiteral("may be the making of the database cluster but could not "
                                                         "be looked at: waiting up to"),
                                          said);
        gates.release(step);
        EXPECT_TRUE(waiting) << said.toStdString() << leftovers.readAllStandardError().toStdString();
        ASSERT_TRUE(ended(leftovers, kStopMs));
        const QString out = said + QString::fromUtf8(leftovers.readAllStandardOutput());
        const QString err = QString::fromUtf8(leftovers.readAllStandardError());
        EXPECT_EQ(leftovers.exitCode(), 0) << out.toStdString() << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_TRUE(test::ProcessHandle::waitUntilEnded(making, 30000));
    }
}

// --- A start of the cluster's server cut short -------------------------------

// The real pg_ctl, copied into the installation's own "postgres/bin" so
// that it launches the "postgres" beside it: a stand-in held at the gate
// "server" before it runs the real server, which has then written no
// process id file yet. Its pid goes to the gates' folder.
void installServerStartTools(Installation &install, const Gates &gates)
{
    QString bin;
    QString system;
    ASSERT_NO_FATAL_FAILURE(makeOwnBin(install, bin, system));
    ASSERT_TRUE(QFile::copy(system + QStringLiteral("/pg_ctl"), bin + QStringLiteral("/pg_ctl")));
    ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/pg_ctl"), kToolPermissions));
    ASSERT_NO_FATAL_FAILURE(writeTool(
        bin + QStringLiteral("/postgres"),
        gates.standIn(QStringLiteral("server"), system + QStringLiteral("/postgres"), Gates::Hold::Before,
                      QStringLiteral("[ \"$1\" != -V ] && [ \"$1\" != --version ]"),
                      QStringLiteral("echo $$ > '%1/server.pid'").arg(gates.folder()))));
}

// A start of the installation's cluster, cut short: pg_ctl, and the server
// it launched, held since the core was SIGKILLed while that server waited
// at the gate "server", before it ran (so no process id file yet).
struct CutStart
{
    // Whatever of it a failed case left does not outlive the case.
    ~CutStart()
    {
        pgCtl.signal(SIGKILL);
        server.signal(SIGKILL);
        test::ProcessHandle::waitUntilEnded({pgCtl, server}, 30000);
    }

    test::ProcessHandle pgCtl;
    test::ProcessHandle server;
};

// Whether the process is stopped (SIGSTOP), as /proc shows it.
bool stopped(qint64 pid)
{
    return test::processStat(pid).value(0) == "T";
}

// Starts the core, its cluster made before, and SIGKILLs it once its
// pg_ctl's server waits at the gate; with holdPgCtl, pg_ctl is then stopped
// (SIGSTOP), a part of the start that does not end by itself.
void cutStartBeforeItsFile(Installation &install, Gates &gates, bool holdPgCtl, CutStart &cut)
{
    gates.arm(QStringLiteral("server"));
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(gates.reached(QStringLiteral("server"), install)) << install.runLog().toStdString();
    cut.server =
        test::ProcessHandle::open(fileText(gates.folder() + QStringLiteral("/server.pid")).trimmed().toLongLong());
    ASSERT_TRUE(cut.server.isValid());
    QList<test::ProcessHandle> pgCtl;
    for (const test::ProcessHandle &child : held(test::childProcesses(install.pid())))
        if (QFileInfo(child.program()).fileName() == QLatin1String("pg_ctl"))
            pgCtl << child;
    ASSERT_EQ(pgCtl.size(), 1);
    cut.pgCtl = pgCtl.first();
    ASSERT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral("/postmaster.pid")));
    EXPECT_EQ(install.signal(SIGKILL), -1);
    if (holdPgCtl) {
        ASSERT_TRUE(cut.pgCtl.signal(SIGSTOP));
        ASSERT_TRUE(test::waitForProcesses([&] { return stopped(cut.pgCtl.pid()); }, 10000));
    }
}

// --stop-leftovers, through wrapper when one is given, run on a start cut
// short until it says words, the start's server then let go on, and run to
// its end.
struct StopOfLeftovers
{
    bool waited = false; // it said the words
    int exitCode = -1;
    QString out;
    QString err;
};

StopOfLeftovers stopLeftoversOfTheStart(Installation &install, Gates &gates, const QStringList &wrapper,
                                        const QString &words)
{
    QProcess leftovers;
    StopOfLeftovers stop;
    const QStringList command =
        wrapper + QStringList{install.file(QStringLiteral("quorvex-core")), QStringLiteral("--stop-leftovers")};
    stop.waited = startedUntil(leftovers, install, command, words, stop.out);
    // The server goes on: it writes its file while the stop waits for it.
    gates.release(QStringLiteral("server"));
    if (ended(leftovers, kStopMs) && leftovers.exitStatus() == QProcess::NormalExit)
        stop.exitCode = leftovers.exitCode();
    stop.out += QString::fromUtf8(leftovers.readAllStandardOutput());
    stop.err = QString::fromUtf8(leftovers.readAllStandardError());
    return stop;
}

// Whether holder has a pidfd open on pid, as its /proc shows: a stop of
// leftovers holds one on each process it waits for.
bool holdsPidfdOn(qint64 holder, qint64 pid)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(holder);
    for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target,
                                     sizeof target - 1);
        if (n <= 0 || std::strcmp(target, "anon_inode:[pidfd]") != 0)
            continue;
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(holder).arg(fd));
        if (info.open(QIODevice::ReadOnly)
            && info.readAll().split('\n').contains("Pid:\t" + QByteArray::number(pid)))
            return true;
    }
    return false;
}

// The folders of starts of the installation's cluster in its data folder.
QStringList startFolders(const Installation &install)
{
    return vrk::platform::PostgresServiceControl::startFolders(install.file(QStringLiteral("data")));
}

// The core SIGKILLed while pg_ctl's server is launched but has written no
// process id file: the server comes up under nobody. --stop-leftovers,
// started then, knows the start by the folder it works in, waits for the
// server's file and stops it as any other; pg_ctl ends by itself a moment
// later, and one that does not is ended. Nothing of the start is left, its
// folder neither, and the next start serves.
TEST(CoreInterruptedSetupTest, ServerStartCutShortBeforeItsProcessIdFileIsStoppedByTheStopOfLeftovers)
{
    Installation install;
    Gates gates;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(installServerStartTools(install, gates));
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    // The cluster made and served once: the cut comes at a later start.
    serveOnce(install);

    const struct
    {
        const char *name;
        bool holdPgCtl;
    } rows[] = {
        {"pg_ctl ends by itself", false},
        {"pg_ctl held", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CutStart cut;
        ASSERT_NO_FATAL_FAILURE(cutStartBeforeItsFile(install, gates, row.holdPgCtl, cut));
        const QStringList folders = startFolders(install);
        ASSERT_EQ(folders.size(), 1);
        const StopOfLeftovers stop = stopLeftoversOfTheStart(
            install, gates, {}, QStringLiteral("A start of the database cluster's server was under way: "));
        EXPECT_TRUE(stop.waited) << stop.out.toStdString() << stop.err.toStdString();
        EXPECT_EQ(stop.exitCode, 0) << stop.out.toStdString() << stop.err.toStdString();
        EXPECT_TRUE(stop.err.isEmpty()) << stop.err.toStdString();
        EXPECT_TRUE(stop.out.contains(QStringLiteral("The server of %1 (process %2) has stopped.")
                                          .arg(install.clusterFolder())
                                          .arg(cut.server.pid())))
            << stop.out.toStdString();
        EXPECT_EQ(stop.out.contains(QLatin1String("What was left of the start of the database cluster's server was "
                                                  "ended")),
                  row.holdPgCtl)
            << stop.out.toStdString();
        // Ended once the stop has: it waited for each.
        EXPECT_TRUE(cut.server.hasEnded());
        EXPECT_TRUE(cut.pgCtl.hasEnded());
        EXPECT_FALSE(clusterRunning(install));
        EXPECT_TRUE(stop.out.contains(QStringLiteral("Removed %1, the folder of a start of the database cluster's "
                                                     "server that was cut short")
                                          .arg(folders.first())))
            << stop.out.toStdString();
        EXPECT_EQ(startFolders(install), QStringList());
    }

    const QString log = serveOnce(install);
    EXPECT_FALSE(log.contains(QLatin1String("Postgres server is already started"))) << log.toStdString();
    EXPECT_FALSE(clusterRunning(install));
}

// The same cut, and --stop-leftovers run then as a root without
// CAP_SYS_PTRACE, which cannot read the working folder of the start's
// processes: it waits for the server's file (the server proven by the
// start the file names), stops the server, and waits up to 10 s for what
// else it could not look at to end by itself. A pg_ctl that ends so is no
// error; one that does not is named, alone, and left running. In a PID
// namespace of its own, where no other cluster of the account runs: the
// stop could not tell its processes from the start's either.
TEST(CoreInterruptedSetupTest, ServerStartThatCannotBeLookedAtIsWaitedForAndWhatStillRunsIsNamed)
{
    const QStringList blind = withoutPtrace();
    if (blind.isEmpty())
        GTEST_SKIP() << "needs root with CAP_SYS_PTRACE to take away, and setpriv(1)";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    Installation install;
    Gates gates;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(installServerStartTools(install, gates));
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    serveOnce(install);

    const struct
    {
        const char *name;
        bool holdPgCtl;
    } rows[] = {
        {"pg_ctl ends by itself", false},
        {"pg_ctl held", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CutStart cut;
        ASSERT_NO_FATAL_FAILURE(cutStartBeforeItsFile(install, gates, row.holdPgCtl, cut));
        const QStringList folders = startFolders(install);
        ASSERT_EQ(folders.size(), 1);
        const StopOfLeftovers stop = stopLeftoversOfTheStart(
            install, gates, blind,
            QStringLiteral("may be a start of the database cluster's server but could not be looked at: waiting up "
                           "to 30 s for its server to write its process id file, or for it to end by itself"));
        EXPECT_TRUE(stop.waited) << stop.out.toStdString() << stop.err.toStdString();
        EXPECT_TRUE(stop.out.contains(QStringLiteral("The server of %1 (process %2) has stopped.")
                                          .arg(install.clusterFolder())
                                          .arg(cut.server.pid())))
            << stop.out.toStdString() << stop.err.toStdString();
        EXPECT_TRUE(cut.server.hasEnded());
        if (!row.holdPgCtl) {
            EXPECT_EQ(stop.exitCode, 0) << stop.out.toStdString() << stop.err.toStdString();
            EXPECT_TRUE(stop.err.isEmpty()) << stop.err.toStdString();
            EXPECT_TRUE(cut.pgCtl.hasEnded());
            EXPECT_EQ(startFolders(install), QStringList()) << stop.out.toStdString();
            continue;
        }
        // The folder that names what was left running stays with it.
        EXPECT_EQ(startFolders(install), folders);
        EXPECT_EQ(stop.exitCode, 1) << stop.out.toStdString() << stop.err.toStdString();
        EXPECT_EQ(stop.err.toStdString(),
                  QStringLiteral("ERROR: process %1 may be a start of the database cluster's server, but its working "
                                 "folder could not be read (Permission denied), and it still ran 10 s later, so it "
                                 "was left alone; run --stop-leftovers as root with CAP_SYS_PTRACE and a /proc that "
                                 "shows every process, or end such a process yourself once readlink "
                                 "/proc/<pid>/cwd, run so, names a folder quorvex-pgctl-<token> in %2\n")
                      .arg(cut.pgCtl.pid())
                      .arg(install.file(QStringLiteral("data")))
                      .toStdString());
        // Left alone: the same process, still there.
        EXPECT_FALSE(cut.pgCtl.hasEnded());
        EXPECT_TRUE(stopped(cut.pgCtl.pid()));
        cut.pgCtl.signal(SIGKILL);
        EXPECT_TRUE(test::ProcessHandle::waitUntilEnded({cut.pgCtl}, 30000));
    }

    // A process of the start begun after the stop's first look, which no
    // wait for the start or the server took in (as the logger a server
    // forks after its file, and which outlives it), still runs when the
    // folders are looked at again: it is waited for until it ends by
    // itself, and the folder goes.
    SCOPED_TRACE("a part begun after the first look ends by itself");
    const QString fifo = gates.folder() + QStringLiteral("/linger");
    const QString lingerPid = gates.folder() + QStringLiteral("/linger.pid");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(QFile::encodeName(fifo).constData(), 0666), 0);
    QString bin;
    QString system;
    ASSERT_NO_FATAL_FAILURE(makeOwnBin(install, bin, system));
    ASSERT_NO_FATAL_FAILURE(writeTool(
        bin + QStringLiteral("/postgres-lingering"),
        QStringLiteral("#!/bin/sh\n"
                       "if [ \"$1\" != -V ] && [ \"$1\" != --version ]; then\n"
                       "  ( sh -c 'echo $$ > \"$0\"; exec cat \"$1\" > /dev/null' '%1' '%2' & )\n"
                       "fi\n"
                       "exec '%3/postgres' \"$@\"\n")
            .arg(lingerPid, fifo, system)
            .toUtf8()));
    ASSERT_NO_FATAL_FAILURE(writeTool(bin + QStringLiteral("/postgres"),
                                      gates.standIn(QStringLiteral("server"), bin + QStringLiteral("/postgres-lingering"),
                                                    Gates::Hold::Before,
                                                    QStringLiteral("[ \"$1\" != -V ] && [ \"$1\" != --version ]"),
                                                    QStringLiteral("echo $$ > '%1/server.pid'").arg(gates.folder()))));
    CutStart cut;
    ASSERT_NO_FATAL_FAILURE(cutStartBeforeItsFile(install, gates, false, cut));
    const QStringList folders = startFolders(install);
    ASSERT_EQ(folders.size(), 1);
    QProcess leftovers;
    QString out;
    ASSERT_TRUE(startedUntil(leftovers, install,
                             blind + QStringList{install.file(QStringLiteral("quorvex-core")),
                                                 QStringLiteral("--stop-leftovers")},
                             QStringLiteral("may be a start of the database cluster's server but could not be "
                                            "looked at"),
                             out))
        << out.toStdString();
    gates.release(QStringLiteral("server"));
    ASSERT_TRUE(waitFor([&] { return !fileText(lingerPid).trimmed().isEmpty(); }, kStartMs));
    test::ProcessHandle lingering = test::ProcessHandle::open(fileText(lingerPid).trimmed().toLongLong());
    ASSERT_TRUE(lingering.isValid());
    // Let go once the stop waits for it, or at once should the stop end first.
    EXPECT_TRUE(waitFor(
        [&] {
            return holdsPidfdOn(leftovers.processId(), lingering.pid()) || ended(leftovers, 20);
        },
        kStopMs));
    EXPECT_TRUE(leftovers.state() == QProcess::Running) << "the stop ended before the lingering part did";
    // Its reader waits for a writer: one opened and closed ends it. Until
    // the reader has opened the FIFO (it may be held a moment before), the
    // open finds no reader.
    int letGo = -1;
    int openError = 0;
    waitFor(
        [&] {
            letGo = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            openError = letGo < 0 ? errno : 0;
            return letGo >= 0 || openError != ENXIO;
        },
        kStartMs);
    ASSERT_GE(letGo, 0) << "harness: " << std::strerror(openError);
    ::close(letGo);
    ASSERT_TRUE(ended(leftovers, kStopMs));
    out += QString::fromUtf8(leftovers.readAllStandardOutput());
    const QString err = QString::fromUtf8(leftovers.readAllStandardError());
    EXPECT_EQ(leftovers.exitCode(), 0) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_TRUE(lingering.hasEnded());
    EXPECT_TRUE(cut.server.hasEnded());
    EXPECT_TRUE(cut.pgCtl.hasEnded());
    EXPECT_TRUE(out.contains(QStringLiteral("Removed %1, the folder of a start of the database cluster's server that "
                                            "was cut short")
                                 .arg(folders.first())))
        << out.toStdString();
    EXPECT_EQ(startFolders(install), QStringList());
}

// A process of the cluster's account that only entered the folder a start
// cut short left (any process of the account may: the folder lets it in) is
// no process of that start. --stop-leftovers stops the start's server,
// waits for nothing else, ends nothing else, and removes the folder.
TEST(CoreInterruptedSetupTest, AProcessThatOnlyEnteredTheFolderOfAStartCutShortIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of the cluster's account is root's to start";
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    Installation install;
    Gates gates;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(installServerStartTools(install, gates));
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));
    serveOnce(install);

    // The start cut short, its server then let go: it writes its file, and
    // pg_ctl, done, ends by itself; the folder stays.
    CutStart cut;
    ASSERT_NO_FATAL_FAILURE(cutStartBeforeItsFile(install, gates, false, cut));
    gates.release(QStringLiteral("server"));
    ASSERT_TRUE(test::ProcessHandle::waitUntilEnded({cut.pgCtl}, kStartMs)) << "harness: pg_ctl did not end";
    ASSERT_FALSE(cut.server.hasEnded()) << "harness: the server did not come up";
    const QStringList folders = startFolders(install);
    ASSERT_EQ(folders.size(), 1);

    test::PosedProcess entered;
    ASSERT_TRUE(entered.start("sleep 600", account.uid(), account.uid(), folders.first()));
    const Installation::Outcome stop = install.runMode({QStringLiteral("--stop-leftovers")});
    ASSERT_TRUE(entered.stillPosed());
    EXPECT_EQ(stop.exitCode, 0) << stop.out.toStdString() << stop.err.toStdString();
    EXPECT_TRUE(stop.err.isEmpty()) << stop.err.toStdString();
    EXPECT_FALSE(stop.out.contains(QLatin1String("start of the database cluster's server was under way")))
        << stop.out.toStdString();
    EXPECT_TRUE(stop.out.contains(QStringLiteral("The server of %1 (process %2) has stopped.")
                                      .arg(install.clusterFolder())
                                      .arg(cut.server.pid())))
        << stop.out.toStdString();
    EXPECT_TRUE(cut.server.hasEnded());
    EXPECT_EQ(startFolders(install), QStringList());
}

// --- The migration and the upgrade, on the test's own server -----------------

QString migrateProgram()
{
    return QStringLiteral(MIGRATE_DB_PROGRAM);
}

QString upgradeProgram()
{
    return QStringLiteral(UPGRADE_DB_PROGRAM);
}

QByteArray plainStandIn(const QString &real)
{
    return QStringLiteral("#!/bin/sh\nexec '%1' \"$@\"\n").arg(real).toUtf8();
}

bool hasTable(const QString &database, const QString &table)
{
    return pg().query(database, QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(table)).value(0).value(0)
        == QLatin1String("t");
}

TEST(CoreInterruptedSetupTest, MigrationCutShortIsRunAgainByTheNextStart)
{
    const struct
    {
        const char *name;
        Gates::Hold hold;
        Cut cut;
        // Done to the database while the program is held.
        const char *meanwhile;
    } rows[] = {
        {"SIGTERM as the migration starts", Gates::Hold::Before, Cut::Stop, nullptr},
        {"SIGKILL as the migration starts", Gates::Hold::Before, Cut::Kill, nullptr},
        // Its steps are transactions: cut between two of them, the last ones
        // are not there.
        {"SIGKILL with the migration half done", Gates::Hold::After, Cut::Kill, "DROP SCHEMA utils CASCADE"},
        {"SIGKILL once the migration program has ended", Gates::Hold::After, Cut::Kill, nullptr},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString dbname = QStringLiteral("cut_migration_%1").arg(++n);
        Installation install;
        Gates gates;
        ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-migrate-db"),
                                                    gates.standIn(QStringLiteral("migrate"), migrateProgram(), row.hold)));
        ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true, QStringLiteral("cut%1").arg(n)));

        gates.arm(QStringLiteral("migrate"));
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(QStringLiteral("migrate"), install)) << install.runLog().toStdString();
        if (row.meanwhile) {
            ASSERT_TRUE(pg().exec(dbname, QString::fromLatin1(row.meanwhile))) << pg().lastError().toStdString();
        }
        const int code = cutShort(install, gates, QStringLiteral("migrate"), row.cut);
        if (row.cut == Cut::Stop) {
            EXPECT_EQ(code, 0) << install.runLog().toStdString();
        }

        const QString log = serveOnce(install);
        EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();
        EXPECT_TRUE(hasTable(dbname, QStringLiteral("utils.instance")));

        // The set-up is finished: the start after it migrates nothing.
        const QString later = serveOnce(install);
        EXPECT_FALSE(later.contains(QLatin1String("Starting migration database"))) << later.toStdString();
    }
}

TEST(CoreInterruptedSetupTest, FailedMigrationIsRunAgainAndAMissingDatabaseIsNeverMadeAnew)
{
    const QString dbname = QStringLiteral("failed_migration");
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-migrate-db"),
                                                "#!/bin/sh\necho 'no schema today' >&2\nexit 1\n"));
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
    Installation::Outcome run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << install.runLog().toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("The database migration failed; the next start runs it again")))
        << run.err.toStdString();

    ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-migrate-db"), plainStandIn(migrateProgram())));
    const QString log = serveOnce(install);
    EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();

    // The database of a finished set-up gone: the start stops naming it and
    // its server, and makes none in its place.
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE %1").arg(dbname)))
        << pg().lastError().toStdString();
    install.markLog();
    run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << install.runLog().toStdString();
    EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: "))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("database \"%1\" does not exist").arg(dbname))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("port %1").arg(pg().port()))) << run.err.toStdString();
    EXPECT_FALSE(install.runLog().contains(QLatin1String("Starting migration database")))
        << install.runLog().toStdString();
    EXPECT_EQ(pg().query(QStringLiteral("postgres"),
                         QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = '%1'").arg(dbname))
                  .value(0)
                  .value(0),
              QStringLiteral("0"));
}

TEST(CoreInterruptedSetupTest, UpgradeCutShortIsRunAgainByTheNextStart)
{
    const QString dbname = QStringLiteral("cut_upgrade");
    Installation install;
    Gates gates;
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(serves(install));
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // Found by the schema check alone (no "is_need_db_upgrade" in the
    // record) and failed: the record keeps asking for it, so the next start
    // runs it again instead of refusing on the failed upgrade's status.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE scan.schema_version SET version = version - 1")))
        << pg().lastError().toStdString();
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, false));
    ASSERT_NO_FATAL_FAILURE(
        install.replaceTool(QStringLiteral("quorvex-upgrade-db-v2"), "#!/bin/sh\necho 'step failed' >&2\nexit 1\n"));
    install.markLog();
    Installation::Outcome run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << install.runLog().toStdString();
    EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: Core stopped on an error: Something went wrong with the upgrade "
                                                 "process (quorvex-upgrade-db-v2 said: step failed; see ")))
        << run.err.toStdString();

    const struct
    {
        const char *name;
        Cut cut;
    } rows[] = {
        {"SIGTERM while the upgrade runs", Cut::Stop},
        {"SIGKILL while the upgrade runs", Cut::Kill},
    };
    ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-upgrade-db-v2"),
                                                gates.standIn(QStringLiteral("upgrade"), upgradeProgram())));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        gates.arm(QStringLiteral("upgrade"));
        install.markLog();
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(QStringLiteral("upgrade"), install)) << install.runLog().toStdString();
        const int code = cutShort(install, gates, QStringLiteral("upgrade"), row.cut);
        if (row.cut == Cut::Stop) {
            EXPECT_EQ(code, 0) << install.runLog().toStdString();
            EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();
        }
    }

    const QString log = serveOnce(install);
    EXPECT_TRUE(log.contains(QLatin1String("Starting upgrade database"))) << log.toStdString();
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT version FROM scan.schema_version")).value(0).value(0),
              QString::number(vrk::sql::schemaVersion::scan));

    // Done: the next start upgrades nothing.
    const QString later = serveOnce(install);
    EXPECT_FALSE(later.contains(QLatin1String("Starting upgrade database"))) << later.toStdString();
}

} // namespace
