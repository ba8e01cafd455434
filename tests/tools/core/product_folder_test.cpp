// A test program that ends, however it ends, leaves nothing the product
// started for it running: a core with its nginx and its own cluster, or a
// cluster the service layer started. Killed, its folder's watchdog stops
// them; with the watchdog killed too, the next ProductFolder does; ended in
// order, the folder's own end stops what the case left running.

#include "support/process_probe.h"
#include "support/product_folder.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>

namespace {

// A core's first set-up with its own cluster, on a loaded machine.
constexpr int kReadyMs = 300000;
constexpr int kEndMs = 180000;

enum class End
{
    InOrder,
    Killed,
    KilledWithWatchdog,
};

struct Row
{
    const char *name;
    const char *holderCase;
    End end;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// The watchdogs that guard folder, found by their command lines.
QList<qint64> watchdogsOf(const QString &folder)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const qint64 pid = entry.toLongLong();
        const QList<QByteArray> arguments = test::procEntry(pid, "cmdline").split('\0');
        if (pid > 0 && arguments.value(0) == VRK_SERVER_WATCHDOG && arguments.contains(QFile::encodeName(folder))
            && test::processRuns(pid))
            found << pid;
    }
    return found;
}

// What the holder announced: its folder and its servers' pids.
struct Holding
{
    QString folder;
    QList<QPair<QByteArray, qint64>> servers;
};

// The holder keeps its folder in a temporary folder of this test, so that
// no other test program's ProductFolder takes it for abandoned first.
class ProductFolderOwner : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base.isValid());
        // Open to all and sticky, as the system's temporary folder is: the
        // cluster's account and nginx's workers pass through it.
        ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 01777), 0);
    }

    void TearDown() override { test::endProcess(holder); }

    ::testing::AssertionResult startHolder(Holding &holding)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), base.path());
        holder.setProcessEnvironment(environment);
        // A file, not a pipe: the core writes there too, and may outlive
        // the holder; a pipe nobody reads would stop it.
        const QString output = base.filePath(QStringLiteral("holder.out"));
        holder.setStandardOutputFile(output);
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QStringLiteral(PRODUCT_HOLDER),
                     {QStringLiteral("--gtest_filter=Holder.") + QLatin1String(GetParam().holderCase)});
        QByteArray text;
        QElapsedTimer waited;
        waited.start();
        while (!text.contains("\nready\n")) {
            if (holder.waitForFinished(200) || waited.hasExpired(kReadyMs))
                return ::testing::AssertionFailure() << "the holder is not ready: " << text.toStdString();
            QFile file(output);
            if (file.open(QIODevice::ReadOnly))
                text = '\n' + file.readAll();
        }
        for (const QByteArray &line : text.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.value(0) == "folder")
                holding.folder = QFile::decodeName(line.mid(7));
            else if (words.value(0) == "pid" && words.size() == 3)
                holding.servers.append({words.at(1), words.at(2).toLongLong()});
        }
        for (const auto &server : holding.servers) {
            if (!test::processRuns(server.second))
                return ::testing::AssertionFailure() << server.first.toStdString() << " does not run";
        }
        if (holding.folder.isEmpty() || !QFileInfo::exists(holding.folder))
            return ::testing::AssertionFailure() << "no folder: " << text.toStdString();
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir base;
    QProcess holder;
};

INSTANTIATE_TEST_SUITE_P(
    Ends, ProductFolderOwner,
    ::testing::Values(Row{"CoreKilled", "CoreOnItsOwnCluster", End::Killed},
                      Row{"CoreKilledWithWatchdog", "CoreOnItsOwnCluster", End::KilledWithWatchdog},
                      Row{"CoreEndedInOrder", "CoreOnItsOwnCluster", End::InOrder},
                      Row{"ClusterKilled", "ClusterOfTheServiceLayer", End::Killed},
                      Row{"ClusterKilledWithWatchdog", "ClusterOfTheServiceLayer", End::KilledWithWatchdog},
                      Row{"ClusterEndedInOrder", "ClusterOfTheServiceLayer", End::InOrder}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST_P(ProductFolderOwner, LeavesNothingRunning)
{
    Holding holding;
    ASSERT_TRUE(startHolder(holding));
    // The servers and what runs under them: nginx's workers, the
    // cluster's processes; those very processes, not their pids.
    QList<test::SameProcess> servers;
    QList<test::SameProcess> processes;
    for (const auto &server : holding.servers) {
        servers << test::SameProcess(server.second);
        processes << servers.last() << test::sameProcesses(test::childProcesses(server.second));
    }

    switch (GetParam().end) {
    case End::InOrder:
        holder.closeWriteChannel();
        ASSERT_TRUE(holder.waitForFinished(kEndMs));
        EXPECT_EQ(holder.exitCode(), 0);
        break;
    case End::Killed:
        holder.kill();
        ASSERT_TRUE(holder.waitForFinished(kEndMs));
        break;
    case End::KilledWithWatchdog: {
        const QList<qint64> watchdogs = watchdogsOf(holding.folder);
        ASSERT_EQ(watchdogs.size(), 1);
        ::kill(pid_t(watchdogs.first()), SIGKILL);
        ASSERT_TRUE(test::waitUntilEnded(watchdogs, kEndMs));
        holder.kill();
        ASSERT_TRUE(holder.waitForFinished(kEndMs));
        // Nothing has stopped them yet: the next ProductFolder does.
        for (int i = 0; i < servers.size(); ++i)
            EXPECT_TRUE(servers.at(i).runs()) << holding.servers.at(i).first.toStdString();
        const bool tempSet = qEnvironmentVariableIsSet("TMPDIR");
        const QByteArray temp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(base.path()));
        { test::ProductFolder next; }
        if (tempSet)
            qputenv("TMPDIR", temp);
        else
            qunsetenv("TMPDIR");
        break;
    }
    }

    EXPECT_TRUE(test::waitUntilEnded(processes, kEndMs));
    EXPECT_TRUE(test::waitForProcesses([&] { return !QFileInfo::exists(holding.folder); }, kEndMs))
        << holding.folder.toStdString();
}

} // namespace
