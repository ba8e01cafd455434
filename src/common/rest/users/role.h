#pragma once
// A role: a named set of rights over the permission resources of the REST
// administration. Rights travel to and from the database as the compact
// JSON text of the rights object, {"rule":["read","write"]}.
//
//   vrk::rest::Role role = roles.getRoleById(3);
//   QVariantMap answer = role.toMap();
//   vrk::rest::Rights rights = vrk::rest::rightsFromJson("{\"rule\":[\"read\"]}");
//
// Thread safety: plain values.

#include "common/rest/config/baseentity.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vrk::rest {

// Permission-resource name to rights words ("read", "write", "selfonly",
// "anyone").
using Rights = QMap<QString, QStringList>;

struct Role : BaseEntity
{
    Role() : BaseEntity(2) {}

    // {"id", "name", "display_name", "rights", "user_count",
    //  "directory_count", "editable"}
    QVariantMap toMap() const override;

    QString name;
    QString displayName;
    bool editable = true;
    qint64 userCount = 0;
    qint64 directoryCount = 0;
    Rights rights;
};

// Each value read as a string list; a text that is not a JSON object gives
// an empty map.
Rights rightsFromJson(const QString &text);
// Values as QStringList.
QVariantMap rightsToMap(const Rights &rights);

} // namespace vrk::rest
