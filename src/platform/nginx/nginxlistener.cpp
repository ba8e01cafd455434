#include "platform/nginx/nginxlistener.h"

#include "platform/system/portholders.h"

#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// nginx's own backlog on Linux, which it keeps for a socket it takes.
constexpr int kBacklog = 511;

QString systemError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// One listening socket, or -1 with the call that failed and its errno.
int listenOn(const sockaddr *address, socklen_t length, bool ipv6Only, const char **failed, int *error)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *failed = "socket()";
        *error = errno;
        return -1;
    }
    const int on = 1;
    *failed = nullptr;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        *failed = "setsockopt(SO_REUSEADDR)";
    else if (ipv6Only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        *failed = "setsockopt(IPV6_V6ONLY)";
    else if (::bind(fd, address, length) != 0)
        *failed = "bind()";
    else if (::listen(fd, kBacklog) != 0)
        *failed = "listen()";
    if (*failed) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

NginxListener::~NginxListener()
{
    close();
}

bool NginxListener::open(const QHostAddress &address, quint16 port, QString *error)
{
    close();
    QVector<QHostAddress> addresses;
    if (address == QHostAddress(QHostAddress::Any))
        addresses = {QHostAddress(QHostAddress::AnyIPv4), QHostAddress(QHostAddress::AnyIPv6)};
    else
        addresses = {address};
    for (const QHostAddress &one : addresses) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        bool ipv6 = false;
        bool ok = false;
        if (one.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(one.toIPv4Address(&ok));
            length = sizeof(sockaddr_in);
        } else if (one.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = one.toIPv6Address();
            std::memcpy(in6->sin6_addr.s6_addr, bytes.c, sizeof bytes.c);
            length = sizeof(sockaddr_in6);
            ipv6 = ok = true;
        }
        if (!ok) {
            *error = QStringLiteral("%1 is no IP address").arg(one.toString());
            close();
            return false;
        }
        const char *failed = nullptr;
        int why = 0;
        const int fd = listenOn(reinterpret_cast<const sockaddr *>(&storage), length, ipv6, &failed, &why);
        if (fd < 0) {
            // As nginx says it: "bind() to 127.0.0.1:80 failed: ...".
            const QString shown = ipv6 ? QStringLiteral("[%1]").arg(one.toString()) : one.toString();
            *error = QStringLiteral("%1 to %2:%3 failed: %4")
                         .arg(QLatin1String(failed), shown)
                         .arg(port)
                         .arg(QString::fromLocal8Bit(std::strerror(why)));
            close();
            return false;
        }
        m_descriptors.append(fd);
    }
    return true;
}

QByteArray NginxListener::inheritValue() const
{
    QByteArray value;
    for (int fd : m_descriptors)
        value += QByteArray::number(fd) + ';';
    return value;
}

bool NginxListener::refuseNew(QString *error)
{
    // A filter that keeps nothing: the listener drops every SYN, and the
    // last ACK of a handshake still under way, so no connection is
    // completed any more.
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{};
    program.len = 1;
    program.filter = dropAll;
    const int on = 1;
    for (int fd : m_descriptors) {
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
            *error = systemError("setsockopt(SO_ATTACH_FILTER)", errno);
            return false;
        }
        // A process that got hold of a copy (a worker taken over, or one
        // it handed the socket to) cannot take the filter off again.
        if (::setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0) {
            *error = systemError("setsockopt(SO_LOCK_FILTER)", errno);
            return false;
        }
        // It may have been taken off between the two calls: asked with no
        // room, the kernel tells the length of the filter on, 0 for none.
        socklen_t length = 0;
        if (::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &length) != 0 || length != program.len) {
            *error = QStringLiteral("a process holding a copy of the socket took its filter off before it was locked");
            return false;
        }
    }
    return true;
}

bool NginxListener::endListening(QString *error)
{
    for (int fd : m_descriptors) {
        // On the socket, not on this descriptor: every copy of it, in any
        // process, stops listening at once. Queued connections are reset,
        // so this comes only once nginx has taken them.
        if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
            *error = systemError("shutdown()", errno);
            return false;
        }
    }
    for (int fd : m_descriptors) {
        // The socket stays bound: a copy may listen() on it again.
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
            *error = systemError("getsockopt(SO_ACCEPTCONN)", errno);
            return false;
        }
        if (listening) {
            *error = QStringLiteral("another process holds a copy of the REST port's socket and has it listen again "
                                    "after its shutdown");
            return false;
        }
    }
    return true;
}

int NginxListener::waiting() const
{
    int total = 0;
    for (int fd : m_descriptors) {
        // Of a listening socket the kernel tells its accept queue's length
        // as tcpi_unacked.
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
            || length < socklen_t(offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked))
            return -1;
        total += int(info.tcpi_unacked);
    }
    return total;
}

QSet<quint64> NginxListener::inodes() const
{
    QSet<quint64> found;
    for (int fd : m_descriptors) {
        if (const quint64 inode = portholders::socketInode(fd))
            found.insert(inode);
    }
    return found;
}

void NginxListener::close()
{
    for (int fd : m_descriptors) {
        // Closing our descriptor alone would leave any copy listening.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    m_descriptors.clear();
}

} // namespace vrk::platform
