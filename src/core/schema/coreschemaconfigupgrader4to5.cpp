#include "core/schema/coreschemaconfigupgrader4to5.h"

#include "core/schema/itemwalk.h"

#include <QStringList>

namespace vrk::core {

QVariantMap CoreSchemaConfigUpgrader4to5::upgrade(QVariantMap configuration) const
{
    const QString networksKey = QStringLiteral("networks");
    const QString everyAddress = QStringLiteral("0.0.0.0/0");
    itemwalk::forEachItem(configuration, itemwalk::kZoneType, [&](QVariantMap &zone) {
        // The text itself reads as a list of one, as the old form allowed.
        const QStringList networks = zone.value(networksKey).toStringList();
        if (networks.size() == 1 && networks.first() == everyAddress)
            zone.insert(networksKey, QVariantList{QStringLiteral("*")});
    });
    return configuration;
}

} // namespace vrk::core
