// A copy of the REST port's listening socket that root took out of an
// nginx worker and handed to a process of another account does not outlive
// the stop unnoticed: whether its holder keeps it, has it listen again,
// locked a filter of its own on it first, or never took it out of the local
// socket it was sent over (in flight, which no descriptor table shows), the
// stop fails (ERROR 7379) naming the holder with its own account, or the
// copy no look can see, since the kernel's tables still hold the socket.
// The next start refuses the port while the socket exists, naming the same,
// and serves once the holder has ended. Where the core cannot ask the
// kernel's tables, the processes' descriptors decide and WARNING 7383 says
// so. A client's API key sent after the stop never reaches the holder.

#include "installation.h"

#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/process_probe.h"
#include "support/listening_socket_look.h"
#include "support/without_capability.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <iostream>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using coreprogram::Installation;
using vrk::platform::NginxWorkerAccount;

constexpr uid_t kNobody = 65534;
constexpr int kWaitMs = 20000;


// A client that sends an API key to 127.0.0.1:port: 0 when it was sent on
// a connection, else the connection's errno (ETIMEDOUT: never answered
// within msecs; the stop's filter drops every SYN).
int sendKey(quint16 port, int msecs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        error = errno;
    } else {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, msecs) != 1) {
            error = ETIMEDOUT;
        } else {
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    if (error == 0) {
        const char request[] = "GET /admin/schema HTTP/1.1\r\nHost: x\r\napikey: secret-key-sent-after-stop\r\n\r\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0)
            error = errno;
    }
    ::close(fd);
    return error;
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList withAccount(const QString &account)
{
    return {QStringLiteral("/usr/bin/env"),
            QStringLiteral("%1=%2").arg(QLatin1String(NginxWorkerAccount::environmentVariable()), account)};
}

// Whether this kernel refuses a socket filter to a process without
// CAP_NET_ADMIN (6.18 does), asked on a scratch socket of this thread's.
bool kernelAsksNetAdminForAFilter()
{
    test::WithoutCapability without(CAP_NET_ADMIN);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sock_filter keepAll[] = {BPF_STMT(BPF_RET | BPF_K, 0xffffffff)};
    sock_fprog program{1, keepAll};
    const bool refused = ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0;
    ::close(fd);
    return refused;
}

const char kUnseen[] = "a copy no look here can see (kept in flight in a local socket, or by a process outside this "
                       "one's PID namespace)";

struct Row
{
    const char *name;
    // What socket_stray's holder does with the copy.
    const char *mode;
    // The core runs without CAP_NET_ADMIN, which some kernels ask of the
    // stop's filter.
    bool withoutNetAdmin;
    // Stopped by --stop, which says why the stop failed, rather than by
    // SIGTERM.
    bool byStopCommand;
    // The core cannot ask the kernel's socket diagnostics.
    bool withoutSockDiag;
    // The next start is refused while the holder lives, and serves once it
    // has ended.
    bool nextStart;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class CoreRestSocketCopyTest : public ::testing::TestWithParam<Row>
{
};

TEST_P(CoreRestSocketCopyTest, ACopyInAnotherAccountsHandsFailsTheStopNamedAndHoldsOffTheNextStart)
{
    const Row row = GetParam();
    const std::string mode = row.mode;
    const bool relisten = mode == "relisten" || mode == "inflight-relisten";
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-copies"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    const passwd *nobody = ::getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    const gid_t nobodyGroup = nobody->pw_gid;
    const bool refusedWithoutNetAdmin = row.withoutNetAdmin && kernelAsksNetAdminForAFilter();

    Installation install;
    QStringList wrapper;
    if (row.withoutSockDiag)
        wrapper << QStringLiteral(WITHOUT_SOCK_DIAG);
    if (row.withoutNetAdmin)
        wrapper << QStringList{QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--bounding-set=-net_admin"),
                               QStringLiteral("--inh-caps=-net_admin"), QStringLiteral("--")};
    wrapper << withAccount(made.name);
    install.start(wrapper);
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    // As this run gave it its uid.
    const NginxWorkerAccount workers = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    const qint64 master = install.nginxMaster();
    ASSERT_GT(master, 0);
    QList<qint64> running;
    ASSERT_TRUE(coreprogram::waitFor(
        [&] {
            running = test::childProcesses(master);
            return !running.isEmpty() && test::realUidOf(running.first()) == workers.uid();
        },
        coreprogram::kStartMs));
    const quint16 port = install.restPort();
    const QByteArray inode = test::listeningInode(port);
    ASSERT_FALSE(inode.isEmpty());
    const qint64 worker = running.first();
    const int descriptor = test::descriptorOf(worker, inode);
    ASSERT_GE(descriptor, 0);

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString report = work.filePath(QStringLiteral("report"));
    QProcess stray;
    stray.start(QStringLiteral(SOCKET_STRAY),
                {QString::number(worker), QString::number(descriptor), QString::number(kNobody),
                 QString::number(nobodyGroup), QString::fromStdString(mode), report});
    ASSERT_TRUE(stray.waitForStarted(kWaitMs));
    struct Ender
    {
        QProcess &process;
        // Its holder ends with it (a parent-death signal).
        bool end()
        {
            process.closeWriteChannel();
            if (process.waitForFinished(kWaitMs))
                return true;
            process.kill();
            process.waitForFinished(kWaitMs);
            return false;
        }
        ~Ender() { end(); }
    } ender{stray};
    QByteArray said;
    ASSERT_TRUE(coreprogram::waitFor(
        [&] {
            stray.waitForReadyRead(100);
            said += stray.readAllStandardOutput();
            return said.contains('\n') || stray.state() == QProcess::NotRunning;
        },
        kWaitMs));
    ASSERT_TRUE(said.startsWith("holder ")) << "harness: the stray did not get the socket: " << said.toStdString()
                                            << stray.readAllStandardError().toStdString();
    const qint64 holder = said.mid(7).trimmed().toLongLong();
    ASSERT_GT(holder, 0);
    const test::SameProcess held(holder);
    ASSERT_EQ(test::realUidOf(holder), kNobody);
    if (mode == "inflight") {
        ASSERT_LT(test::descriptorOf(holder, inode), 0) << "harness: the holder took the copy out of flight";
    }

    // A holder that has the copy in a descriptor of its own is named; one
    // that keeps it in flight is not seen (one that only peeks at it now
    // and then may be caught with it, so is not judged on that).
    const QString visible = QStringLiteral("process %1 (socket_stray) of uid 65534 (nobody)").arg(holder);
    const QString named = mode == "inflight" ? QString::fromLatin1(kUnseen)
                        : mode == "inflight-relisten" ? QStringLiteral("not closed after the stop")
                                                       : visible;
    if (row.byStopCommand) {
        const Installation::Outcome stop = install.runMode({QStringLiteral("--stop")});
        EXPECT_EQ(stop.exitCode, 1) << stop.out.toStdString() << stop.err.toStdString();
        EXPECT_TRUE(stop.err.contains(named)) << stop.err.toStdString();
        EXPECT_EQ(install.waitForExit(), 1) << install.runLog().toStdString();
    } else {
        EXPECT_EQ(install.terminate(), 1) << install.runLog().toStdString();
    }
    ASSERT_TRUE(held.runs()) << "harness: the holder ended with the stop";
    const QString log = install.runLog();
    const QStringList lines = log.split(QLatin1Char('\n'));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const QString &line) {
                                return line.startsWith(QLatin1String("[ERROR")) && line.contains(named)
                                    && line.endsWith(QLatin1String("[msgid: 7379]"));
                            }))
        << log.toStdString();
    EXPECT_TRUE(coreprogram::isStopLine(install.lastLogLine(), "ERROR", named)) << log.toStdString();

    // The stop's filter: refused only where this kernel asks CAP_NET_ADMIN
    // and the core lacks it, or where the holder locked its own first.
    const bool warned = log.contains(QLatin1String("[msgid: 7377]"));
    if (mode == "lock") {
        EXPECT_TRUE(log.contains(QLatin1String("a process holding a copy of its socket has a filter of its own "
                                               "locked on it"))
                    && log.contains(QLatin1String("a process holding a copy of the socket locked a filter of its "
                                                  "own on it")))
            << log.toStdString();
    } else if (refusedWithoutNetAdmin) {
        EXPECT_TRUE(log.contains(QLatin1String("connections the system completed that nginx had not accepted "
                                               "when it let go of the port are reset"))
                    && log.contains(QLatin1String("this process lacks CAP_NET_ADMIN, which this kernel asks of a "
                                                  "socket filter")))
            << log.toStdString();
    } else {
        EXPECT_FALSE(warned) << log.toStdString();
    }
    EXPECT_EQ(log.contains(QLatin1String("[msgid: 7383]")), row.withoutSockDiag) << log.toStdString();

    // Whatever the holder tried meanwhile, the socket admits no client.
    const int sent = sendKey(port, 3000);
    EXPECT_NE(sent, 0);
    if (!relisten) {
        EXPECT_EQ(sent, ECONNREFUSED) << std::strerror(sent);
    }
    ASSERT_TRUE(held.runs()) << "harness: the holder ended before the client was judged";
    const QString seen = readAll(report);
    EXPECT_FALSE(seen.contains(QLatin1String("received"))) << seen.toStdString();
    EXPECT_FALSE(seen.contains(QLatin1String("detached"))) << seen.toStdString();
    if (relisten) {
        EXPECT_TRUE(seen.contains(QLatin1String("relistened"))) << "harness: the holder never listened again";
    }
    if (!row.nextStart)
        return;

    const QString record = install.file(QStringLiteral("run/quorvex-rest.sockets"));
    EXPECT_TRUE(QFile::exists(record));
    const Installation::Outcome refused = install.runMode({}, wrapper);
    EXPECT_EQ(refused.exitCode, 1) << refused.err.toStdString();
    const QString reason = QStringLiteral("Can not serve the REST API on port %1 (global/restport): the last run's "
                                          "socket on port %1 still exists (bound, not listening), held by %2")
                               .arg(port)
                               .arg(named);
    EXPECT_TRUE(refused.err.startsWith(QLatin1String("ERROR: ")) && refused.err.contains(reason))
        << refused.err.toStdString();
    ASSERT_TRUE(held.runs()) << "harness: the holder ended before the start was judged";

    ASSERT_TRUE(ender.end()) << "harness: the stray did not end";
    ASSERT_TRUE(coreprogram::waitFor([&] { return !held.runs(); }, kWaitMs)) << "harness: the holder still runs";
    install.start(wrapper);
    EXPECT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_FALSE(QFile::exists(record)) << "a stop that proved its sockets gone leaves no record";
}

INSTANTIATE_TEST_SUITE_P(
    WhatTheHolderDoes, CoreRestSocketCopyTest,
    ::testing::Values(Row{"Holds", "hold", false, false, false, true},
                      Row{"ListensAgain", "relisten", false, false, false, false},
                      Row{"HoldsWithoutNetAdmin", "hold", true, false, false, false},
                      Row{"HoldsStoppedByStopCommand", "hold", false, true, false, false},
                      Row{"KeepsItInFlight", "inflight", false, false, false, true},
                      Row{"ListensAgainFromFlight", "inflight-relisten", false, false, false, false},
                      Row{"LockedItsOwnFilterFirst", "lock", false, false, false, false},
                      Row{"HoldsWhereTheKernelCannotBeAsked", "hold", false, false, true, false}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
