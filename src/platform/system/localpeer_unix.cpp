#include "platform/system/localpeer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vrk::platform {

bool localPeerUserId(qintptr socketDescriptor, quint32 *uid)
{
    if (socketDescriptor < 0)
        return false;
    // SO_PEERCRED rather than the peer's /proc entry: the kernel recorded
    // it at connect time and the peer cannot change it afterwards.
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return false;
    // An unconnected socket answers too, with no user behind it.
    if (credentials.uid == uid_t(-1))
        return false;
    *uid = quint32(credentials.uid);
    return true;
}

bool isSuperuserOrSelf(quint32 uid)
{
    return uid == 0 || uid == quint32(::geteuid());
}

} // namespace vrk::platform
