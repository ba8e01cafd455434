// A TCP socket bound to a port is listed by its cookie as long as any copy
// of it is held: a descriptor in another process, or one in flight in a
// local socket that nobody received it from; shut down, it shows as not
// listening, and as listening once a copy listens again. Once the last
// copy is gone it is no longer listed. The boot's id is what a cookie is
// unique within.

#include "platform/system/sockettable.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace sockettable = vrk::platform::sockettable;

constexpr int kWaitMs = 20000;

// A loopback port the kernel hands out now; 0 when it cannot.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok ? ntohs(address.sin_port) : 0;
}

// A socket bound to a free loopback port, by its number: one bound to port
// 0 lets go of the port the kernel chose once it is shut down. -1 on
// failure.
int boundSocket()
{
    // Another test may take the port between the probe and the bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(freePort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (address.sin_port != 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

bool sendDescriptor(int channel, int fd)
{
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

// Whether the socket is listed within the bound once it is expected gone.
bool goneWithin(quint64 cookie, int msecs)
{
    QDeadlineTimer bound(msecs);
    for (;;) {
        const sockettable::Look look = sockettable::find({cookie});
        if (look.asked && look.sockets.isEmpty())
            return true;
        if (bound.hasExpired())
            return false;
        QThread::msleep(5);
    }
}

enum class Holder { ChildProcess, InFlight };

struct Row
{
    const char *name;
    Holder holder;
};

class SocketTableTest : public ::testing::TestWithParam<Row>
{
};

TEST_P(SocketTableTest, ABoundSocketIsListedWhileACopyIsHeldAndGoneWithTheLast)
{
    const int fd = boundSocket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const quint64 cookie = sockettable::cookieOf(fd);
    ASSERT_NE(cookie, 0u);
    sockettable::Look look = sockettable::find({cookie});
    ASSERT_TRUE(look.asked) << look.error.toStdString();
    if (!sockettable::shows(look, {cookie})) {
        ::close(fd);
        GTEST_SKIP() << "this kernel lists no bound socket that does not listen (Linux before 6.6)";
    }
    ASSERT_EQ(look.sockets.size(), 1);
    EXPECT_FALSE(look.sockets.first().listening());
    EXPECT_EQ(look.sockets.first().uid, qint64(::geteuid()));

    ASSERT_EQ(::listen(fd, 4), 0);
    look = sockettable::find({cookie});
    ASSERT_EQ(look.sockets.size(), 1);
    EXPECT_TRUE(look.sockets.first().listening());
    const quint16 port = look.sockets.first().port;
    EXPECT_NE(port, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    look = sockettable::find({cookie});
    ASSERT_EQ(look.sockets.size(), 1) << "a socket shut down stays bound";
    EXPECT_FALSE(look.sockets.first().listening());
    EXPECT_EQ(look.sockets.first().port, port);

    // The copy, then ours closed: only the copy keeps it.
    int gate[2] = {-1, -1};
    int channel[2] = {-1, -1};
    pid_t child = -1;
    if (GetParam().holder == Holder::ChildProcess) {
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            char byte = 0;
            while (::read(gate[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(gate[0]);
    } else {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        ASSERT_TRUE(sendDescriptor(channel[0], fd)) << std::strerror(errno);
        ::close(channel[0]);
    }
    ::close(fd);
    look = sockettable::find({cookie});
    EXPECT_EQ(look.sockets.size(), 1) << "the copy keeps it listed";
    EXPECT_EQ(look.sockets.value(0).port, port);

    if (child > 0) {
        ::close(gate[1]);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    } else {
        ::close(channel[1]);
    }
    EXPECT_TRUE(goneWithin(cookie, kWaitMs)) << "still listed once its last copy is gone";
}

INSTANTIATE_TEST_SUITE_P(WhereTheCopyIs, SocketTableTest,
                         ::testing::Values(Row{"ChildProcess", Holder::ChildProcess}, Row{"InFlight", Holder::InFlight}),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST(SocketTableBootTest, TheBootsIdIsReadAndStays)
{
    const QString boot = sockettable::bootId();
    EXPECT_EQ(boot.size(), 36) << boot.toStdString();
    EXPECT_EQ(sockettable::bootId(), boot);
}

} // namespace
