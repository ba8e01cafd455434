#include "common/rest/users/role.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vrk::rest {

QVariantMap Role::toMap() const
{
    return jsonShaped({
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("display_name"), displayName},
        {QStringLiteral("rights"), rightsToMap(rights)},
        {QStringLiteral("user_count"), userCount},
        {QStringLiteral("directory_count"), directoryCount},
        {QStringLiteral("editable"), editable},
    });
}

Rights rightsFromJson(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    Rights rights;
    if (!document.isObject())
        return rights;
    const QVariantMap map = document.object().toVariantMap();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        rights.insert(it.key(), it.value().toStringList());
    return rights;
}

QVariantMap rightsToMap(const Rights &rights)
{
    QVariantMap map;
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

} // namespace vrk::rest
