#include "common/schemaconfig/schemaconfig.h"

namespace vrk::schemaconfig {

// Not built yet: each answers failure and leaves its outputs alone.

void SchemaConfig::createItem_slot(QString type, QVariantMap item, QString user, quint64 *id, bool *result,
                                   QString *errorMessage)
{
    if (result)
        *result = false;
}

void SchemaConfig::listItems_slot(QString type, bool *ok, QVariantList *result)
{
    if (ok)
        *ok = false;
}

void SchemaConfig::getItem_slot(QString type, qulonglong id, QVariantMap *result)
{
}

void SchemaConfig::deleteItem_slot(QString type, qulonglong id, QString user, bool *result, QString *errorMessage)
{
    if (result)
        *result = false;
}

void SchemaConfig::modifyItem_slot(QString type, qulonglong id, QVariantMap modification, QString user,
                                   bool *result, QString *errorMessage)
{
    if (result)
        *result = false;
}

void SchemaConfig::reorderItem_slot(QString type, qulonglong what, int delta, QString user, bool *result,
                                    QString *errorMessage)
{
    if (result)
        *result = false;
}

void SchemaConfig::getPage_slot(QString id, QVariantMap *result)
{
}

void SchemaConfig::modifyPage_slot(QString id, QVariantMap values, QString user, bool *result,
                                   QString *errorMessage)
{
    if (result)
        *result = false;
}

void SchemaConfig::auditItemChange(const QString &type, quint64 id, QVariantMap newValues, const QString &itemName,
                                   const QString &user, const QVariantMap &oldValues, const QString &action)
{
}

} // namespace vrk::schemaconfig
