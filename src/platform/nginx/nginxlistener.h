#pragma once
// The listening sockets of nginx's REST port, made by the program and handed
// to nginx, so that the program, not nginx, decides when the port stops
// taking connections.
//
// A connection the kernel has completed but nginx has not yet accepted is
// reset when nginx closes its socket at a stop: its client is cut off
// without an answer, and under steady traffic a few always wait there. So
// the program holds the sockets too: at a stop it first has them complete
// no new connection (a SYN is dropped, so its client's kernel tries again
// and is refused once the sockets are closed), lets nginx accept what is
// queued, and only then has nginx quit; once nginx has gone it shuts the
// sockets down, which stops every copy of them listening, wherever a copy
// went, and closes its own.
//
//   vrk::platform::NginxListener listener;
//   if (listener.open(address, port, &error)) {
//       environment.insert("NGINX", listener.inheritValue());   // nginx takes these
//       nginx->passDescriptors(listener.descriptors());
//   }
//   ...
//   const QSet<quint64> cookies = listener.cookies();
//   listener.refuseNew(&error);
//   while (listener.waiting() > 0) { /* nginx accepts them */ }
//   // nginx -s quit, and once it has ended:
//   listener.endListening(&error);
//   listener.close();
//   sockettable::find(cookies);   // empty once no copy is held anywhere
//
// The sockets are close-on-exec and non-blocking (nginx accepts on them);
// only the nginx master is given them (NginxProcess::passDescriptors).
//
// Thread safety: one thread at a time; waiting() from any thread.

#include <QByteArray>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QVector>

namespace vrk::platform {

class NginxListener
{
public:
    NginxListener() = default;
    ~NginxListener();
    NginxListener(const NginxListener &) = delete;
    NginxListener &operator=(const NginxListener &) = delete;

    // Binds and listens as nginx's "listen" for address:port would: the
    // address, or for Any both 0.0.0.0 and [::] (IPv6 only), address reuse
    // on. False with why when a socket cannot be made; nothing is held then.
    bool open(const QHostAddress &address, quint16 port, QString *error);
    bool isOpen() const { return !m_descriptors.isEmpty(); }
    QVector<int> descriptors() const { return m_descriptors; }

    // The value of the environment variable NGINX under which nginx takes
    // these sockets for its "listen" of the same addresses instead of
    // binding its own: "fd;fd;".
    QByteArray inheritValue() const;

    // Why refuseNew failed.
    enum class Refusal {
        None,
        // A process holding a copy locked a filter of its own on a socket,
        // or swapped ours for its own (or none) before ours was locked: a
        // copy is in other hands, whatever else follows.
        Foreign,
        // This process lacks CAP_NET_ADMIN, which some kernels (6.18, for
        // one) ask of any socket filter.
        NoCapability,
        // Any other refusal: error says which call and why.
        Failed,
    };

    // From now on no socket completes a new connection; those completed
    // stay queued for nginx. The filter that does it is locked: no holder
    // of a copy can take it off. True only where each socket's locked
    // filter was read back as that one drop-all instruction; false with
    // why (and refusal, when given) otherwise.
    bool refuseNew(QString *error, Refusal *refusal = nullptr);

    // Every copy of the sockets, in any process, stops listening; the
    // connections still queued are reset. False with why when a socket
    // could not be told. A copy may have the socket listen again after
    // this: only the kernel's tables, asked once every descriptor of ours
    // is closed, tell whether any copy is still held (platform/system/
    // sockettable.h). The sockets stay open: close() them.
    bool endListening(QString *error);

    // The sockets' cookies, by which the kernel's tables tell whether they
    // still exist once closed here.
    QSet<quint64> cookies() const;

    // The sockets' inodes, by which the processes holding a copy are found.
    QSet<quint64> inodes() const;

    // How many completed connections wait for nginx to accept them, over
    // all sockets; -1 when a socket cannot be asked.
    int waiting() const;

    // Stops every copy listening (as endListening) and closes them.
    void close();

private:
    QVector<int> m_descriptors;
};

} // namespace vrk::platform
