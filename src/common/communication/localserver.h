#pragma once
// Puts a QLocalServer on a socket file in the user's runtime folder that
// only the owning user may reach. A socket file left behind by a process
// that died is removed first; one that a live server still answers on, or
// anything at the path that is not a socket, is left alone and the listen
// fails.
//
//   QLocalServer server;
//   if (!vrk::communication::listenInRuntimeFolder(&server, QStringLiteral("agents")))
//       fail();   // in use, not a plain name, or no runtime folder
//   // server.fullServerName() is the absolute path

#include <QString>

class QLocalServer;

namespace vrk::communication {

// The absolute path of a socket named name in the runtime folder; empty
// when name is not a plain file name.
QString runtimeSocketPath(const QString &name);

bool listenInRuntimeFolder(QLocalServer *server, const QString &name);

} // namespace vrk::communication
