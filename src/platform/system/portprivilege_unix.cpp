#include "platform/system/portprivilege.h"

#include "platform/system/processlook.h"

#include <QByteArray>

#include <cerrno>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vrk::platform::portprivilege {

namespace {

// Unknown counts as held: only a set that was read can lack it.
bool holdsBindService()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    return (data[CAP_NET_BIND_SERVICE / 32].effective & (__u32(1) << (CAP_NET_BIND_SERVICE % 32))) != 0;
}

// Whether the kernel refuses this process a bind of 127.0.0.1:port by
// EACCES, which comes before any look at who holds the port.
bool bindRefused(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno == EACCES;
    ::close(fd);
    return refused;
}

} // namespace

int firstUnprivilegedPort()
{
    QByteArray text;
    int reason = 0;
    if (!processlook::readProcFile(QByteArrayLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"), text,
                                   &reason))
        return -1;
    bool ok = false;
    const int first = text.trimmed().toInt(&ok);
    return ok && first >= 0 ? first : -1;
}

QString refusal(quint16 port)
{
    if (port == 0 || holdsBindService() || !bindRefused(port))
        return QString();
    const int first = firstUnprivilegedPort();
    if (first >= 0 && port >= first)
        return QString();
    const QString below = first >= 0
        ? QStringLiteral("port %1 is below %2, the first unprivileged port of this machine "
                         "(net.ipv4.ip_unprivileged_port_start)")
              .arg(port)
              .arg(first)
        : QStringLiteral("port %1 is below the first unprivileged port of this machine "
                         "(net.ipv4.ip_unprivileged_port_start, which this process cannot read)")
              .arg(port);
    return below + QStringLiteral(", and this process lacks CAP_NET_BIND_SERVICE; start it with that capability, or "
                                  "choose another port");
}

} // namespace vrk::platform::portprivilege
