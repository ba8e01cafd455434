#pragma once
// What the operating system tells about itself and its volumes.
//
//   quint64 bytes = 0;
//   if (vrk::platform::queryFreeDiskSpace("/var/lib", &bytes)) ...;
//   QString name = vrk::platformName();   // "Linux"
//
// Thread safety: stateless; any thread may call.

#include <QString>
#include <QtGlobal>

namespace vrk {

// The name of the platform the program was built for.
QString platformName();

namespace platform {

// Bytes an unprivileged user may still write on the volume holding path.
// False when the path cannot be queried; *bytes is then left alone.
bool queryFreeDiskSpace(const QString &path, quint64 *bytes);

// The folder of the running program's file, links resolved, as
// QCoreApplication::applicationDirPath gives it once an application object
// exists; this one needs none. Empty when the system does not tell.
QString runningProgramFolder();

} // namespace platform
} // namespace vrk
