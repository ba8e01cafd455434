/*
 * Says where settings came from: path when it exists, else the source's own file, else each place
 * that was looked in.
 */
#include "platform/settings/settingsorigin.h"

#include <QFileInfo>
#include <QSettings>

namespace vrk::platform {

QString settingsOrigin(const QSettings &source, const QString &path)
{
    const QString here = QFileInfo(path).absoluteFilePath();
    if (QFileInfo::exists(path))
        return QStringLiteral("in %1").arg(here);
    const QString file = source.fileName();
    if (!file.isEmpty() && QFileInfo::exists(file))
        return QStringLiteral("in %1").arg(file);
    // An empty fileName, or one that resolves to path itself, gives one place rather than the same
    // place twice.
    if (file.isEmpty() || QFileInfo(file).absoluteFilePath() == here)
        return QStringLiteral("no settings file: %1 does not exist").arg(here);
    return QStringLiteral("no settings file: neither %1 nor %2 exists").arg(here, file);
}

} // namespace vrk::platform
