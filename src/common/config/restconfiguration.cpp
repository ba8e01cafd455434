/*
 * Supplies the two REST defaults that read no settings; implementers may override them.
 */
#include "common/config/restconfiguration.h"

#include <QCoreApplication>

namespace vrk::config {

RestConfiguration::~RestConfiguration() = default;

QString RestConfiguration::includedConfigPlaceholder() const
{
    return QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
}

QString RestConfiguration::defaultNginxDirectory() const
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/nginx");
}

} // namespace vrk::config
