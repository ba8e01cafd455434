#pragma once
// The folders whose lock makes a process of this program the owner of its
// installation (platform/settings/installationlock.h says why there are
// three): a core holds them while it runs, a stop of what a killed core
// left while it stops it.
//
//   const QVector<vrk::platform::InstallationLock::LockFolder> folders = vrk::tools::lockFolders(config);
//   lock.acquire(folders, QLatin1String(vrk::tools::kInstallationLockName), &error);
//
// Thread safety: stateless.

#include "platform/settings/installationlock.h"

#include <QVector>

namespace vrk::core {
class CoreConfigLoader;
} // namespace vrk::core

namespace vrk::tools {

// Every folder two cores of one installation would share: the sockets, the
// connection record, the cluster. Throws vrk::ConfigException for a
// run-time folder the settings name that is refused.
QVector<platform::InstallationLock::LockFolder> lockFolders(const core::CoreConfigLoader &config);

} // namespace vrk::tools
