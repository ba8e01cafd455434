// The stop of a product folder signals only the processes it found there,
// through the handles it found them with: a process that ended while the
// stop went on and whose pid another process took is not hit in its place,
// whether that happens before the request to stop or before the kill that
// follows it; what else runs in the folder still ends.
#include "support/own_pid_namespace.h"
#include "support/process_probe.h"
#include "support/product_servers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>

namespace {

constexpr int kStartMs = 30000;
constexpr int kEndMs = 60000;

struct Row
{
    const char *name;
    // The script of the installation's program; it ignores SIGTERM when the
    // pid is to change hands before the kill.
    const char *script;
    int signal;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class PidTakenMeanwhile : public ::testing::TestWithParam<Row>
{
};

INSTANTIATE_TEST_SUITE_P(Rounds, PidTakenMeanwhile,
                         ::testing::Values(Row{"BeforeTheRequestToStop", "read line", SIGTERM},
                                           Row{"BeforeTheKill", "trap '' TERM; read line", SIGKILL}),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST_P(PidTakenMeanwhile, IsLeftAlone)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    const Row &row = GetParam();

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString program = folder.filePath(QStringLiteral("server"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), program));
    // Found by its program in the folder, in the first round; waits on an
    // input this process holds.
    QProcess server;
    server.start(program, {QStringLiteral("-c"), QLatin1String(row.script)});
    ASSERT_TRUE(server.waitForStarted(kStartMs));
    const qint64 pid = server.processId();
    // Until the shell has run its trap, the request to stop would end it
    // before the kill this row is about.
    if (row.signal == SIGKILL) {
        ASSERT_TRUE(test::waitForProcesses([&] { return test::ignoresSignal(pid, SIGTERM); }, kStartMs))
            << "harness: the program never ignored SIGTERM";
    }
    // Found by its working folder, in the last round.
    QProcess other;
    other.setWorkingDirectory(folder.path());
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted(kStartMs));

    QProcess successor;
    bool taken = false;
    test::ProductServers::Options options;
    // No waiting: a program that ignores the request is killed at once.
    options.programStopMs = 0;
    options.clusterStopMs = 0;
    options.otherStopMs = 0;
    options.beforeSignal = [&](int signal, const QList<test::ProcessHandle> &processes) {
        if (taken || signal != row.signal)
            return;
        for (const test::ProcessHandle &process : processes) {
            if (process.pid() != pid)
                continue;
            server.kill();
            server.waitForFinished(kEndMs);
            // Outside the folder, as any account's process may be.
            successor.setWorkingDirectory(QStringLiteral("/"));
            taken = test::OwnPidNamespace::startAt(successor, pid, QStringLiteral("/bin/sleep"),
                                                   {QStringLiteral("601")});
        }
    };
    test::ProductServers::stop(folder.path(), options);

    ASSERT_TRUE(taken) << "the pid did not change hands";
    EXPECT_EQ(successor.state(), QProcess::Running);
    ::kill(pid_t(successor.processId()), SIGUSR1);
    ASSERT_TRUE(successor.waitForFinished(kEndMs));
    EXPECT_EQ(successor.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(successor.exitCode(), SIGUSR1) << "the stop's signal reached it first";
    EXPECT_TRUE(other.waitForFinished(kEndMs));
}

} // namespace
