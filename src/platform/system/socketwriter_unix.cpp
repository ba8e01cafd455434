/*
 * Duplicates the owner's descriptor (close-on-exec) and sends through the duplicate without
 * blocking, so close() releases only the duplicate and leaves the owner's handle open.
 */
#include "platform/system/socketwriter.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vrk::platform {

SocketWriter::SocketWriter(qintptr descriptor)
{
    if (descriptor >= 0)
        m_fd = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
}

SocketWriter::~SocketWriter() { close(); }

qint64 SocketWriter::writeSome(const char *data, qint64 size)
{
    if (m_fd < 0)
        return -1;
    while (true) {
        // MSG_DONTWAIT: the duplicate shares the owner's blocking mode,
        // which is not ours to change.
        const ssize_t n = ::send(m_fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return qint64(n);
        if (errno == EINTR)
            continue;
        // A full send buffer gives EAGAIN or EWOULDBLOCK, returned as 0 so the caller tries later;
        // any other failure is -1.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void SocketWriter::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace vrk::platform
