#include "common/schemaconfig/schemaconfig.h"

namespace vrk::schemaconfig {

// Not built yet.

QVariantMap SchemaConfig::getSchema(bool onlyConfig) const
{
    return {};
}

QString SchemaConfig::advancedSettingHash(const QVariantMap &item)
{
    return {};
}

bool SchemaConfig::validateItem(const QString &type, QVariantMap item, QString &errorMessage,
                                QVariantList *invalidFields, const Configuration &configuration) const
{
    return false;
}

bool SchemaConfig::validateValues(const QString &page, QVariantMap values, QString &errorMessage,
                                  const Configuration &configuration) const
{
    return false;
}

void SchemaConfig::validateConfiguration(QVariantMap document, Configuration &configuration)
{
}

bool SchemaConfig::revertInvalidOptionValues(QVariantMap &item, const QString &type,
                                             const QVariantMap &defaultConfiguration,
                                             const QVariantList &invalidFields)
{
    return true;
}

void SchemaConfig::upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig,
                                             QString *errorMessage)
{
}

bool isContainerFieldType(const QString &type)
{
    return false;
}

} // namespace vrk::schemaconfig
