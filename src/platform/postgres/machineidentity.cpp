/*
 * Returns the system's machine id, or the text a test put in its place; a mutex guards the
 * replacement, so a read and a replacement from two threads never race.
 */
#include "platform/postgres/machineidentity.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>

namespace vrk::platform {

namespace {
QMutex replacementMutex;
std::optional<QString> replacement;
} // namespace

QString machineIdentifier()
{
    {
        QMutexLocker lock(&replacementMutex);
        if (replacement)
            return *replacement;
    }
    return QString::fromLatin1(QSysInfo::machineUniqueId());
}

void replaceMachineIdentifier(const std::optional<QString> &identifier)
{
    QMutexLocker lock(&replacementMutex);
    replacement = identifier;
}

} // namespace vrk::platform
