#pragma once
// Core step 6.1 -> 7: adds the ready-made storage rule "Ostravel" from a
// rule document built into the program, with the next free rule id, to a
// document that has a rule entry and no rule of that name.
//
//   CoreSchemaConfigUpgrader6_1to7 step;
//   QVariantMap version7 = step.apply(version6_1);  // throws vrk::Exception
//
// The rule document's path is a constructor argument so tests can point it
// at broken files.

#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QString>

namespace vrk::core {

class CoreSchemaConfigUpgrader6_1to7 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    // The default is the rule document built into this library.
    explicit CoreSchemaConfigUpgrader6_1to7(const QString &rulePath = defaultRulePath());

    double fromVersion() const override { return 6.1; }
    double toVersion() const override { return 7; }
    QVariantMap upgrade(QVariantMap configuration) const override;

    static QString defaultRulePath();

private:
    QVariantMap loadRule() const;

    QString m_rulePath;
};

} // namespace vrk::core
