#pragma once
// Asks the server to cancel what a connection runs, waiting for its word at
// most a bound: libpq waits for the server to close the request's
// connection without a limit of its own, and a server that stopped
// answering must not hold whoever cancels.
//
//   vrk::platform::cancelStatement(connection, 1000);
//   PQfinish(connection);                  // the caller closes it then
//
// Thread safety: any thread; the connection itself is not touched after
// the call returns (the request runs on a copy of what it needs).

struct pg_conn;

namespace vrk::platform {

// How long a cancel waits for the server's word by default.
inline constexpr int kCancelWaitMs = 1000;

void cancelStatement(pg_conn *connection, int waitMs = kCancelWaitMs);

} // namespace vrk::platform
