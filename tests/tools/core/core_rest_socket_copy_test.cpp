// A copy of the REST port's listening socket that a taken-over worker
// handed to a process of another account does not outlive the stop as a
// listener: the stop's filter stays on it, the socket stops listening with
// the stop, and the stop fails naming the process that still holds a copy
// with that process's own account, whether or not it has the socket listen
// again. A client's API key sent after the stop never reaches it.

#include "installation.h"

#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/process_probe.h"
#include "support/listening_socket_look.h"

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

struct Row
{
    const char *name;
    // The holder has the socket listen again once it stops listening.
    bool relisten;
    // The core runs without CAP_NET_ADMIN: some kernels refuse it the
    // stop's filter then. Not with a holder that listens again: that one
    // takes connections then, as the docs say.
    bool withoutNetAdmin;
    // Stopped by --stop, which says why the stop failed, rather than by
    // SIGTERM.
    bool byStopCommand;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class CoreRestSocketCopyTest : public ::testing::TestWithParam<Row>
{
};

TEST_P(CoreRestSocketCopyTest, ACopyHandedToAnotherAccountFailsTheStopNamedAndNeverListensAfterIt)
{
    const bool relisten = GetParam().relisten;
    const bool withoutNetAdmin = GetParam().withoutNetAdmin;
    const bool byStopCommand = GetParam().byStopCommand;
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx switches its workers to another account only under root";
    test::MadeAccount made(QStringLiteral("qvx-copies"));
    ASSERT_TRUE(made.make({QStringLiteral("--system")})) << made.why().toStdString();
    const NginxWorkerAccount workers = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
    ASSERT_TRUE(workers.isValid()) << workers.error().toStdString();
    const passwd *nobody = ::getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    const gid_t nobodyGroup = nobody->pw_gid;

    Installation install;
    QStringList wrapper;
    if (withoutNetAdmin)
        wrapper = QStringList{QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--bounding-set=-net_admin"),
                              QStringLiteral("--inh-caps=-net_admin"), QStringLiteral("--")};
    install.start(wrapper + withAccount(made.name));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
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
                {QString::number(worker), QString::number(descriptor), QString::number(workers.uid()),
                 QString::number(workers.gid()), QString::number(kNobody), QString::number(nobodyGroup),
                 relisten ? QStringLiteral("relisten") : QStringLiteral("hold"), report});
    ASSERT_TRUE(stray.waitForStarted(kWaitMs));
    struct Ender
    {
        QProcess &process;
        ~Ender()
        {
            // Its holder ends with it (a parent-death signal).
            process.closeWriteChannel();
            if (!process.waitForFinished(kWaitMs)) {
                process.kill();
                process.waitForFinished(kWaitMs);
            }
        }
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

    const QString named = QStringLiteral("process %1 (socket_stray) of uid 65534 (nobody)").arg(holder);
    if (byStopCommand) {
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
    if (withoutNetAdmin) {
        // Whether this kernel refused the filter is its own: the line is
        // judged only where it was written.
        const bool warned = log.contains(QLatin1String("[msgid: 7377]"));
        if (warned) {
            EXPECT_TRUE(log.contains(QLatin1String("connections the system completed that nginx had not accepted "
                                                   "when it let go of the port are reset")))
                << log.toStdString();
        }
        std::cerr << (warned ? "the filter was refused here\n" : "the filter was taken here\n");
    }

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
}

INSTANTIATE_TEST_SUITE_P(HoldOrListenAgain, CoreRestSocketCopyTest,
                         ::testing::Values(Row{"Holds", false, false, false}, Row{"ListensAgain", true, false, false},
                                           Row{"HoldsWithoutNetAdmin", false, true, false},
                                           Row{"HoldsStoppedByStopCommand", false, false, true}),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
