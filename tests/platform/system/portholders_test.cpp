// The holders of a listening socket are the processes that hold it open in
// any of their threads, each named with its own account: not the account
// that made the socket, and not passed over where the thread group's leader
// has ended and its own descriptor table is empty; and a process whose
// tables cannot be read is counted as unknown, never passed over.

#include "platform/system/portholders.h"
#include "support/own_pid_namespace.h"
#include "support/without_capability.h"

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
#include <linux/capability.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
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

// A holder of another account whose descriptors this thread may not read
// (root without CAP_SYS_PTRACE, as a container's root runs: it may list
// the table but not follow its entries) may be the one that holds the
// socket: it is counted as unknown with its pid and account, never dropped.
// In a PID namespace of its own, so that the holder is the only other
// process the look meets.
TEST(PortHoldersTest, AHolderWhoseDescriptorsCannotBeReadIsCountedAsUnknown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a socket to another account's process and has CAP_SYS_PTRACE to lose";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    quint16 port = 0;
    const int socket = listenOnLoopback(&port);
    ASSERT_GE(socket, 0) << std::strerror(errno);
    const QSet<quint64> inodes = portholders::listeningInodes(port);
    ASSERT_EQ(inodes, QSet<quint64>{portholders::socketInode(socket)});

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
            || ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    ::close(socket);
    struct Ender
    {
        pid_t pid;
        ~Ender()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ender{child};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "harness: the holder did not become nobody";
    ::close(ready[0]);
    // Unreaped, the child keeps its pid: it alone is judged.
    const auto holderRuns = [child] { return ::waitpid(child, nullptr, WNOHANG) == 0; };

    // With the right to look, the holder is seen: the fixture holds.
    const portholders::Look seen = portholders::holdersOf(inodes);
    ASSERT_EQ(seen.holders.size(), 1) << "harness: " << portholders::describe(seen).toStdString();
    ASSERT_EQ(seen.holders.first().pid, child) << "harness: " << portholders::describe(seen).toStdString();

    portholders::Look look;
    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "CAP_SYS_PTRACE cannot be dropped here";
        look = portholders::holdersOf(inodes);
    }
    ASSERT_TRUE(holderRuns()) << "harness: the holder ended during the look";
    EXPECT_TRUE(look.holders.isEmpty()) << portholders::describe(look).toStdString();
    ASSERT_EQ(look.unread.size(), 1) << portholders::describe(look).toStdString();
    const portholders::Holder &unread = look.unread.first();
    EXPECT_EQ(unread.pid, child);
    EXPECT_EQ(unread.uid, qint64(kNobody));
    EXPECT_EQ(unread.account, QStringLiteral("uid 65534 (nobody)"));
    EXPECT_EQ(portholders::describe(look),
              QStringLiteral("no process this one can see, and unknown: 1 process(es) this one could not look into"));
}

} // namespace
