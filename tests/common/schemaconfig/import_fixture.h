#pragma once
// A store for import and export tests: the ordered item type "rule" and the
// unordered "zone" checked by field descriptions, the page "general", two
// rules, secrets in a zone's option values and a page, and a one-step
// upgrade chain from 8 to 9 that renames a zone's "old_name" to "name".
//
//   auto chain = test::renameChain();
//   test::ImportStore store(test::importDocument());   // also its default
//   store.setUpgrader(chain.get());
//   store.loadNewConfigurationVariant_slot(test::importDocument());
//   QVariantMap next = test::importDocument();
//   test::setPath(next, {"config", "page.general", "values", "level"}, 6);

#include "common/audit/auditlog.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "schemaconfig_fixture.h"

#include <QStringList>

#include <initializer_list>
#include <memory>

namespace test {

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaConfigUpgrader;

// The secret texts of importDocument(); none may appear in a record or a
// log line.
inline const QStringList &importSecrets()
{
    static const QStringList secrets{QStringLiteral("key-1"), QStringLiteral("pw-1"), QStringLiteral("pw-2")};
    return secrets;
}

// Names are not required by field checks, so a rule asks for them; the
// second rule fails without a message.
inline QVariantMap importSchema()
{
    return jsonMap(R"json({
        "schema-version": 9,
        "item_types": [{"name": "rule", "config_key": "policy.rule.rule", "ordered": true},
                       {"name": "zone", "config_key": "policy.zone.zone"}],
        "pages": [{"name": "general", "config_key": "page.general"}],
        "rules": [{"name": "names", "message": "Every item needs a name",
                   "expression": "['policy.rule.rule', 'policy.zone.zone'].every(function (key) { return config[key].items.every(function (item) { return item.active === false || (typeof item.name === 'string' && item.name.length > 0); }); })"},
                  {"name": "level", "message": "", "expression": "config['page.general'].values.level !== 13"}],
        "config": {
            "policy.rule.rule": {"type": "group", "fields": [{"type": "string", "id": "name", "min": 1},
                                                             {"type": "number", "id": "priority", "min": 0}]},
            "policy.zone.zone": {"type": "group", "fields": [{"type": "string", "id": "name", "min": 1}]},
            "page.general": {"type": "group", "fields": [{"type": "number", "id": "level", "min": 0, "max": 100}]}}})json");
}

// Every item carries "last_modified", so publishing stamps none.
inline QVariantMap importDocument()
{
    return jsonMap(R"({"schema-version": 9, "config-serial": 3, "config": {
        "policy.rule.rule": {"items": [
            {"id": 1, "name": "R1", "active": true, "mutable": true, "priority": 1, "last_modified": 11},
            {"id": 2, "name": "R2", "active": true, "mutable": true, "priority": 2, "last_modified": 12},
            {"id": 3, "name": "R3", "active": true, "mutable": true, "priority": 3, "last_modified": 13}],
            "order": [2, 1, 3]},
        "policy.zone.zone": {"items": [
            {"id": 1, "name": "Z1", "active": true, "mutable": true, "last_modified": 21,
             "option_values": {"lookup.api_key": "key-1", "lookup.enabled": true,
                               "proxy": {"user": "u", "password": "pw-2"}}},
            {"id": 2, "name": "Z2", "active": false, "mutable": true, "last_modified": 22},
            {"id": 3, "name": "Z3", "active": true, "mutable": true, "last_modified": 23}]},
        "page.general": {"values": {"level": 5, "flag": 1, "proxy_password": "pw-1"}}}})");
}

