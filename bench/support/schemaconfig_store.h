#pragma once
// Pieces the configuration store's benchmarks build their stores and
// documents from.
//
//   BenchStore store(QVariantMap(), schema, vrk::bench::acceptAll());
//   items << vrk::bench::generatedItem(id, QStringLiteral("Rule %1").arg(id));

#include "common/schemaconfig/schemaconfig.h"

#include <QString>
#include <QVariantMap>

#include <memory>

namespace vrk::bench {

// A store whose current configuration the benchmark may read.
class BenchStore : public schemaconfig::SchemaConfig
{
public:
    using SchemaConfig::currentConfiguration;
    using SchemaConfig::SchemaConfig;
};

// Field checks that accept every value, so the figure is the store's own.
inline schemaconfig::SchemaConfig::FieldValidatorFactory acceptAll()
{
    class AcceptAll : public schemaconfig::SchemaConfig::FieldValidator
    {
    public:
        bool validate(schemaconfig::SchemaConfig::ValidationContext &, bool) const override { return true; }
    };
    return [](const QVariantMap &) { return std::make_shared<AcceptAll>(); };
}

// The keys every item carries, with values that differ from item to item.
inline QVariantMap generatedItem(quint64 id, const QString &name, bool active = true)
{
    return {{"id", id},
            {"active", active},
            {"mutable", true},
            {"last_modified", qint64(1700000000000) + qint64(id)},
            {"name", name},
            {"description", QStringLiteral("Generated item %1").arg(id)}};
}

} // namespace vrk::bench
