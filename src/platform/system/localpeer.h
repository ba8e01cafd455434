#pragma once
// Who is at the other end of a connected local socket. File modes keep
// other accounts away from a service's socket, but the superuser reaches it
// regardless and a mode may be widened by mistake; a service that trusts
// only itself and the superuser asks the kernel who connected.
//
//   quint32 uid = 0;
//   if (!vrk::platform::localPeerUserId(socket->socketDescriptor(), &uid)
//       || !vrk::platform::isSuperuserOrSelf(uid))
//       socket->abort();
//
// Thread safety: stateless; any thread may call.

#include <QtGlobal>

namespace vrk::platform {

// The user id that the peer process had when it connected. False when the
// descriptor is not a connected local socket; *uid is then left alone.
bool localPeerUserId(qintptr socketDescriptor, quint32 *uid);

// True for the superuser and for this process's effective user.
bool isSuperuserOrSelf(quint32 uid);

} // namespace vrk::platform
