/*
 * Fakes a server that accepts connections and never answers, over TCP on IPv4 or IPv6 or over a
 * local socket. start() or startLocal() binds and listens, then hands the listener to run() on a
 * thread. stop() wakes that thread through a pipe, joins it, and only then closes the descriptors
 * and unlinks a local socket. run() counts each accepted connection under m_mutex and signals
 * m_accepted, which connections() and waitForConnections() read from the caller's thread. With
 * declineTls it answers each encryption request with one "N" byte.
 */
#include "support/silent_server.h"

#include <QByteArray>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace test {

namespace {

// The first 8 bytes a client sends to ask for TLS or GSSAPI encryption:
// the length 8 and the request code, both big-endian.
bool isEncryptionRequest(const QByteArray &head)
{
    static const QByteArray tls = QByteArray::fromHex("0000000804d2162f");
    static const QByteArray gss = QByteArray::fromHex("0000000804d21630");
    return head == tls || head == gss;
}

} // namespace

SilentServer::SilentServer(bool declineTls) : m_declineTls(declineTls) {}

SilentServer::~SilentServer()
{
    stop();
}

bool SilentServer::start(const QString &address, int port)
{
    const QByteArray host = address.toLatin1();
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    // A colon marks an IPv6 literal; anything else is parsed as IPv4, and a host name that is not
    // a literal fails inet_pton.
    if (host.contains(':')) {
        family = AF_INET6;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        if (::inet_pton(AF_INET6, host.constData(), &in6->sin6_addr) != 1) {
            m_error = QStringLiteral("not an address: %1").arg(address);
            return false;
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(quint16(port));
        if (::inet_pton(AF_INET, host.constData(), &in4->sin_addr) != 1) {
            m_error = QStringLiteral("not an address: %1").arg(address);
            return false;
        }
        length = sizeof(sockaddr_in);
    }
    m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port of a server that just stopped may still have connections in
    // TIME_WAIT; another listener there still keeps this one out.
    const int on = 1;
    if (m_listener >= 0)
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::listen(m_listener, 64) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        stop();
        return false;
    }
    // With port 0 the system picks the port, and getsockname reports it into m_port.
    length = sizeof storage;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&storage), &length);
    m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    // The thread starts last, after every descriptor it polls is open.
    m_thread = std::thread([this] { run(); });
    return true;
}

bool SilentServer::startLocal(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // address{} zeroed sun_path, so a name shorter than sun_path keeps its terminating zero byte.
    if (name.size() >= int(sizeof address.sun_path)) {
        m_error = QStringLiteral("too long for a socket: %1").arg(path);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listener, 64) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        stop();
        return false;
    }
    m_socketPath = name;
    m_thread = std::thread([this] { run(); });
    return true;
}

void SilentServer::stop()
{
    if (m_thread.joinable()) {
        // The byte makes the wake end readable, and run() leaves its loop. The descriptors are
        // closed only after the join, so the thread never polls a closed one.
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
        m_thread.join();
    }
    const auto closeFd = [](int &fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    };
    closeFd(m_listener);
    closeFd(m_wake[0]);
    closeFd(m_wake[1]);
    if (!m_socketPath.isEmpty())
        ::unlink(m_socketPath.constData());
    m_socketPath.clear();
}

int SilentServer::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool SilentServer::waitForConnections(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is rechecked on each notify from run(). False means timeoutMs passed with
    // fewer than n connections, and an n of 0 or less returns true at once.
    return m_accepted.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_connections >= n; });
}

void SilentServer::run()
{
    // Each accepted connection with what it sent first, until it asked
    // for encryption or sent something else.
    std::map<int, QByteArray> clients;
    for (;;) {
        // The set is rebuilt on every pass, so a client accepted or closed in one pass is polled
        // or dropped from the next.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        for (const auto &client : clients)
            fds.push_back({client.first, POLLIN, 0});
        // A poll interrupted by a signal leaves every revents at 0, and the loop simply starts
        // again.
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients.emplace(client, QByteArray());
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_connections;
                m_accepted.notify_all();
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int client = fds[i].fd;
            char buffer[4096];
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            // End of stream or an error closes the client; erasing from the map does not disturb
            // this loop, which walks fds rather than clients.
            if (n <= 0) {
                ::close(client);
                clients.erase(client);
                continue;
            }
            QByteArray &head = clients[client];
            // Without declineTls, or once 8 bytes have been judged, whatever the client sends is
            // read and dropped.
            if (!m_declineTls || head.size() >= 8)
                continue;
            // Only the bytes still missing from 8 are kept. For example, a first read of 3 bytes
            // and then a read of 12 keep 3 and then 5, and the other 7 are dropped.
            head.append(buffer, int(qMin<ssize_t>(n, 8 - head.size())));
            if (head.size() == 8 && isEncryptionRequest(head)) {
                // A client gone meanwhile must not end the test by SIGPIPE.
                [[maybe_unused]] const ssize_t w = ::send(client, "N", 1, MSG_NOSIGNAL);
                // A second request (GSSAPI declined, then TLS) is read afresh.
                head.clear();
            }
        }
    }
    // Connections still open when stop() wakes the thread are closed here.
    for (const auto &client : clients)
        ::close(client.first);
}

} // namespace test
