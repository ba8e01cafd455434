#include "common/schemaconfig/ruleconfig.h"

#include <QQmlEngine>
#include <QStringList>

namespace vrk::schemaconfig::detail {

namespace {

// Each entry starts as a getter that converts it and turns itself into the
// plain property a whole conversion would have made; writing it first does
// the same without converting. Object.defineProperty is taken once, so a
// rule that replaces it changes nothing here.
const char kMake[] = R"((function () {
    var define = Object.defineProperty;
    return function (source, keys) {
        var config = {};
        function lazy(key) {
            function settle(value) {
                define(config, key, {value: value, writable: true, enumerable: true, configurable: true});
                return value;
            }
            define(config, key, {
                enumerable: true,
                configurable: true,
                get: function () { return settle(source.entry(key)); },
                set: settle
            });
        }
        for (var i = 0; i < keys.length; ++i)
            lazy(keys[i]);
        return config;
    };
})())";

} // namespace

RuleConfig::RuleConfig(QJSEngine &engine, QObject *parent)
    : QObject(parent), m_engine(engine)
{
    // The engine must never delete what it only borrows.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

void RuleConfig::begin(const QVariantMap &config)
{
    if (m_make.isUndefined()) {
        m_make = m_engine.evaluate(QString::fromLatin1(kMake));
        m_self = m_engine.newQObject(this);
    }
    m_config = config;
    m_keys = m_engine.toScriptValue(QStringList(config.keys()));
}

QJSValue RuleConfig::fresh()
{
    return m_make.call({m_self, m_keys});
}

void RuleConfig::end()
{
    m_config.clear();
    m_keys = QJSValue();
}

QVariant RuleConfig::entry(const QString &key) const
{
    return m_config.value(key);
}

} // namespace vrk::schemaconfig::detail
