/*
 * Any id answers a default-built request, whose state is -1.
 */
#include "core/quarantine/sandboxdb.h"

namespace vrk::core {

SandboxDb::SandboxDb(QObject *parent)
    : QObject(parent)
{
}

SandboxRequest SandboxDb::getRequest(const QString &)
{
    return SandboxRequest();
}

} // namespace vrk::core