// The document of a successful import: R1 changed, R2 gone, R4 new, Z1
// turned inactive, Z4 new, the rest unchanged.
inline QVariantMap importNextDocument()
{
    return jsonMap(R"({"schema-version": 9, "config-serial": 8, "config": {
        "policy.rule.rule": {"items": [
            {"id": 4, "name": "R4", "active": true, "mutable": true, "priority": 4, "last_modified": 14},
            {"id": 3, "name": "R3", "active": true, "mutable": true, "priority": 3, "last_modified": 13},
            {"id": 1, "name": "R1", "active": true, "mutable": true, "priority": 10, "last_modified": 11}],
            "order": [3, 1, 4]},
        "policy.zone.zone": {"items": [
            {"id": 1, "name": "Z1", "active": false, "mutable": true, "last_modified": 21,
             "option_values": {"lookup.api_key": "key-1", "lookup.enabled": true,
                               "proxy": {"user": "u", "password": "pw-2"}}},
            {"id": 2, "name": "Z2", "active": false, "mutable": true, "last_modified": 22},
            {"id": 3, "name": "Z3", "active": true, "mutable": true, "last_modified": 23},
            {"id": 4, "name": "Z4", "active": true, "mutable": true, "last_modified": 24}]},
        "page.general": {"values": {"level": 5, "flag": 1, "proxy_password": "pw-1"}}}})");
}

inline QVariant valueAt(const QVariantMap &map, std::initializer_list<const char *> path)
{
    QVariant value = map;
    for (const char *key : path) {
        if (value.userType() == QMetaType::QVariantList)
            value = value.toList().value(QByteArray(key).toInt());
        else
            value = value.toMap().value(QString::fromUtf8(key));
    }
    return value;
}

// Sets the value at path, or removes it when remove is set; a number names
// a list index.
inline void setPath(QVariant &node, const char *const *key, const char *const *end, const QVariant &value,
                    bool remove)
{
    if (node.userType() == QMetaType::QVariantList) {
        QVariantList list = node.toList();
        const int index = QByteArray(*key).toInt();
        if (key + 1 == end) {
            if (remove)
                list.removeAt(index);
            else
                list[index] = value;
        } else {
            setPath(list[index], key + 1, end, value, remove);
        }
        node = list;
        return;
    }
    QVariantMap map = node.toMap();
    const QString name = QString::fromUtf8(*key);
    if (key + 1 == end) {
        if (remove)
            map.remove(name);
        else
            map.insert(name, value);
    } else {
        QVariant child = map.value(name);
        setPath(child, key + 1, end, value, remove);
        map.insert(name, child);
    }
    node = map;
}

inline void setPath(QVariantMap &map, std::initializer_list<const char *> path, const QVariant &value)
{
    QVariant node = map;
    setPath(node, path.begin(), path.end(), value, false);
    map = node.toMap();
}

inline void removePath(QVariantMap &map, std::initializer_list<const char *> path)
{
    QVariant node = map;
    setPath(node, path.begin(), path.end(), QVariant(), true);
    map = node.toMap();
}

// The text a record or log line may show of a document.
inline QString maskedJson(const QVariant &value)
{
    QVariant masked = value;
    return vrk::audit::maskSensitiveKeys(masked);
}

class RenameZoneNames : public SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 8; }
    double toVersion() const override { return 9; }
    QVariantMap upgrade(QVariantMap configuration) const override
    {
        QVariantMap config = configuration.value(QStringLiteral("config")).toMap();
        if (!config.contains(QStringLiteral("policy.zone.zone")))
            return configuration;
        QVariantMap zones = config.value(QStringLiteral("policy.zone.zone")).toMap();
        QVariantList items = zones.value(QStringLiteral("items")).toList();
        for (QVariant &element : items) {
            QVariantMap item = element.toMap();
            if (item.contains(QStringLiteral("old_name")))
                item.insert(QStringLiteral("name"), item.take(QStringLiteral("old_name")));
            element = item;
        }
        zones.insert(QStringLiteral("items"), items);
        config.insert(QStringLiteral("policy.zone.zone"), zones);
        configuration.insert(QStringLiteral("config"), config);
        return configuration;
    }
};

inline std::unique_ptr<SchemaConfigUpgrader> renameChain()
{
    return std::make_unique<SchemaConfigUpgrader>(QVector<SchemaConfigUpgrader::Upgrader *>{new RenameZoneNames});
}

class ImportStore : public SchemaConfig
{
public:
    explicit ImportStore(QVariantMap defaultConfiguration = QVariantMap())
        : SchemaConfig(std::move(defaultConfiguration), importSchema(),
                       &vrk::schemaconfig::SchemaFieldValidator::build)
    {
    }
    using SchemaConfig::currentConfiguration;

    // Owner thread.
    QVariantMap stored() const { return configurationToMap(currentConfiguration(), MapForm::Stored); }
};

} // namespace test
