#pragma once
// How long any connection of the product to a PostgreSQL server may take
// to be let in: the TCP connection, the TLS request and the log-in. A server
// that accepts and never answers (a hung server, or a black hole between us
// and a remote one) then counts as one that does not answer, instead of
// holding its caller for as long as it keeps the connection. libpq's
// "connect_timeout" (whole seconds, per address tried) and PGCONNECT_TIMEOUT
// take this value.
//
//   keys.push_back("connect_timeout");
//   values.push_back(std::to_string(vrk::platform::kPostgresConnectTimeoutSeconds));
//
// Thread safety: a constant.

namespace vrk::platform {

inline constexpr int kPostgresConnectTimeoutSeconds = 10;

} // namespace vrk::platform
