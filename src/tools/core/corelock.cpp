#include "tools/core/corelock.h"

#include "core/config/coreconfigloader.h"

namespace vrk::tools {

QVector<platform::InstallationLock::LockFolder> lockFolders(const core::CoreConfigLoader &config)
{
    using platform::Links;
    // The settings may reach the last two through links.
    return {
        {config.runtimeDirectory(), Links::Refuse},
        {config.installationFolder(), Links::Follow},
        {config.dataDirectory(), Links::Follow},
    };
}

} // namespace vrk::tools
