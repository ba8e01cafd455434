#pragma once
// Where a program's settings came from, said the way an operator needs it
// when they are refused: the file that was read, or, when no file exists,
// every place that was looked in (a program run from another folder finds
// no settings file and reads empty settings).
//
//   std::unique_ptr<QSettings> source = vrk::platform::openSettings(path);
//   ... validate, and on an error:
//   print("ERROR: " + error + " (" + vrk::platform::settingsOrigin(*source, path) + ")");
//   // "in /opt/q/HKEY_LOCAL_MACHINE\Software\Korvan\Velmora", or
//   // "no settings file: neither /home/x/HKEY_... nor /etc/xdg/Korvan/Velmora.conf exists"
//
// Thread safety: may be called from any thread.

#include <QString>

class QSettings;

namespace vrk::platform {

// source is what openSettings(path) returned.
QString settingsOrigin(const QSettings &source, const QString &path);

} // namespace vrk::platform
