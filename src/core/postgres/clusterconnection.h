#pragma once
// Where a connection to the product's database goes, and whether it may
// send the password there.
//
// A remote server is reached at the record's host and port, as the record
// says. The local cluster is reached only through its Unix socket, in the
// folder that ClusterSocket proves before every log-in: any account may
// bind the cluster's TCP port while the server is down, and a client cannot
// refuse a server's request for the password in clear text. The record's
// own host stays in its file as it was written and is never used for a
// local cluster.
//
//   const vrk::core::PostgresInfo target =
//       vrk::core::connectionRecord(record, vrk::core::localClusterFolder(settings.dataDirectory()));
//   QString error;
//   if (!vrk::core::mayLogIn(target, error)) fail(error);   // nothing was sent
//
// Thread safety: stateless; any thread may call.

#include "core/postgres/postgresinfo.h"

#include <QString>

namespace vrk::core {

// The local cluster's folder: "pg_data" in the data directory, absolute.
QString localClusterFolder(const QString &dataDirectory);

// The record as connections use it: for a local record the host is the
// cluster's socket folder; any other record is returned as it is.
PostgresInfo connectionRecord(const PostgresInfo &record, const QString &clusterFolder);

// Whether a log-in to target may send its password: always for a remote
// record; for a local one only to a socket folder proven the cluster's (a
// local record that still names a TCP host is refused). False with one line
// for the operator in error.
bool mayLogIn(const PostgresInfo &target, QString &error);

} // namespace vrk::core
