#pragma once
// A security zone: a named set of networks a rule applies to.
//
//   vrk::rest::Zone zone;
//   zone.fromMap(store.getItem("zone", id));
//   zone.toMap();   // {"id", "name", "description", "networks", "rule_count"}
//
// Thread safety: a plain value.

#include "common/rest/config/baseentity.h"

#include <QSet>
#include <QString>

namespace vrk::rest {

struct Zone : BaseEntity
{
    Zone();

    // "networks" in ascending order, so that answers are stable.
    QVariantMap toMap() const override;
    bool fromMap(const QVariantMap &map) override;

    QString name;
    QString description;
    QSet<QString> networks;
    quint64 ruleCount = 0;
    qint64 lastModified = 0;
};

} // namespace vrk::rest
