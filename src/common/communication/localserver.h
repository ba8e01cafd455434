#pragma once
// Puts a QLocalServer on a socket file in a folder private to the effective
// user: the product's run-time folder (the settings' runtimeDirectory()).
// A folder that another account could write to, or put in place first as
// the shared per-user runtime folders under /tmp can be, is refused. The
// socket itself is reachable by the owning user only. A socket file left
// behind by a process that died is removed first; one that a live server
// still answers on, or anything at the path that is not a socket, is left
// alone and the listen fails, as does a path longer than the 107 bytes a
// socket address holds.
//
//   QLocalServer server;
//   QString error;
//   if (!vrk::communication::listenInPrivateFolder(&server, loader.runtimeDirectory(),
//                                                  QStringLiteral("agents"), &error))
//       fail(error);   // folder not private, in use, or not a plain name
//   // server.fullServerName() is the absolute path
//
// Thread safety: stateless; the server belongs to the calling thread.

#include <QString>

class QLocalServer;

namespace vrk::communication {

// The absolute path of a socket named name in folder; empty when name is
// not a plain file name or folder is not an absolute path.
QString socketPathIn(const QString &folder, const QString &name);

// On failure returns false and, when error is given, says why.
bool listenInPrivateFolder(QLocalServer *server, const QString &folder, const QString &name,
                           QString *error = nullptr);

} // namespace vrk::communication
