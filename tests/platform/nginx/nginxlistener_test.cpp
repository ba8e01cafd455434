// The REST port's sockets as the program holds them for nginx: once told to
// refuse new connections, a connection the kernel had already completed is
// still there for nginx to accept and serve, while a client that connects
// afterwards is never connected and is refused once the sockets are closed,
// instead of being queued and then reset. The refusal says true only with
// its own drop-all filter locked on every socket, and where it cannot be
// made says whether a copy's holder or this process's capabilities stood in
// its way. A port another socket holds on one of the addresses is refused
// with the reason, holding nothing.

#include "platform/nginx/nginxlistener.h"
#include "platform/system/portholders.h"
#include "support/free_port.h"
#include "support/without_capability.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vrk::platform::NginxListener;

constexpr int kWaitMs = 20000;

class Socket
{
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Starts a connection without waiting for it; false when it failed at once.
bool startConnecting(const Socket &client, quint16 port)
{
    const sockaddr_in address = loopback(port);
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    return ::connect(client.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        || errno == EINPROGRESS;
}

// How the connection ended up, once the kernel decided: 0 when connected,
// else its errno; -1 while still undecided after msecs.
int outcome(const Socket &client, int msecs)
{
    pollfd entry{client.fd(), POLLOUT, 0};
    if (::poll(&entry, 1, msecs) != 1)
        return -1;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// A listener on a free loopback port; the port in *port.
bool openOnFreePort(NginxListener &listener, quint16 *port, QString *error)
{
    // Another test may take the port between the probe and the bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = quint16(test::freeLoopbackPort());
        if (*port != 0 && listener.open(QHostAddress::LocalHost, *port, error))
            return true;
    }
    return false;
}

TEST(NginxListenerTest, AfterTheRefusalQueuedConnectionsAreServedAndLaterOnesRefused)
{
    NginxListener listener;
    quint16 port = 0;
    QString error;
    ASSERT_TRUE(openOnFreePort(listener, &port, &error)) << error.toStdString();
    ASSERT_EQ(listener.descriptors().size(), 1);

    Socket queued;
    ASSERT_TRUE(startConnecting(queued, port));
    ASSERT_EQ(outcome(queued, kWaitMs), 0);
    // The server's side of a handshake the client has seen completed.
    QDeadlineTimer queuedInTime(kWaitMs);
    while (listener.waiting() != 1 && !queuedInTime.hasExpired())
        QThread::msleep(5);
    ASSERT_EQ(listener.waiting(), 1);

    ASSERT_TRUE(listener.refuseNew(&error)) << error.toStdString();
    Socket later;
    ASSERT_TRUE(startConnecting(later, port));

    // nginx's part: it still takes the one queued, which carries a request.
    ASSERT_EQ(::send(queued.fd(), "GET", 3, MSG_NOSIGNAL), 3);
    Socket taken(::accept4(listener.descriptors().constFirst(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(taken.fd(), 0) << std::strerror(errno);
    pollfd readable{taken.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, kWaitMs), 1);
    char request[3];
    EXPECT_EQ(::recv(taken.fd(), request, sizeof request, 0), 3);
    EXPECT_EQ(listener.waiting(), 0);

    listener.close();
    // Its SYN was dropped; the next one meets no socket.
    EXPECT_EQ(outcome(later, kWaitMs), ECONNREFUSED);
}

// A process that holds a copy of the socket (a taken-over worker, or one
// it handed the socket to) cannot take the stop's filter off, and stops
// listening with the end, by the close too; should it have the socket
// listen again, the kernel's tables show the socket listening.
TEST(NginxListenerTest, EveryCopyKeepsTheFilterAndStopsListeningAtTheEnd)
{
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close" : "endListening");
        NginxListener listener;
        quint16 port = 0;
        QString error;
        ASSERT_TRUE(openOnFreePort(listener, &port, &error)) << error.toStdString();
        const QSet<quint64> inodes = listener.inodes();
        ASSERT_EQ(inodes.size(), 1);
        Socket copy(::fcntl(listener.descriptors().constFirst(), F_DUPFD_CLOEXEC, 0));
        ASSERT_GE(copy.fd(), 0);

        if (!listener.refuseNew(&error) && error.contains(QLatin1String("Operation not permitted")))
            GTEST_SKIP() << "no socket filter without CAP_NET_ADMIN here: " << error.toStdString();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const int unused = 0;
        EXPECT_NE(::setsockopt(copy.fd(), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused), 0);
        EXPECT_EQ(errno, EPERM);

        if (byClose) {
            listener.close();
        } else {
            EXPECT_TRUE(listener.endListening(&error)) << error.toStdString();
        }
        int listening = -1;
        socklen_t length = sizeof listening;
        ASSERT_EQ(::getsockopt(copy.fd(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
        EXPECT_EQ(listening, 0);
        Socket client;
        ASSERT_TRUE(startConnecting(client, port));
        EXPECT_EQ(outcome(client, kWaitMs), ECONNREFUSED);
        EXPECT_FALSE(vrk::platform::portholders::listeningInodes(port).intersects(inodes));

        // Bound still: the copy can listen again, and the kernel says so.
        ASSERT_EQ(::listen(copy.fd(), 4), 0) << std::strerror(errno);
        EXPECT_TRUE(vrk::platform::portholders::listeningInodes(port).intersects(inodes));
        if (!byClose) {
            EXPECT_TRUE(listener.endListening(&error)) << "a second end stops it again: " << error.toStdString();
            EXPECT_FALSE(vrk::platform::portholders::listeningInodes(port).intersects(inodes));
        }
    }
}

const sock_filter kDropAll = BPF_STMT(BPF_RET | BPF_K, 0);
sock_filter g_keepAll[] = {BPF_STMT(BPF_RET | BPF_K, 0xffffffff)};
const sock_fprog kKeepAll{1, g_keepAll};

// Whether this thread may put a filter on a socket of its own: some
// kernels (6.18, for one) ask CAP_NET_ADMIN for any, and EPERM says so.
bool filterAllowed()
{
    Socket scratch;
    return ::setsockopt(scratch.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &kKeepAll, sizeof kKeepAll) == 0;
}

// The socket's filter is locked and is the one drop-all instruction.
::testing::AssertionResult dropAllLocked(int fd)
{
    int locked = 0;
    socklen_t length = sizeof locked;
    if (::getsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &locked, &length) != 0 || !locked)
        return ::testing::AssertionFailure() << "no filter is locked";
    sock_filter filter[4] = {};
    socklen_t count = 4;
    if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, filter, &count) != 0)
        return ::testing::AssertionFailure() << "SO_GET_FILTER: " << std::strerror(errno);
    if (count != 1 || filter[0].code != kDropAll.code || filter[0].k != kDropAll.k || filter[0].jt != 0
        || filter[0].jf != 0)
        return ::testing::AssertionFailure() << count << " instruction(s) locked, the first returning " << filter[0].k;
    return ::testing::AssertionSuccess();
}

enum class Before { Nothing, EmptyLocked, KeepAllLocked, WithoutNetAdmin };

struct RefusalRow
{
    const char *name;
    Before before;
};

class NginxListenerRefusalTest : public ::testing::TestWithParam<RefusalRow>
{
};

// What refuseNew answers by what came before it on the socket: nothing; a
// holder of a copy that locked the still-empty filter, or one of its own
// that keeps everything (no filter can be put on either, and that is the
// holder's doing, not the kernel's); or a process without CAP_NET_ADMIN,
// which a kernel that asks it of any filter refuses, and one that does
// not lets through.
TEST_P(NginxListenerRefusalTest, SaysTrueOnlyWithItsOwnFilterLockedAndNamesWhatStoodInItsWay)
{
    const Before before = GetParam().before;
    if (!filterAllowed())
        GTEST_SKIP() << "no socket filter without CAP_NET_ADMIN here, which this process lacks";
    NginxListener listener;
    quint16 port = 0;
    QString error;
    ASSERT_TRUE(openOnFreePort(listener, &port, &error)) << error.toStdString();
    const int fd = listener.descriptors().constFirst();
    Socket copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    ASSERT_GE(copy.fd(), 0);
    const int on = 1;
    if (before == Before::KeepAllLocked)
        ASSERT_EQ(::setsockopt(copy.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &kKeepAll, sizeof kKeepAll), 0);
    if (before == Before::EmptyLocked || before == Before::KeepAllLocked)
        ASSERT_EQ(::setsockopt(copy.fd(), SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on), 0);

    NginxListener::Refusal refusal = NginxListener::Refusal::Failed;
    bool refused = false;
    bool kernelAsksNetAdmin = false;
    if (before == Before::WithoutNetAdmin) {
        test::WithoutCapability without(CAP_NET_ADMIN);
        ASSERT_TRUE(without.dropped()) << "harness: CAP_NET_ADMIN could not be dropped";
        kernelAsksNetAdmin = !filterAllowed();
        refused = !listener.refuseNew(&error, &refusal);
    } else {
        refused = !listener.refuseNew(&error, &refusal);
    }

    switch (before) {
    case Before::Nothing:
        EXPECT_FALSE(refused) << error.toStdString();
        EXPECT_EQ(refusal, NginxListener::Refusal::None);
        EXPECT_TRUE(dropAllLocked(fd));
        break;
    case Before::EmptyLocked:
    case Before::KeepAllLocked:
        EXPECT_TRUE(refused);
        EXPECT_EQ(refusal, NginxListener::Refusal::Foreign);
        EXPECT_EQ(error, QStringLiteral("a process holding a copy of the socket locked a filter of its own on it"));
        break;
    case Before::WithoutNetAdmin:
        if (kernelAsksNetAdmin) {
            EXPECT_TRUE(refused);
            EXPECT_EQ(refusal, NginxListener::Refusal::NoCapability);
            EXPECT_EQ(error, QStringLiteral("setsockopt(SO_ATTACH_FILTER): Operation not permitted (this process "
                                            "lacks CAP_NET_ADMIN, which this kernel asks of a socket filter)"));
        } else {
            EXPECT_FALSE(refused) << error.toStdString();
            EXPECT_TRUE(dropAllLocked(fd));
        }
        std::cerr << (kernelAsksNetAdmin ? "this kernel asks CAP_NET_ADMIN of a filter\n"
                                         : "this kernel asks nothing of a filter\n");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhatCameFirst, NginxListenerRefusalTest,
    ::testing::Values(RefusalRow{"Nothing", Before::Nothing}, RefusalRow{"EmptyFilterLocked", Before::EmptyLocked},
                      RefusalRow{"KeepAllFilterLocked", Before::KeepAllLocked},
                      RefusalRow{"WithoutNetAdmin", Before::WithoutNetAdmin}),
    [](const ::testing::TestParamInfo<RefusalRow> &info) { return std::string(info.param.name); });

// A holder of a copy that takes the filter off and puts one of its own on
// that keeps every packet, over and over, while refuseNew runs on fresh
// sockets: between refuseNew's filter and its lock it may get its own
// locked, one instruction long like refuseNew's. Every true answer has the
// drop-all filter locked; how often the holder got in between is the
// scheduler's and is only told.
TEST(NginxListenerTest, RefuseNewSaysTrueOnlyWithTheDropAllFilterLockedWhileACopysHolderSwapsIt)
{
    if (!filterAllowed())
        GTEST_SKIP() << "no socket filter without CAP_NET_ADMIN here, which this process lacks";
    constexpr int kRounds = 10000;
    // On one core the holder gets in between only when the scheduler
    // cuts refuseNew short; on two of its own it races it every round.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    const auto pinTo = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    };
    struct Unpin
    {
        cpu_set_t &allowed;
        ~Unpin() { ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed); }
    } unpin{allowed};
    if (cpus.size() == 2)
        pinTo(cpus[0]);
    // The copy the holder works on: it takes it out of the slot for each
    // swap and puts it back, and takes it no more once paused, so that the
    // test closes it only while it is in the slot, never while in use.
    std::atomic<int> slot{-1};
    std::atomic<bool> paused{true};
    std::atomic<bool> over{false};
    std::thread holder([&] {
        if (cpus.size() == 2)
            pinTo(cpus[1]);
        const int unused = 0;
        while (!over.load()) {
            const int fd = paused.load() ? -1 : slot.exchange(-1);
            if (fd < 0) {
                std::this_thread::yield();
                continue;
            }
            ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
            ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &kKeepAll, sizeof kKeepAll);
            slot.store(fd);
        }
    });
    struct Join
    {
        std::atomic<bool> &over;
        std::thread &thread;
        ~Join()
        {
            over = true;
            thread.join();
        }
    } join{over, holder};
    const auto takeBack = [&slot, &paused](int fd) {
        paused = true;
        QDeadlineTimer bound(kWaitMs);
        int expected = fd;
        while (!slot.compare_exchange_strong(expected, -1)) {
            if (bound.hasExpired())
                return false;
            expected = fd;
            std::this_thread::yield();
        }
        return true;
    };
    int trueAnswers = 0;
    int foreign = 0;
    for (int round = 0; round < kRounds; ++round) {
        NginxListener listener;
        QString error;
        ASSERT_TRUE(listener.open(QHostAddress::LocalHost, 0, &error)) << error.toStdString();
        const int fd = listener.descriptors().constFirst();
        Socket copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        ASSERT_GE(copy.fd(), 0);
        slot.store(copy.fd());
        paused = false;
        NginxListener::Refusal refusal = NginxListener::Refusal::None;
        const bool refuses = listener.refuseNew(&error, &refusal);
        ASSERT_TRUE(takeBack(copy.fd())) << "harness: the holder thread kept the copy";
        if (refuses) {
            ++trueAnswers;
            ASSERT_TRUE(dropAllLocked(fd)) << "round " << round;
        } else {
            ++foreign;
            ASSERT_EQ(refusal, NginxListener::Refusal::Foreign) << error.toStdString();
        }
    }
    std::cerr << trueAnswers << " true, " << foreign << " with the holder's filter or none locked, of " << kRounds
              << " rounds\n";
}

// Any is two sockets, as nginx's two "listen" lines: where the second
// cannot be bound, the first is let go too.
TEST(NginxListenerTest, APortTakenOnOneAddressIsRefusedWithItsReasonAndNothingIsHeld)
{
    NginxListener ipv6;
    quint16 port = 0;
    QString error;
    for (int attempt = 0; attempt < 5 && !ipv6.isOpen(); ++attempt) {
        port = quint16(test::freeLoopbackPort());
        if (port != 0 && !ipv6.open(QHostAddress::AnyIPv6, port, &error) && error.startsWith("socket()"))
            GTEST_SKIP() << "no IPv6 here: " << error.toStdString();
    }
    ASSERT_TRUE(ipv6.isOpen()) << error.toStdString();

    NginxListener both;
    EXPECT_FALSE(both.open(QHostAddress::Any, port, &error));
    EXPECT_EQ(error, QStringLiteral("bind() to [::]:%1 failed: Address already in use").arg(port));
    EXPECT_FALSE(both.isOpen());
    EXPECT_EQ(both.inheritValue(), QByteArray());
    // The IPv4 socket it had bound first is closed: its port is free.
    NginxListener ipv4;
    EXPECT_TRUE(ipv4.open(QHostAddress::AnyIPv4, port, &error)) << error.toStdString();
}

} // namespace
