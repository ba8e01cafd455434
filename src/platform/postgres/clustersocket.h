#pragma once
// Where the local cluster's server listens and where its clients send the
// cluster's password: a Unix socket in a folder that only the cluster's
// account can write.
//
// Any account may bind a TCP port above 1023, and a client cannot refuse a
// server's request for a clear-text password (libpq 15 has no
// require_auth), so what answers on the cluster's TCP port proves nothing
// and the local server does not listen on TCP at all. A socket in a folder
// of the cluster's account, under folders no other account can change, can
// only have been made by that account: whatever answers there is its
// server. The port only names the socket (".s.PGSQL.<port>").
//
//   const QString host = vrk::platform::ClusterSocket::folderOf(clusterFolder);
//   QString error;
//   if (!vrk::platform::ClusterSocket::prove(host, &error)) fail(error);   // the password goes nowhere
//   PostgresLogin login{host, port, user, password, database};
//
// Thread safety: stateless; any thread may call.

#include <QString>

namespace vrk::platform::ClusterSocket {

// The folder the server of clusterFolder puts its socket in: the cluster
// folder itself where "<folder>/.s.PGSQL.65535" fits in a socket address
// and the name can stand in the server's setting (no comma, no double
// quote); else "/tmp/quorvex-pg-<16 hex digits of the SHA-256 of the
// cluster folder's absolute path>", which the start makes for the cluster's
// account. A pure function of the path, so every program finds the same.
QString folderOf(const QString &clusterFolder);

// Before the server starts: makes the short folder where one is used and
// missing (mode 0700, the tools' account's), then proves the folder. False
// with error naming the folder and what is wrong (another account made it
// first, say).
bool prepare(const QString &clusterFolder, QString *error);

// Once the cluster's server has stopped: removes the short folder where one
// is used, with what a server leaves there (its socket and the socket's
// lock file, ".s.PGSQL.<port>" and ".s.PGSQL.<port>.lock", which a killed
// one does not remove), so that nothing of the installation outlives it in
// /tmp. Only a folder of the cluster's account that is no link, holding
// nothing else; nothing to do where the socket is in the cluster folder or
// the folder is gone. False with error naming the folder and why it stays.
bool release(const QString &clusterFolder, QString *error);

// Whether a connection may send the cluster's password to the socket in
// folder (the host libpq is given): a folder (through links, each judged
// where it stands) of the cluster's account (the tools' account when this
// process is root, else this process's own) that neither its group nor
// others may write, under folders that only root, this process's account
// or the cluster's account may change (a sticky folder such as /tmp counts:
// no other account can rename what is in it). False, with error naming the
// folder and the reason, when it is not so or cannot be looked at. Asked
// before every log-in: a folder removed and made again by another account
// meanwhile fails it.
bool prove(const QString &folder, QString *error);

} // namespace vrk::platform::ClusterSocket
