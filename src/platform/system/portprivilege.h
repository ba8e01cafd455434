#pragma once
// Whether this process may bind a TCP port below the machine's first
// unprivileged port (net.ipv4.ip_unprivileged_port_start, 1024 unless
// changed), which takes CAP_NET_BIND_SERVICE in the user namespace that
// owns the network namespace. A bind refused for that fails with EACCES:
// no other process holds the port, and another port, or the capability
// where it counts, is the way out, not a port chosen instead. The bind is
// what decides: a capability set that shows CAP_NET_BIND_SERVICE in a
// rootless container on the host's network counts for nothing there.
//
//   const QString why = vrk::platform::portprivilege::refusal(942);
//   if (!why.isEmpty()) fail(why);   // "port 942 is below 1024, ..."
//
// Thread safety: stateless; any thread may call.

#include <QString>
#include <QtGlobal>

namespace vrk::platform::portprivilege {

// The first port any process may bind; -1 when it cannot be read (a /proc
// mounted subset=pid has no /proc/sys).
int firstUnprivilegedPort();

// Why this process may not bind port, in one sentence that says what to
// do, wherever the kernel refuses it (a bind of 127.0.0.1 answers EACCES):
// the port is below the first unprivileged port and this process lacks
// CAP_NET_BIND_SERVICE, or holds it only in a user namespace that does not
// own its network namespace, or a security module refuses it. Empty
// otherwise, whatever else may hold the port.
QString refusal(quint16 port);

} // namespace vrk::platform::portprivilege
