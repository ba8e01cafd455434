#pragma once
// Whether the kernel still holds a TCP socket, known by its cookie, asked
// of its own socket tables (NETLINK_SOCK_DIAG, inet_diag).
//
// A socket lives as long as any reference to it: a descriptor in any
// process, or one in flight (sent over a local socket and not received),
// which no process's descriptor table shows. The kernel's tables do: from
// Linux 6.6 on they list a socket bound to a port even once it no longer
// listens (TCP_BOUND_INACTIVE), until its last reference is gone. Earlier
// kernels list it only while it listens or is connected, so a caller first
// proves, on a socket of its own that is bound and not listening, that
// this kernel shows such sockets (shows()).
//
// A cookie is the kernel's number for one socket, unique until the next
// boot; with the boot's id it names that socket for good.
//
//   const quint64 cookie = sockettable::cookieOf(fd);
//   if (!sockettable::shows(sockettable::findEach({cookie}), {cookie})) ...;   // this kernel cannot tell
//   ::close(fd);
//   const sockettable::Look look = sockettable::waitUntilGone({cookie}, 2000);
//   if (!look.asked) ...;                    // unknown: look.error says why
//   else if (!look.sockets.isEmpty()) ...;   // a copy of it is still held
//
// Thread safety: the functions keep no state.

#include <QSet>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace vrk::platform::sockettable {

struct Socket
{
    quint64 cookie = 0;
    quint64 inode = 0;
    // The account that made it, which need not be the one that holds it.
    qint64 uid = -1;
    quint16 port = 0;
    // The kernel's TCP state: 10 listening, 7 closed (bound, shut down).
    int state = 0;

    bool listening() const;
};

struct Look
{
    // False where the tables could not be asked: whether a socket exists
    // is unknown then, and error says why.
    bool asked = false;
    QString error;
    // The TCP sockets, IPv4 and IPv6, with one of the cookies asked for.
    QVector<Socket> sockets;
};

// Every TCP socket in the kernel's tables, in any state the kernel lists,
// whose cookie is one of cookies. Bounded: the whole look ends within a few
// seconds whatever the kernel answers.
Look find(const QSet<quint64> &cookies);

// Whether look lists every one of cookies: asked of sockets the caller
// holds bound and not listening, it proves the kernel lists such sockets.
bool shows(const Look &look, const QSet<quint64> &cookies);

// One look can miss a socket whose state a holder changes while the kernel
// walks its tables (a listen() or shutdown() moves it from one table to
// the next), so a single look that lists nothing proves nothing:
//
// What kLooks looks in a row list, stopped early once every one of
// cookies was listed; a socket listed by any of them counts.
Look findEach(const QSet<quint64> &cookies);
// Looks until kLooks looks in a row list none of cookies (asked, and no
// sockets), or msecs have passed (the last look that listed some); not
// asked where a look failed.
Look waitUntilGone(const QSet<quint64> &cookies, int msecs);
constexpr int kLooks = 3;

// SO_COOKIE of the socket fd names; 0 when it cannot be told.
quint64 cookieOf(int fd);

// This boot's id (/proc/sys/kernel/random/boot_id); empty when unread.
QString bootId();

} // namespace vrk::platform::sockettable
