// The holders of a listening socket are the processes that hold it open in
// any of their threads, each named with its own account: not the account
// that made the socket, and not passed over where the thread group's leader
// has ended and its own descriptor table is empty.

#include "platform/system/portholders.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace portholders = vrk::platform::portholders;

constexpr uid_t kNobody = 65534;

int listenOnLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int g_ready = -1;
int g_gate = -1;

void *holdUntilGateCloses(void *)
{
    char byte = 1;
    (void)!::write(g_ready, &byte, 1);
    while (::read(g_gate, &byte, 1) > 0) {
    }
    ::_exit(0);
}

TEST(PortHoldersTest, AThreadOfAnotherAccountWhoseLeaderEndedIsNamedWithItsOwnAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a socket it made to another account's process here";
    quint16 port = 0;
    const int socket = listenOnLoopback(&port);
    ASSERT_GE(socket, 0) << std::strerror(errno);
    const QSet<quint64> inodes = portholders::listeningInodes(port);
    ASSERT_EQ(inodes, QSet<quint64>{portholders::socketInode(socket)});

    int ready[2];
    int gate[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(gate[1]);
        g_ready = ready[1];
        g_gate = gate[0];
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
            || ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, holdUntilGateCloses, nullptr) != 0)
            ::_exit(4);
        // The leader ends alone (no unwinding through the test's frames);
        // the socket lives on in the thread.
        ::syscall(SYS_exit, 0);
    }
    ::close(ready[1]);
    ::close(gate[0]);
    ::close(socket);
    struct Ender
    {
        pid_t pid;
        int gate;
        ~Ender()
        {
            ::close(gate);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ender{child, gate[1]};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "harness: the child did not start its thread";
    ::close(ready[0]);
    // What the case is about: the leader's own table shows nothing, once
    // it has ended (the thread may say it is ready before).
    const auto leaderShowsNothing = [child] {
        return QDir(QStringLiteral("/proc/%1/fd").arg(child)).entryList(QDir::System | QDir::NoDotAndDotDot).isEmpty();
    };
    QDeadlineTimer ended(20000);
    while (!leaderShowsNothing() && !ended.hasExpired())
        QThread::msleep(5);
    ASSERT_TRUE(leaderShowsNothing()) << "harness: the leader still shows its descriptors";

    const portholders::Look look = portholders::holdersOf(inodes);
    ASSERT_EQ(look.holders.size(), 1) << portholders::describe(look).toStdString();
    const portholders::Holder &holder = look.holders.first();
    EXPECT_EQ(holder.pid, child);
    EXPECT_EQ(holder.uid, qint64(kNobody));
    EXPECT_EQ(holder.account, QStringLiteral("uid 65534 (nobody)"));
    EXPECT_TRUE(portholders::describe(look).startsWith(
        QStringLiteral("process %1 (%2) of uid 65534 (nobody)").arg(child).arg(holder.program)))
        << portholders::describe(look).toStdString();
}

} // namespace
