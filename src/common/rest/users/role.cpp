#include "common/rest/users/role.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vrk::rest {

QVariantMap Role::toMap() const
{
    // Built in the shape a JSON round trip gives (numbers as doubles, lists
    // as variant lists): listings build one per role, and the round trip
    // would cost more than reading the role.
    QVariantMap jsonRights;
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it) {
        QVariantList words;
        words.reserve(it.value().size());
        for (const QString &word : it.value())
            words.append(word);
        jsonRights.insert(it.key(), words);
    }
    return {
        {QStringLiteral("id"), double(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("display_name"), displayName},
        {QStringLiteral("rights"), jsonRights},
        {QStringLiteral("user_count"), double(userCount)},
        {QStringLiteral("directory_count"), double(directoryCount)},
        {QStringLiteral("editable"), editable},
    };
}

Rights rightsFromJson(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    Rights rights;
    if (!document.isObject())
        return rights;
    // Straight from the JSON values: a listing reads every role's rights,
    // and a detour through variant maps doubles the cost.
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue value = it.value();
        if (!value.isArray()) {
            rights.insert(it.key(), value.toVariant().toStringList());
            continue;
        }
        const QJsonArray array = value.toArray();
        QStringList words;
        words.reserve(array.size());
        for (const QJsonValue &word : array)
            words << (word.isString() ? word.toString() : word.toVariant().toString());
        rights.insert(it.key(), words);
    }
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
