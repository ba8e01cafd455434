// Another account listens on the TCP port of an installation's own cluster
// and asks every client for its password in clear text, which libpq cannot
// refuse: the first start, a start after a clean stop and one after a power
// cut (every process of the installation killed at once, the server's
// process id file left behind), and each program of the installation run by
// hand, reach the cluster through its socket and send that listener
// nothing.

#include "installation.h"

#include "support/cluster_probe.h"
#include "support/password_catcher.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace coreprogram;

// The core answers a key nobody holds once it reads its users: the
// database is reached.
::testing::AssertionResult readsItsUsers(Installation &install)
{
    if (waitFor([&] { return !install.running() || install.get("/admin/config/zone", {"apikey: wrong"}).code == 401; },
                kStartMs)
        && install.running())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << install.runLog().toStdString();
}

// Every process of the installation at once, as a power cut ends them:
// held first, the core before what it would start, a server before what it
// would fork, so that none sees another end before its own.
void cutThePower(Installation &install)
{
    const qint64 postmaster = install.postmasterPid();
    ASSERT_GT(postmaster, 0);
    QList<test::SameProcess> processes{test::SameProcess(install.pid())};
    ASSERT_TRUE(test::holdAll(processes, kStopMs)) << "harness: the core was not seen held";
    QList<test::SameProcess> servers = test::sameProcesses(install.nginxProcesses());
    servers << test::SameProcess(postmaster);
    ASSERT_TRUE(test::holdAll(servers, kStopMs)) << "harness: the servers were not seen held";
    processes << servers;
    for (const test::SameProcess &server : servers)
        processes << test::sameProcesses(test::childProcesses(server.pid));
    ASSERT_TRUE(test::holdAll(processes, kStopMs)) << "harness: the servers' children were not seen held";
    test::killAll(processes);
    ASSERT_TRUE(test::waitUntilEnded(processes, kStopMs));
    install.waitForExit();
    ASSERT_EQ(install.postmasterPid(), postmaster) << "the power cut left no process id file";
}

// The program in the installation folder, to its end: its exit code and
// what it said on standard error.
Installation::Outcome runProgram(const Installation &install, const QString &program)
{
    QProcess run;
    run.setWorkingDirectory(install.path());
    run.setStandardOutputFile(QProcess::nullDevice());
    return Installation::runToEnd(run, {program}, kStartMs);
}

TEST(CoreClusterSocketTest, AListenerOnTheClustersPortIsSentNoPasswordByAnyStartOrProgram)
{
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    test::PasswordCatcher catcher;
    ASSERT_TRUE(catcher.start(pgPort));

    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, pgPort))
        << "passwords sent to the listener: " << catcher.passwords().join(", ").toStdString();
    EXPECT_TRUE(test::clusterAnswers(install.clusterFolder(), pgPort));
    EXPECT_EQ(catcher.passwords(), QStringList()) << "the first start";

    // Each program an operator runs by hand, beside the running core.
    const struct
    {
        const char *name;
        QString program;
    } programs[] = {
        {"quorvex-migrate-db", install.file(QStringLiteral("quorvex-migrate-db"))},
        {"quorvex-upgrade-db-v2", install.file(QStringLiteral("quorvex-upgrade-db-v2"))},
        {"quorvex-data-normalizer", QStringLiteral(DATA_NORMALIZER_PROGRAM)},
    };
    for (const auto &program : programs) {
        SCOPED_TRACE(program.name);
        const Installation::Outcome run = runProgram(install, program.program);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(catcher.passwords(), QStringList());
    }

    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    install.markLog();
    install.start();
    ASSERT_TRUE(readsItsUsers(install)) << "passwords sent: " << catcher.passwords().join(", ").toStdString();
    EXPECT_EQ(catcher.passwords(), QStringList()) << "a start after a clean stop";

    ASSERT_NO_FATAL_FAILURE(cutThePower(install));
    install.markLog();
    install.start();
    ASSERT_TRUE(readsItsUsers(install)) << "passwords sent: " << catcher.passwords().join(", ").toStdString();
    EXPECT_EQ(catcher.passwords(), QStringList()) << "a start after a power cut";
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

} // namespace
