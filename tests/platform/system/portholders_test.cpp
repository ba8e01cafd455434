// The holders of a listening socket are the processes that hold it open in
// any of their threads, each named with its own account: not the account
// that made the socket, and not passed over where the thread group's leader
// has ended and its own descriptor table is empty; and a process whose
// tables cannot be read is counted as unknown, never passed over. Each
// distinct table is read once, and a thread with a table of its own among
// threads that share one is still read.

#include "platform/system/portholders.h"
#include "support/own_pid_namespace.h"
#include "support/without_capability.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <sched.h>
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

// A process of several threads that share its table, and one thread made
// between them that took a table of its own (unshare(CLONE_FILES)) and is
// then the only holder of the socket: the leader closed its copy. The
// child becomes nobody when this runs as root. Killed with the object.
class ThreadedHolder
{
public:
    static constexpr int kSharing = 8;

    ~ThreadedHolder()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Once the thread has its own table and the leader's copy is closed;
    // socket is closed here, in this process.
    ::testing::AssertionResult start(int socket)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
        pid = ::fork();
        if (pid < 0)
            return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
        if (pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::geteuid() == 0
                && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
                    || ::setresuid(kNobody, kNobody, kNobody) != 0))
                ::_exit(3);
            ::_exit(runChild(socket, ready[1]));
        }
        ::close(ready[1]);
        ::close(socket);
        qint64 said = 0;
        const bool told = ::read(ready[0], &said, sizeof said) == ssize_t(sizeof said);
        ::close(ready[0]);
        if (!told || said <= 0)
            return ::testing::AssertionFailure() << "the child did not make its threads (" << said << ")";
        ownTable = said;
        return ::testing::AssertionSuccess();
    }

    // Unreaped, the child keeps its pid: it alone is judged.
    bool runs() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    pid_t pid = -1;
    qint64 ownTable = 0;

private:
    static void *waitForever(void *)
    {
        for (;;)
            ::pause();
        return nullptr;
    }

    static int g_unshared[2];

    static void *takeOwnTable(void *)
    {
        qint64 tid = ::unshare(CLONE_FILES) == 0 ? qint64(::syscall(SYS_gettid)) : -1;
        (void)!::write(g_unshared[1], &tid, sizeof tid);
        return waitForever(nullptr);
    }

    static int runChild(int socket, int ready)
    {
        if (::pipe2(g_unshared, O_CLOEXEC) != 0)
            return 4;
        pthread_t thread;
        for (int i = 0; i < kSharing / 2; ++i)
            if (::pthread_create(&thread, nullptr, waitForever, nullptr) != 0)
                return 5;
        if (::pthread_create(&thread, nullptr, takeOwnTable, nullptr) != 0)
            return 5;
        qint64 tid = 0;
        if (::read(g_unshared[0], &tid, sizeof tid) != ssize_t(sizeof tid))
            return 6;
        ::close(socket);
        for (int i = 0; i < kSharing / 2; ++i)
            if (::pthread_create(&thread, nullptr, waitForever, nullptr) != 0)
                return 5;
        (void)!::write(ready, &tid, sizeof tid);
        waitForever(nullptr);
        return 0;
    }
};

int ThreadedHolder::g_unshared[2] = {-1, -1};

// Whether the descriptor table at folder lists inode.
bool tableLists(const QString &folder, quint64 inode)
{
    const QString name = QStringLiteral("socket:[%1]").arg(inode);
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (entry.symLinkTarget().endsWith(name) || QFile::symLinkTarget(entry.filePath()) == name)
            return true;
    return false;
}

// Whether kcmp(2) tells this process's threads' tables apart here.
bool kcmpAnswers()
{
    return ::syscall(SYS_kcmp, ::getpid(), ::getpid(), KCMP_FILES, 0, 0) == 0;
}

// The threads pthread_create makes share one table, read once for all of
// them; the thread that took a table of its own is read too, and named as
// the holder though the leader's table no longer shows the socket. In a
// PID namespace of its own, so that the holder's are the only tables the
// look meets.
TEST(PortHoldersTest, AThreadWithATableOfItsOwnIsNamedAndASharedTableIsReadOnce)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    if (!kcmpAnswers())
        GTEST_SKIP() << "kcmp(2) does not answer here: every thread's table is read, as the other tests look";
    quint16 port = 0;
    const int socket = listenOnLoopback(&port);
    ASSERT_GE(socket, 0) << std::strerror(errno);
    const quint64 inode = portholders::socketInode(socket);
    ThreadedHolder holder;
    ASSERT_TRUE(holder.start(socket)) << "harness";
    ASSERT_FALSE(tableLists(QStringLiteral("/proc/%1/fd").arg(holder.pid), inode))
        << "harness: the leader still holds the socket";
    ASSERT_TRUE(tableLists(QStringLiteral("/proc/%1/task/%2/fd").arg(holder.pid).arg(holder.ownTable), inode))
        << "harness: the thread's own table does not hold the socket";
    ASSERT_EQ(QDir(QStringLiteral("/proc/%1/task").arg(holder.pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
              ThreadedHolder::kSharing + 2)
        << "harness: the threads are not all there";

    const portholders::Look look = portholders::holdersOf({inode});
    ASSERT_TRUE(holder.runs()) << "harness: the holder ended during the look";
    ASSERT_EQ(look.holders.size(), 1) << portholders::describe(look).toStdString();
    EXPECT_EQ(look.holders.first().pid, holder.pid);
    EXPECT_TRUE(look.unread.isEmpty()) << portholders::describe(look).toStdString();
    // The leader's table, shared by the threads made before the one with
    // its own, then that one's, which holds the socket.
    EXPECT_EQ(look.tablesRead, 2);
}

// The same holder looked at by root without CAP_SYS_PTRACE: kcmp may not
// compare another account's tables, nor may their entries be followed, so
// the process is counted as unknown, never passed over.
TEST(PortHoldersTest, AThreadedHolderWhoseTablesCannotBeReadIsCountedAsUnknown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a socket to another account's process and has CAP_SYS_PTRACE to lose";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    quint16 port = 0;
    const int socket = listenOnLoopback(&port);
    ASSERT_GE(socket, 0) << std::strerror(errno);
    const quint64 inode = portholders::socketInode(socket);
    ThreadedHolder holder;
    ASSERT_TRUE(holder.start(socket)) << "harness";
    const portholders::Look seen = portholders::holdersOf({inode});
    ASSERT_EQ(seen.holders.size(), 1) << "harness: " << portholders::describe(seen).toStdString();

    portholders::Look look;
    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "CAP_SYS_PTRACE cannot be dropped here";
        look = portholders::holdersOf({inode});
    }
    ASSERT_TRUE(holder.runs()) << "harness: the holder ended during the look";
    EXPECT_TRUE(look.holders.isEmpty()) << portholders::describe(look).toStdString();
    ASSERT_EQ(look.unread.size(), 1) << portholders::describe(look).toStdString();
    EXPECT_EQ(look.unread.first().pid, holder.pid);
    EXPECT_EQ(look.unread.first().uid, qint64(kNobody));
}

} // namespace
