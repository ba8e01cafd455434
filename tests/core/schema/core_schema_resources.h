#pragma once
// The core's embedded schema documents as tests read them, and a store built
// from the core's schema and default configuration whose current
// configuration tests may look at.
//
//   test::CoreStore store;
//   const QVariantMap rule = test::coreSchemaResource(QStringLiteral("rule_quelt.json"));
//   store.validateItem(QStringLiteral("rule"), rule, error, nullptr, store.currentConfiguration());
//
// A resource that cannot be read reads as a map naming it, so a comparison
// that fails shows which one.

#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "support/json_text.h"

#include <QFile>
#include <QString>
#include <QVariantMap>

// A resource compiled into a static library registers itself only when
// asked, and only from outside any namespace.
inline void registerCoreSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
}

namespace test {

// A document under ":/schema/core/", by file name.
inline QVariantMap coreSchemaResource(const QString &name)
{
    static const bool registered = (registerCoreSchemaResources(), true);
    Q_UNUSED(registered);
    QFile file(QStringLiteral(":/schema/core/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {{QStringLiteral("unreadable resource"), name}};
    return jsonMap(file.readAll());
}

class CoreStore : public vrk::schemaconfig::SchemaConfig
{
public:
    using SchemaConfig::currentConfiguration;
    using SchemaConfig::SchemaConfig;

    // On the core's own default configuration and schema.
    CoreStore()
        : SchemaConfig(coreSchemaResource(QStringLiteral("default.json")),
                       coreSchemaResource(QStringLiteral("schema.json")),
                       &vrk::schemaconfig::SchemaFieldValidator::build)
    {
    }
};

} // namespace test
