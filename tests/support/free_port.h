#pragma once
// A loopback port for a server that another process (PostgreSQL, nginx)
// will bind later. Ports are drawn below the kernel's ephemeral range, so
// the outgoing connections of tests running in parallel never take one
// between the probe and the server's bind; servers still retry on a clash.
//
//   int port = test::freeLoopbackPort();   // 0 when none was found
//   int udp = test::freeLoopbackUdpPort();

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUdpSocket>

namespace test {

namespace detail {
inline int ephemeralStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const int first = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt();
        if (first > 12000)
            return first;
    }
    return 32768;
}
} // namespace detail

inline int freeLoopbackPort()
{
    const int high = detail::ephemeralStart();
    const int low = 10000;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = low + int(QRandomGenerator::global()->bounded(high - low));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port)))
            return port;
    }
    return 0;
}

// The same for a server that receives datagrams.
inline int freeLoopbackUdpPort()
{
    const int high = detail::ephemeralStart();
    const int low = 10000;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = low + int(QRandomGenerator::global()->bounded(high - low));
        QUdpSocket probe;
        if (probe.bind(QHostAddress::LocalHost, quint16(port)))
            return port;
    }
    return 0;
}

} // namespace test
