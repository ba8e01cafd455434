#pragma once
// What a rule reads as "config": a fresh object for every rule, whose
// entries are converted from the configuration only when the rule first
// reads them. A rule thus pays for the entries it reads, and still never
// sees what another rule wrote: each gets objects of its own. Whatever a
// rule does with it, it sees what a whole conversion gives: a look at what
// a property is, or a change to it, converts first.
//
//   RuleConfig ruleConfig(engine, store);   // one per engine, same thread
//   ruleConfig.begin(configMap);
//   for (const ConfigRule &rule : rules) {
//       global.setProperty("config", ruleConfig.fresh());
//       engine.evaluate(rule.expression);
//   }
//   ruleConfig.end(global.property("config"));
//
// end() keeps the last rule's object until the next end(), so that the
// heap an emptied engine may hand back to the system is still there for the
// next check's conversion (schemaconfig_bench's keep and drop pair measures
// what that saves on a machine). A check without rules calls end() alone.
//
// An object a rule keeps past end() still reads the configuration it was
// made from. Installs its own forms of the builtins that describe or define
// properties into the engine. Thread safety: none; the thread of the engine
// only.

#include <QJSEngine>
#include <QJSValue>
#include <QObject>
#include <QVariantMap>

namespace vrk::schemaconfig::detail {

class RuleConfig : public QObject
{
    Q_OBJECT

public:
    RuleConfig(QJSEngine &engine, QObject *parent);

    void begin(const QVariantMap &config);
    QJSValue fresh();
    void end(const QJSValue &last);

    // Called by the objects fresh() makes, on a rule's first read of an
    // entry of the configuration begin() was given.
    Q_INVOKABLE QVariant entry(const QVariant &snapshot, const QString &key) const;

private:
    QJSEngine &m_engine;
    QJSValue m_snapshot;
    QJSValue m_make;
    QJSValue m_self;
    QJSValue m_keys;
    QJSValue m_last;
};

} // namespace vrk::schemaconfig::detail
