#pragma once
// A small schema for store tests: the ordered item type "rule", the
// unordered "zone" and the page "general", each with a scripted validator.
//
//   test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
//   test::PublishReceiver receiver(store);      // records texts, answers true
//   SchemaConfig::Configuration c = store.currentConfiguration();

#include "common/schemaconfig/schemaconfig.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace test {

using vrk::schemaconfig::SchemaConfig;

inline QVariantMap jsonMap(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// The digest history rows hold of a text.
inline QString md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

inline QString compactJson(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

inline QVariantMap fixtureSchema(const char *rules = "[]")
{
    QVariantMap schema = jsonMap(R"({
        "schema-version": 9,
        "item_types": [{"name": "rule", "config_key": "policy.rule.rule", "ordered": true},
                       {"name": "zone", "config_key": "policy.zone.zone"}],
        "pages": [{"name": "general", "config_key": "page.general"}],
        "config": {"policy.rule.rule": {"type": "group", "tag": "rule"},
                   "policy.zone.zone": {"type": "group", "tag": "zone"},
                   "page.general": {"type": "group", "tag": "general"}}})");
    schema.insert(QStringLiteral("rules"), QJsonDocument::fromJson(QByteArray(rules)).toVariant());
    return schema;
}

// Answers from its script; remembers the description it was built from.
class ScriptedValidator : public SchemaConfig::FieldValidator
{
public:
    explicit ScriptedValidator(QVariantMap description) : description(std::move(description)) {}
    bool validate(SchemaConfig::ValidationContext &context, bool whole) const override
    {
        return script ? script(context, whole) : true;
    }

    QVariantMap description;
    std::function<bool(SchemaConfig::ValidationContext &, bool)> script;
};

struct ScriptedValidators
{
    static SchemaConfig::FieldValidatorFactory factory()
    {
        return [](const QVariantMap &description) { return std::make_shared<ScriptedValidator>(description); };
    }
};

// Exposes what the tests look at and records every prepared item's name.
class TestStore : public SchemaConfig
{
public:
    TestStore(QVariantMap schema, const FieldValidatorFactory &factory)
        : SchemaConfig(QVariantMap(), std::move(schema), factory)
    {
    }
    using SchemaConfig::currentConfiguration;
    using SchemaConfig::registeredGenerators;

    QStringList prepared;

protected:
    void prepareItem(QVariantMap &item) override
    {
        prepared << item.value(QStringLiteral("name")).toString();
        SchemaConfig::prepareItem(item);
    }
};

// Stands in for the database side: keeps every published text and answers
// the chosen flag.
class PublishReceiver
{
public:
    explicit PublishReceiver(SchemaConfig &store, bool answer = true) : m_answer(answer)
    {
        m_connection = QObject::connect(&store, &SchemaConfig::newConfiguration_signal,
                                        [this](const QString &text, bool *success) {
                                            texts << text;
                                            *success = m_answer;
                                        });
    }
    ~PublishReceiver() { QObject::disconnect(m_connection); }

    QStringList texts;

private:
    bool m_answer;
    QMetaObject::Connection m_connection;
};

// Appends its tag to the item's "trace" list.
class TracingPreProcessor : public SchemaConfig::PreProcessor
{
public:
    explicit TracingPreProcessor(QString tag) : m_tag(std::move(tag)) {}
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        QVariantMap processed = item;
        QVariantList trace = processed.value(QStringLiteral("trace")).toList();
        trace << m_tag;
        processed.insert(QStringLiteral("trace"), trace);
        return processed;
    }

private:
    QString m_tag;
};

} // namespace test
