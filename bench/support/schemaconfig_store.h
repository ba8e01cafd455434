#pragma once
// Pieces the configuration store's benchmarks build their stores and
// documents from.
//
//   BenchStore store(QVariantMap(), schema, vrk::bench::acceptAll());
//   items << vrk::bench::generatedItem(id, QStringLiteral("Rule %1").arg(id));

#include "common/schemaconfig/schemaconfig.h"

#include <QString>
#include <QVariantList>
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

// Three item types (rules ordered) and settings pages, no rules: the shape of
// the core's schema at the size a benchmark needs.
inline QVariantMap pagedSchema(int pages)
{
    QVariantList itemTypes{
        QVariantMap{{"name", "rule"}, {"config_key", "policy.rule.rule"}, {"ordered", true}},
        QVariantMap{{"name", "workflow"}, {"config_key", "policy.workflow.workflow"}},
        QVariantMap{{"name", "zone"}, {"config_key", "policy.zone.zone"}},
    };
    QVariantMap config{
        {"policy.rule.rule", QVariantMap{{"type", "group"}}},
        {"policy.workflow.workflow", QVariantMap{{"type", "group"}}},
        {"policy.zone.zone", QVariantMap{{"type", "group"}}},
    };
    QVariantList pageList;
    for (int p = 0; p < pages; ++p) {
        const QString key = QStringLiteral("page.settings%1").arg(p);
        pageList << QVariantMap{{"name", QStringLiteral("settings%1").arg(p)}, {"config_key", key}};
        config.insert(key, QVariantMap{{"type", "group"}});
    }
    return {{"schema-version", 9}, {"item_types", itemTypes}, {"pages", pageList}, {"config", config}};
}

// A mix of the value kinds a real option map holds.
inline QVariantMap optionValues(int seed, int count)
{
    QVariantMap values;
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("scan.option_group_%1.setting_value_%2").arg(i % 7).arg(i);
        switch ((seed + i) % 5) {
        case 0:
            values.insert(key, (seed * 31 + i) % 100000);
            break;
        case 1:
            values.insert(key, (seed + i) % 2 == 0);
            break;
        case 2:
            values.insert(key, QStringLiteral("value text %1 of item %2").arg(i).arg(seed));
            break;
        case 3:
            values.insert(key, QVariantList{QStringLiteral("exe"), QStringLiteral("dll"), QStringLiteral("zip"),
                                            (seed + i) % 1000});
            break;
        default:
            values.insert(key, QVariantMap{{"enabled", true}, {"limit", i * 10}, {"label", QStringLiteral("row")}});
            break;
        }
    }
    return values;
}

// The document with its first rule's description set to a text no earlier
// call gave (serial counts the calls), so that every import of it stores a
// new configuration.
inline QVariantMap withChangedRule(QVariantMap document, int serial)
{
    QVariantMap config = document.value(QStringLiteral("config")).toMap();
    QVariantMap rules = config.value(QStringLiteral("policy.rule.rule")).toMap();
    QVariantList items = rules.value(QStringLiteral("items")).toList();
    QVariantMap item = items.value(0).toMap();
    item.insert(QStringLiteral("description"), QStringLiteral("changed %1").arg(serial));
    items[0] = item;
    rules.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rule.rule"), rules);
    document.insert(QStringLiteral("config"), config);
    return document;
}

} // namespace vrk::bench
