/*
 * Gives the default behaviour every entity kind builds on: an empty map out, only "id" read in,
 * and a JSON round trip.
 */
#include "common/rest/config/baseentity.h"

#include <QJsonObject>

namespace vrk::rest {

BaseEntity::~BaseEntity() = default;

QVariantMap BaseEntity::toMap() const
{
    return QVariantMap();
}

bool BaseEntity::fromMap(const QVariantMap &map)
{
    id = map.value(QStringLiteral("id")).toULongLong();
    return true;
}

QVariantMap BaseEntity::jsonShaped(const QVariantMap &map)
{
    // Round-tripping through QJsonObject turns integers into doubles, as a REST answer would carry
    // them.
    return QJsonObject::fromVariantMap(map).toVariantMap();
}

} // namespace vrk::rest
