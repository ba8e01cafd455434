#pragma once
// A second handle on a connected socket that another thread writes to
// without waiting, while the socket's owner keeps using its own handle.
// Owning the handle keeps the descriptor number from being reused: a write
// after the owner closed its handle still reaches this socket, never some
// other file that got the number.
//
//   vrk::platform::SocketWriter writer(socket->socketDescriptor());
//   qint64 n = writer.writeSome(frame, size);   // any thread; 0: try later
//   writer.close();                             // once the owner closed its own
//
// Thread safety: none of its own; the caller serialises writeSome and close
// with whatever else writes to the socket.

#include <QtGlobal>

namespace vrk::platform {

class SocketWriter
{
public:
    // Invalid when descriptor is negative or cannot be duplicated.
    explicit SocketWriter(qintptr descriptor);
    ~SocketWriter();

    SocketWriter(const SocketWriter &) = delete;
    SocketWriter &operator=(const SocketWriter &) = delete;

    bool isValid() const { return m_fd >= 0; }
    // Bytes the kernel took now (maybe fewer than size), 0 when it takes
    // none without waiting, -1 on an error or once closed. Never raises
    // SIGPIPE.
    qint64 writeSome(const char *data, qint64 size);
    void close();

private:
    int m_fd = -1;
};

} // namespace vrk::platform
