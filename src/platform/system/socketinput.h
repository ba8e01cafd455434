#pragma once
// Whether a socket has something to read, asked without reading or waiting:
// for a client library that would otherwise block on a connection the
// server already closed.
//
//   if (vrk::platform::hasPendingInput(PQsocket(connection))) consumeInput();
//
// Thread safety: stateless; any thread may call.

namespace vrk::platform {

// True also when the peer closed the socket; a descriptor that cannot be
// asked counts as readable, so the caller's read decides.
bool hasPendingInput(int descriptor);

// Waits at most timeoutMs for the same; false when the time passed first.
// A signal that interrupts the wait counts as input, so the caller looks.
bool waitForInput(int descriptor, int timeoutMs);

} // namespace vrk::platform
