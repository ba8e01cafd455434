#pragma once
// The base of the small value types the entity features pass around (zones,
// rules, workflows, and the users, roles and directories of their features).
// An entity reads itself from an item map and writes itself as the map a
// REST answer holds.
//
//   vrk::rest::Zone zone;
//   zone.fromMap(store.getItem("zone", 3));
//   QVariantMap answer = zone.toMap();   // JSON-shaped: numbers come back as doubles
//
// Thread safety: plain values; a copy may go to any thread.

#include <QVariantMap>

namespace vrk::rest {

struct BaseEntity
{
    explicit BaseEntity(qint32 entityType = 0) : type(entityType) {}
    virtual ~BaseEntity();

    BaseEntity(const BaseEntity &) = default;
    BaseEntity &operator=(const BaseEntity &) = default;

    // Empty here; an entity kind writes its keys and "id".
    virtual QVariantMap toMap() const;
    // Reads "id". Never refuses: items were checked against their schema
    // before they reach an entity.
    virtual bool fromMap(const QVariantMap &map);

    qint32 type;
    quint64 id = 0;
    qint32 status = 1;

protected:
    // The map as it comes back from JSON, as a REST answer would carry it.
    static QVariantMap jsonShaped(const QVariantMap &map);
};

} // namespace vrk::rest
