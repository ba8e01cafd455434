#include "common/schemaconfig/schemaconfig.h"

namespace vrk::schemaconfig {

// Not built yet.

void SchemaConfig::importConfig_slot(QVariantMap newConfiguration, QString user, bool *result,
                                     QString *errorMessage)
{
    if (result)
        *result = false;
}

void SchemaConfig::exportConfig_slot(QVariantMap *result)
{
}

void SchemaConfig::applyImportedConfiguration(const Configuration &oldConfiguration,
                                              const Configuration &newConfiguration, const QString &user)
{
}

} // namespace vrk::schemaconfig
