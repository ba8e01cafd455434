/*
 * Assembles the core configuration upgrader chain from the concrete steps, plus empty steps that
 * only raise the version where no data changes. The generic upgrader then receives the whole
 * chain.
 */
#include "core/schema/coreschemaconfigupgrader.h"

#include "core/schema/coreschemaconfigupgrader1to2.h"
#include "core/schema/coreschemaconfigupgrader2to3.h"
#include "core/schema/coreschemaconfigupgrader3to4.h"
#include "core/schema/coreschemaconfigupgrader4to5.h"
#include "core/schema/coreschemaconfigupgrader5_2to6.h"
#include "core/schema/coreschemaconfigupgrader6_1to7.h"
#include "core/schema/coreschemaconfigupgrader7to8.h"
#include "core/schema/coreschemaconfigupgrader8to9.h"

namespace vrk::core {

std::unique_ptr<schemaconfig::SchemaConfigUpgrader> newCoreSchemaConfigUpgrader()
{
    using Empty = schemaconfig::SchemaConfigUpgrader::EmptyUpgrader;
    // The steps are listed in version order, each step's toVersion equal to the next step's
    // fromVersion, so 5 -> 5.1 -> 5.2 -> 6 and 6 -> 6.1 -> 7 stay connected without a gap.
    return std::make_unique<schemaconfig::SchemaConfigUpgrader>(QVector<schemaconfig::SchemaConfigUpgrader::Upgrader *>{
        new CoreSchemaConfigUpgrader1to2,
        new CoreSchemaConfigUpgrader2to3,
        new CoreSchemaConfigUpgrader3to4,
        new CoreSchemaConfigUpgrader4to5,
        new Empty(5, 5.1),
        new Empty(5.1, 5.2),
        new CoreSchemaConfigUpgrader5_2to6,
        new Empty(6, 6.1),
        new CoreSchemaConfigUpgrader6_1to7,
        new CoreSchemaConfigUpgrader7to8,
        new CoreSchemaConfigUpgrader8to9,
    });
}

} // namespace vrk::core
