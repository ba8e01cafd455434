#pragma once
// Core step 5.2 -> 6: the file-group rows of every rule's and workflow's
// option values become one flag and a list of type entries per group and
// side (see convertFileGroups).
//
//   CoreSchemaConfigUpgrader5_2to6 step;
//   QVariantMap version6 = step.apply(version5_2);

#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QVariantMap>

namespace vrk::core {

class CoreSchemaConfigUpgrader5_2to6 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 5.2; }
    double toVersion() const override { return 6; }
    QVariantMap upgrade(QVariantMap configuration) const override;
};

// Converts the 5.2 rows of one option-value map:
//   "blacklist.filegroup.<g>.grouprow.group" (flag),
//   "...grouprow.group.size_check" (flag), "...grouprow.group.size_check.size"
// and the same under "whitelist.filegroup." become, per side whose three
// values are not all false or 0, "<side>.filegroup.<g>.group" (the flag) and
// "<side>.filegroup.<g>.group.types" (one entry of type "ALL" with the size
// check and size). The group id <g> runs up to the next dot. Other keys pass
// through; a map without old rows comes back as it is.
QVariantMap convertFileGroups(QVariantMap optionValues);

} // namespace vrk::core
