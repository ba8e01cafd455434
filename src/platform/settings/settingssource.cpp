#include "platform/settings/settingssource.h"

#include <QFile>
#include <QStringList>

namespace vrk::platform {

namespace {
const QLatin1String kMachineRoot("HKEY_LOCAL_MACHINE\\Software\\");
}

QString settingsPath()
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora");
}

std::unique_ptr<QSettings> openSettings(const QString &path)
{
    // A file named like the key wins, so a test or an operator can replace
    // the machine's settings from the working directory.
    if (QFile::exists(path))
        return std::make_unique<QSettings>(path, QSettings::IniFormat);

    if (path.startsWith(kMachineRoot)) {
        const QStringList parts = path.mid(kMachineRoot.size()).split(QLatin1Char('\\'));
        if (parts.size() == 2 && !parts.at(0).isEmpty() && !parts.at(1).isEmpty()) {
            auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                                        parts.at(0), parts.at(1));
            // The loaders reopen this file by its name, which brings no
            // organisation-wide file beneath it: the check must see exactly
            // what they will read.
            settings->setFallbacksEnabled(false);
            return settings;
        }
    }
    return std::make_unique<QSettings>(path, QSettings::NativeFormat);
}

} // namespace vrk::platform
