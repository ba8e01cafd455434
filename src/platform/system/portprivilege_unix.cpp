#include "platform/system/portprivilege.h"

#include "platform/system/processlook.h"

#include <QByteArray>

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

enum class Owner { Ours, NotOurs, Unknown };

// Whether this process's user namespace owns its network namespace, where a
// capability counts for ports. The kernel answers EPERM for an owner
// outside this namespace: a rootless container on the host's network.
Owner networkOwner()
{
    const int network = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (network < 0)
        return Owner::Unknown;
    const int owner = ::ioctl(network, NS_GET_USERNS);
    const int reason = errno;
    ::close(network);
    if (owner < 0)
        return reason == EPERM ? Owner::NotOurs : Owner::Unknown;
    struct stat ownerStatus{};
    struct stat ours{};
    const bool seen = ::fstat(owner, &ownerStatus) == 0 && ::stat("/proc/self/ns/user", &ours) == 0;
    ::close(owner);
    if (!seen)
        return Owner::Unknown;
    return ownerStatus.st_dev == ours.st_dev && ownerStatus.st_ino == ours.st_ino ? Owner::Ours : Owner::NotOurs;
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
    // EACCES is the kernel's word whatever the capability set shows: a
    // capability held in a user namespace that does not own the network
    // namespace, or one a security module denies, does not count.
    if (port == 0 || !bindRefused(port))
        return QString();
    const int first = firstUnprivilegedPort();
    if (first >= 0 && port >= first)
        return QStringLiteral("the system refuses this process a bind of port %1 (Permission denied), though it is not "
                              "below %2, the first unprivileged port of this machine: a security module or a bind "
                              "filter of the process's control group forbids it; allow it there, or choose another "
                              "port")
            .arg(port)
            .arg(first);
    const QString below = first >= 0
        ? QStringLiteral("port %1 is below %2, the first unprivileged port of this machine "
                         "(net.ipv4.ip_unprivileged_port_start)")
              .arg(port)
              .arg(first)
        : QStringLiteral("port %1 is below the first unprivileged port of this machine "
                         "(net.ipv4.ip_unprivileged_port_start, which this process cannot read)")
              .arg(port);
    if (!holdsBindService())
        return below + QStringLiteral(", and this process lacks CAP_NET_BIND_SERVICE; start it with that capability, "
                                      "or choose another port");
    const QString from = first >= 0 ? QStringLiteral("from %1 up").arg(first) : QStringLiteral("from 1024 up");
    if (networkOwner() == Owner::NotOurs)
        return below + QStringLiteral(", and this process holds CAP_NET_BIND_SERVICE only in a user namespace that does "
                                      "not own its network namespace (a rootless container on the host's network, "
                                      "say), where the kernel does not count it: the bind is refused (Permission "
                                      "denied); give it a network namespace its user namespace owns or lower "
                                      "net.ipv4.ip_unprivileged_port_start for the host, or choose a port %1")
                           .arg(from);
    return below + QStringLiteral(", and though this process holds CAP_NET_BIND_SERVICE the bind is refused (Permission "
                                  "denied): a security module denies it the capability; allow it there, or choose a "
                                  "port %1")
                       .arg(from);
}

} // namespace vrk::platform::portprivilege
