#pragma once
// Where the product's settings live on this platform.
//
//   std::unique_ptr<QSettings> settings = vrk::platform::openSettings(vrk::platform::settingsPath());
//   if (settings->status() != QSettings::NoError) ...
//
// A key path of the form "HKEY_LOCAL_MACHINE\Software\<organisation>\<application>"
// names the system-scope settings of that organisation and application
// (<first entry of XDG_CONFIG_DIRS, default /etc/xdg>/<organisation>/<application>.conf),
// unless a file of exactly that name exists in the working directory: that
// file is then read as INI. Any other path is a settings file of its own.
// Every source is that one file: Qt's fall-back to an organisation-wide
// <organisation>.conf is off.
//
// The returned QSettings can be reopened on its fileName() and format(), which
// is how the settings loaders take their own copy; both read the same keys.
//
// Thread safety: both functions may be called from any thread; the returned
// object is as thread-safe as QSettings (reentrant, not shared).

#include <QSettings>
#include <QString>

#include <memory>

namespace vrk::platform {

// "HKEY_LOCAL_MACHINE\Software\Korvan\Velmora".
QString settingsPath();

// Opens the settings source named by path; never returns null. Reading
// errors show in the result's status().
std::unique_ptr<QSettings> openSettings(const QString &path);

} // namespace vrk::platform
