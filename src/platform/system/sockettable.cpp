/*
 * Finds TCP sockets by their socket cookie through the kernel's NETLINK_SOCK_DIAG dump, IPv4 then
 * IPv6, and keeps each match's inode, owner uid, local port and state. find runs one bounded look;
 * findEach and waitUntilGone repeat it, either merging what each look saw or waiting until the
 * sockets vanish. A look that fails anywhere comes back with asked false, its error set and no
 * sockets, so callers never act on a partial table. cookieOf gives the cookie of a socket this
 * process holds.
 */
#include "platform/system/sockettable.h"

#include "platform/system/processlook.h"

#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace vrk::platform::sockettable {

namespace {

// The value the kernel reports in idiag_state for a listening TCP socket.
constexpr int kTcpListen = 10;
// The whole look, both families.
constexpr int kLookMs = 5000;
// Between two looks of a wait.
constexpr int kPollMs = 5;
// One dump's messages; the kernel sends what fits in each read.
constexpr size_t kReadSize = 64 * 1024;

QString systemError(const char *what, int error)
{
    // Formats "what: text of error", with strerror's text decoded in the locale's encoding.
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

struct Request
{
    nlmsghdr header;
    inet_diag_req_v2 diag;
};

// One family's dump into look; false with look->error set when it could
// not be read to its end.
bool dump(int fd, int family, const QSet<quint64> &cookies, const QDeadlineTimer &deadline, Look *look)
{
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = quint32(family);
    request.diag.sdiag_family = quint8(family);
    request.diag.sdiag_protocol = IPPROTO_TCP;
    // Every state, and with bit 13 (TCP_BOUND_INACTIVE) the sockets that
    // are bound and neither listen nor connect, where the kernel has them.
    request.diag.idiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) < 0) {
        look->error = systemError("sendto(NETLINK_SOCK_DIAG)", errno);
        return false;
    }
    std::vector<char> buffer(kReadSize);
    for (;;) {
        // Checked before each read, so a dump that keeps arriving slowly still ends once the
        // look's 5000 ms are spent; both families share that one budget.
        if (deadline.hasExpired()) {
            look->error = QStringLiteral("the kernel's socket tables did not answer within %1 ms").arg(kLookMs);
            return false;
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // With SO_RCVTIMEO set, EAGAIN or EWOULDBLOCK means a single read waited its whole
            // time without an answer.
            look->error = errno == EAGAIN || errno == EWOULDBLOCK
                ? QStringLiteral("the kernel's socket tables did not answer within %1 ms").arg(kLookMs)
                : systemError("recv(NETLINK_SOCK_DIAG)", errno);
            return false;
        }
        if (got == 0) {
            look->error = QStringLiteral("the kernel's socket tables ended their answer early");
            return false;
        }
        // One read may hold many messages, and a dump spans several reads until NLMSG_DONE, so the
        // outer loop reads on after each batch.
        int left = int(got);
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE)
                return true;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                look->error = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                    ? systemError("NETLINK_SOCK_DIAG", -error->error)
                    : QStringLiteral("NETLINK_SOCK_DIAG: a short error message");
                return false;
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY
                || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(message));
            // The two 32-bit halves join low then high, so halves 0x10 and 0x2 give 0x200000010,
            // comparable with what cookieOf reads.
            const quint64 cookie = quint64(diag->id.idiag_cookie[0]) | quint64(diag->id.idiag_cookie[1]) << 32;
            if (!cookies.contains(cookie))
                continue;
            Socket socket;
            socket.cookie = cookie;
            socket.inode = diag->idiag_inode;
            socket.uid = diag->idiag_uid;
            socket.port = ntohs(diag->id.idiag_sport);
            socket.state = diag->idiag_state;
            look->sockets.append(socket);
        }
    }
}

} // namespace

bool Socket::listening() const
{
    return state == kTcpListen;
}

Look find(const QSet<quint64> &cookies)
{
    Look look;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        look.error = systemError("socket(NETLINK_SOCK_DIAG)", errno);
        return look;
    }
    const QDeadlineTimer deadline(kLookMs);
    // Each read waits at most the whole look's time: a kernel that never
    // answers costs that, never a hang.
    timeval wait{};
    wait.tv_sec = kLookMs / 1000;
    wait.tv_usec = (kLookMs % 1000) * 1000;
    // Without the receive timeout a read could block for good, so a failure here ends the look
    // before any dump is sent.
    look.asked = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
    if (!look.asked)
        look.error = systemError("setsockopt(SO_RCVTIMEO)", errno);
    for (const int family : {AF_INET, AF_INET6}) {
        if (look.asked && !dump(fd, family, cookies, deadline, &look))
            look.asked = false;
    }
    ::close(fd);
    // Sockets from a family read before another one failed are dropped: a failed look lists none.
    if (!look.asked)
        look.sockets.clear();
    return look;
}

bool shows(const Look &look, const QSet<quint64> &cookies)
{
    if (!look.asked)
        return false;
    QSet<quint64> seen;
    for (const Socket &socket : look.sockets)
        seen.insert(socket.cookie);
    // True only when every cookie asked for was seen; an empty set counts as seen by any look that
    // was asked.
    return seen.contains(cookies);
}

Look findEach(const QSet<quint64> &cookies)
{
    Look all;
    all.asked = true;
    QSet<quint64> seen;
    // At most kLooks looks, ending as soon as every cookie has turned up in one of them.
    for (int look = 0; look < kLooks && !seen.contains(cookies); ++look) {
        const Look one = find(cookies);
        if (!one.asked)
            return one;
        for (const Socket &socket : one.sockets) {
            if (!seen.contains(socket.cookie)) {
                seen.insert(socket.cookie);
                all.sockets.append(socket);
            } else if (socket.listening()) {
                // Listening once counts, whichever look saw it.
                for (Socket &kept : all.sockets) {
                    if (kept.cookie == socket.cookie)
                        kept = socket;
                }
            }
        }
    }
    return all;
}

Look waitUntilGone(const QSet<quint64> &cookies, int msecs)
{
    const QDeadlineTimer bound(msecs);
    Look listed;
    int emptyInARow = 0;
    for (;;) {
        const Look look = find(cookies);
        if (!look.asked)
            return look;
        if (look.sockets.isEmpty()) {
            // Only kLooks empty looks in a row count as gone, so a single dump that missed the
            // sockets does not end the wait.
            if (++emptyInARow >= kLooks)
                return look;
        } else {
            emptyInARow = 0;
            listed = look;
        }
        // Past msecs the last look that still listed sockets is returned; while none has listed
        // any, the loop waits for the empty run instead, so it may outlast msecs.
        if (bound.hasExpired() && !listed.sockets.isEmpty())
            return listed;
        QThread::msleep(kPollMs);
    }
}

quint64 cookieOf(int fd)
{
    quint64 cookie = 0;
    socklen_t length = sizeof cookie;
    // 0 stands for no cookie, both when the call fails and when the option returns another length.
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0 || length != sizeof cookie)
        return 0;
    return cookie;
}

QString bootId()
{
    QByteArray content;
    int reason = 0;
    // Empty when unreadable; the kernel's line ends with a newline, which trimming drops.
    if (!processlook::readProcFile("/proc/sys/kernel/random/boot_id", content, &reason, 4096))
        return QString();
    return QString::fromLatin1(content.trimmed());
}

} // namespace vrk::platform::sockettable
