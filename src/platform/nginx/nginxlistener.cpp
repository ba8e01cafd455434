#include "platform/nginx/nginxlistener.h"

#include "platform/system/portholders.h"
#include "platform/system/sockettable.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// Unknown counts as held: only a set that was read can lack it.
bool holdsNetAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    return (data[CAP_NET_ADMIN / 32].effective & (__u32(1) << (CAP_NET_ADMIN % 32))) != 0;
}

// Whether the socket's filter is locked and is the one instruction only.
// Read back whole: its length alone would pass a one-instruction filter
// that keeps every packet.
bool holdsLocked(int fd, const sock_filter &only)
{
    int locked = 0;
    socklen_t length = sizeof locked;
    if (::getsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &locked, &length) != 0 || !locked)
        return false;
    // Room for two: a longer filter fails the read (EINVAL), a shorter
    // one tells its length.
    sock_filter filter[2] = {};
    socklen_t count = 2;
    return ::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, filter, &count) == 0 && count == 1
        && filter[0].code == only.code && filter[0].jt == only.jt && filter[0].jf == only.jf && filter[0].k == only.k;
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

bool NginxListener::refuseNew(QString *error, Refusal *refusal)
{
    Refusal why = Refusal::None;
    if (!refusal)
        refusal = &why;
    *refusal = Refusal::None;
    // A filter that keeps nothing: the listener drops every SYN, and the
    // last ACK of a handshake still under way, so no connection is
    // completed any more.
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{};
    program.len = 1;
    program.filter = dropAll;
    const int on = 1;
    for (int fd : m_descriptors) {
        // Locked already with ours (an earlier call): nothing to change.
        if (holdsLocked(fd, dropAll[0]))
            continue;
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
            const int failed = errno;
            *error = systemError("setsockopt(SO_ATTACH_FILTER)", failed);
            *refusal = Refusal::Failed;
            if (failed != EPERM)
                return false;
            // Two causes answer EPERM, and only one is this kernel's limit.
            int locked = 0;
            socklen_t length = sizeof locked;
            if (::getsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &locked, &length) == 0 && locked) {
                *refusal = Refusal::Foreign;
                *error = QStringLiteral("a process holding a copy of the socket locked a filter of its own on it");
            } else if (!holdsNetAdmin()) {
                *refusal = Refusal::NoCapability;
                *error += QStringLiteral(" (this process lacks CAP_NET_ADMIN, which this kernel asks of a socket "
                                         "filter)");
            } else {
                *error += QStringLiteral(" (though this process holds CAP_NET_ADMIN and no filter is locked on "
                                         "the socket)");
            }
            return false;
        }
        // A process that got hold of a copy (a worker taken over, or one
        // it handed the socket to) cannot take the filter off again.
        if (::setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0) {
            *error = systemError("setsockopt(SO_LOCK_FILTER)", errno);
            *refusal = Refusal::Failed;
            return false;
        }
        // A holder of a copy may have taken ours off, or put one of its own
        // in its place, between the two calls.
        if (!holdsLocked(fd, dropAll[0])) {
            socklen_t count = 0;
            const bool none = ::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &count) == 0 && count == 0;
            *error = none
                ? QStringLiteral("a process holding a copy of the socket took its filter off before it was locked")
                : QStringLiteral("a process holding a copy of the socket put a filter of its own on it before it was "
                                 "locked");
            *refusal = Refusal::Foreign;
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
        // so this comes only once nginx has taken them. The socket stays
        // bound while any copy of it exists, and a copy may listen() on it
        // again: what the kernel's tables show once ours are closed says
        // whether one does.
        if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
            *error = systemError("shutdown()", errno);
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

QSet<quint64> NginxListener::cookies() const
{
    QSet<quint64> found;
    for (int fd : m_descriptors) {
        if (const quint64 cookie = sockettable::cookieOf(fd))
            found.insert(cookie);
    }
    return found;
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
