// A test program that the product folder test kills. Each case lays out a
// folder the product starts servers in, prints
//
//   folder <path>
//   pid <what> <pid>        (one line per server: core, nginx, postmaster)
//   ready
//
// and holds it until its standard input ends, then ends in order.
//
//   Holder.CoreOnItsOwnCluster       quorvex-core with its nginx and the
//                                    cluster it made in data/pg_data
//   Holder.ClusterOfTheServiceLayer  a cluster the service layer started

#include "installation.h"

#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/postgrestools.h"
#include "platform/postgres/toolpasswordfile.h"
#include "support/free_port.h"
#include "support/product_folder.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace coreprogram;
using vrk::platform::PostgresServiceControl;

// The test kills the holder well before this.
constexpr int kHoldMs = 15 * 60 * 1000;

void announce(const QString &folder, const QList<QPair<const char *, qint64>> &servers)
{
    std::printf("folder %s\n", qPrintable(folder));
    for (const auto &server : servers)
        std::printf("pid %s %lld\n", server.first, static_cast<long long>(server.second));
    std::printf("ready\n");
    std::fflush(stdout);
}

void holdUntilInputEnds()
{
    QElapsedTimer held;
    held.start();
    while (!held.hasExpired(kHoldMs)) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 1000) <= 0)
            continue;
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            return;
    }
}

TEST(Holder, CoreOnItsOwnCluster)
{
    Installation install;
    const int port = test::freeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, port));
    const qint64 postmaster = install.postmasterPid();
    ASSERT_TRUE(test::processRuns(postmaster));
    ASSERT_NE(install.nginxMaster(), 0);
    announce(install.path(), {{"core", install.pid()}, {"nginx", install.nginxMaster()}, {"postmaster", postmaster}});
    holdUntilInputEnds();
}

TEST(Holder, ClusterOfTheServiceLayer)
{
    test::ProductFolder dir;
    ASSERT_TRUE(dir.isValid()) << dir.errorString().toStdString();
    // The tools' account passes through it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    const QString cluster = dir.filePath(QStringLiteral("pg_data"));
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(cluster, &error)) << error.toStdString();
    vrk::platform::ToolPasswordFile password("pw-for-tests");
    ASSERT_TRUE(password.isValid()) << password.error().toStdString();
    vrk::platform::PostgresToolProcess initdb;
    initdb.start(vrk::platform::PostgresTools::toolPath(QString(), QStringLiteral("initdb")),
                 {QStringLiteral("-D"), cluster, QStringLiteral("--username=vrk_super"),
                  QStringLiteral("--pwfile=") + password.path(), QStringLiteral("--encoding=UTF8")});
    ASSERT_TRUE(initdb.waitForFinished(120000));
    ASSERT_EQ(initdb.exitCode(), 0) << initdb.readAllStandardError().toStdString();
    const int port = test::freeLoopbackPort();
    ASSERT_GT(port, 0);
    QFile conf(cluster + QStringLiteral("/postgresql.conf"));
    ASSERT_TRUE(conf.open(QIODevice::Append));
    conf.write(QStringLiteral("\nport = %1\nlisten_addresses = '127.0.0.1'\n").arg(port).toUtf8());
    conf.close();

    PostgresServiceControl control(QStringLiteral("quorvex-postgresql"), dir.path(), QString());
    ASSERT_TRUE(control.registerService(cluster, port, &error)) << error.toStdString();
    const auto start = control.start(60);
    ASSERT_TRUE(start.succeeded()) << start.output.toStdString() << start.errorOutput.toStdString();
    QFile pidFile(cluster + QStringLiteral("/postmaster.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    announce(dir.path(), {{"postmaster", pidFile.readLine().trimmed().toLongLong()}});
    // Left running: the folder's end stops it.
    holdUntilInputEnds();
}

} // namespace
