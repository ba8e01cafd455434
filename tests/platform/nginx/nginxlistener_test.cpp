// The REST port's sockets as the program holds them for nginx: once told to
// refuse new connections, a connection the kernel had already completed is
// still there for nginx to accept and serve, while a client that connects
// afterwards is never connected and is refused once the sockets are closed,
// instead of being queued and then reset. A port another socket holds on
// one of the addresses is refused with the reason, holding nothing.

#include "platform/nginx/nginxlistener.h"
#include "platform/system/portholders.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QThread>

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
