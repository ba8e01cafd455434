#pragma once
// A store over the small test schema (ordered "rule", unordered "zone", page
// "general") whose validators each test scripts by tag, and a publishing
// receiver whose answer a test can change.
//
//   test::Checks checks;
//   test::ScriptedStore store(checks, test::fixtureSchema());
//   test::SwitchableReceiver receiver(store);        // answers true
//   checks.set("zone", [](auto &context) { return !context.root.contains("port"); });
//   receiver.answer = false;                          // publishing now fails

#include "common/schemaconfig/schemaconfig.h"
#include "schemaconfig_fixture.h"

#include <QMap>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace test {

// Validators built per description "tag"; a tag without a script accepts.
// Scripts are set before the store is called; they run on its owner thread.
class Checks
{
public:
    using Script = std::function<bool(SchemaConfig::ValidationContext &)>;

    void set(const QString &tag, Script script) { m_scripts->insert(tag, std::move(script)); }
    void clear() { m_scripts->clear(); }

    SchemaConfig::FieldValidatorFactory factory() const
    {
        return [scripts = m_scripts](const QVariantMap &description) {
            return std::make_shared<Validator>(scripts, description.value(QStringLiteral("tag")).toString());
        };
    }

private:
    using Scripts = QMap<QString, Script>;

    class Validator : public SchemaConfig::FieldValidator
    {
    public:
        Validator(std::shared_ptr<Scripts> scripts, QString tag) : m_scripts(std::move(scripts)), m_tag(std::move(tag)) {}
        bool validate(SchemaConfig::ValidationContext &context, bool) const override
        {
            const Script script = m_scripts->value(m_tag);
            return script ? script(context) : true;
        }

    private:
        std::shared_ptr<Scripts> m_scripts;
        QString m_tag;
    };

    std::shared_ptr<Scripts> m_scripts = std::make_shared<Scripts>();
};

class ScriptedStore : public SchemaConfig
{
public:
    ScriptedStore(const Checks &checks, QVariantMap schema, QVariantMap defaultConfiguration = QVariantMap())
        : SchemaConfig(std::move(defaultConfiguration), std::move(schema), checks.factory())
    {
    }
    using SchemaConfig::currentConfiguration;
    using SchemaConfig::repairCount;
};

// Keeps every published text and answers `answer`; called on the
// publishing thread.
class SwitchableReceiver
{
public:
    explicit SwitchableReceiver(SchemaConfig &store)
    {
        m_connection = QObject::connect(&store, &SchemaConfig::newConfiguration_signal,
                                        [this](const QString &text, bool *success) {
                                            QMutexLocker lock(&m_mutex);
                                            m_texts << text;
                                            *success = answer.load();
                                        });
    }
    ~SwitchableReceiver() { QObject::disconnect(m_connection); }

    QStringList texts() const
    {
        QMutexLocker lock(&m_mutex);
        return m_texts;
    }

    std::atomic<bool> answer{true};

private:
    mutable QMutex m_mutex;
    QStringList m_texts;
    QMetaObject::Connection m_connection;
};

} // namespace test
