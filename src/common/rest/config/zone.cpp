/*
 * Converts a zone between its stored map and the map it is answered as, keeping its networks as a
 * set.
 */
#include "common/rest/config/zone.h"

#include "common/rest/config/configdb.h"

#include <QStringList>

#include <algorithm>

namespace vrk::rest {

Zone::Zone() : BaseEntity(EntityZone) {}

QVariantMap Zone::toMap() const
{
    QStringList sorted(networks.cbegin(), networks.cend());
    // QString's operator< orders by UTF-16 code units, so "B" sorts before "a".
    std::sort(sorted.begin(), sorted.end());
    return jsonShaped({
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), description},
        {QStringLiteral("networks"), sorted},
        {QStringLiteral("rule_count"), ruleCount},
    });
}

bool Zone::fromMap(const QVariantMap &map)
{
    name = map.value(QStringLiteral("name")).toString();
    description = map.value(QStringLiteral("description")).toString();
    const QStringList list = map.value(QStringLiteral("networks")).toStringList();
    // The set drops repeats and order: ["b", "a", "b"] is held as {a, b} and answered as ["a",
    // "b"].
    networks = QSet<QString>(list.cbegin(), list.cend());
    lastModified = map.value(QStringLiteral("last_modified")).toLongLong();
    return BaseEntity::fromMap(map);
}

} // namespace vrk::rest
