#include "common/schemaconfig/schemaconfig.h"

namespace vrk::schemaconfig {

// Not built yet.

void SchemaConfig::loadDefaultConfig_slot()
{
}

void SchemaConfig::loadNewConfiguration_slot(QString newConfiguration)
{
}

bool SchemaConfig::loadNewConfigurationVariant_slot(QVariantMap newConfiguration)
{
    return false;
}

bool SchemaConfig::waitForConfigurationLoaded(int timeoutMs)
{
    return false;
}

QString SchemaConfig::loadFailure() const
{
    return {};
}

void SchemaConfig::failStartupLoad(const QString &reason)
{
}

} // namespace vrk::schemaconfig
