#pragma once
// The entity feature of zones, rules and workflows. They are items of the
// configuration store ("zone", "rule", "workflow"), changed through the
// store's own item operations, so the generic entity operations answer
// without changing anything. The feature reads rules with their zone and
// workflow resolved, and builds a workflow's option form from the
// definition's "wf_options": placeholders ("%label%") filled from the
// context, repeaters expanded once per value.
//
//   vrk::rest::RuleFeature rules(&assets, &store);
//   for (const vrk::rest::Rule &rule : rules.listRules())
//       use(rule.name, rule.zone.networks, rule.workflow.name);
//   QVariantList form;
//   rules.workflowOptionsForm(item.value("workflow").toMap(), form);
//
// A form of more than kMaxFormFields fields, before or while its repeaters
// expand, is given as an empty form: nested repeaters multiply, and a few
// kilobytes of definition would otherwise make millions of fields on every
// read of the workflow. So is one whose copies would hold more than
// kMaxFormEntries map entries of their own (copied fields, and a context
// per repeater value): a few wide maps would otherwise be copied as often.
//
// Thread safety: listRules, ruleFromItem, getZone, getWorkflow and
// workflowOptionsForm may run on any thread at once; the first four use the
// store's public calls, so the store's owner thread must run its event loop.

#include "common/base/assetregistry.h"
#include "common/rest/config/configfeature.h"
#include "common/rest/config/rule.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QVariantList>
#include <QVariantMap>

namespace vrk::schemaconfig {
class SchemaConfig;
} // namespace vrk::schemaconfig

namespace vrk::rest {

class RuleFeature : public ConfigFeature
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxFormFields = 100000;
    // Ten per field at the field bound.
    static constexpr qint64 kMaxFormEntries = 1000000;

    // One field of a form being built; defined and used only where forms
    // are built.
    struct FormNode;

    // The asset map is not used; the store must outlive the feature.
    RuleFeature(AssetMap *assets, schemaconfig::SchemaConfig *schemaConfig);
    ~RuleFeature() override;

    // The active rules in the store's order. Each distinct zone and workflow
    // is read once per call; an id that names no active item gives a default
    // one with id 0.
    QList<Rule> listRules();
    Rule ruleFromItem(const QVariantMap &item);
    Zone getZone(quint64 id);
    Workflow getWorkflow(quint64 id);

    // Replaces form with the option form of the workflow definition.
    void workflowOptionsForm(const QVariantMap &definition, QVariantList &form) const;

protected:
    // Rules, zones and workflows change through the store: these change
    // nothing and say so, so the base audits no change that never happened.
    QVariantMap doGetEntity(int type, quint64 id) override;
    bool doRemoveEntity(int type, quint64 id) override;
    QVariantList doListEntities(int type) override;
    quint64 doCreateEntity(int type, const QVariantMap &data, QString &error) override;
    bool doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error) override;

private:
    using FormNodePtr = QSharedPointer<FormNode>;

    Rule ruleFromItem(const QVariantMap &item, QHash<quint64, Zone> &zones, QHash<quint64, Workflow> &workflows);

    // The tree mirrors the nesting of "fields" lists; fields counts its nodes
    // below the root.
    static FormNodePtr buildFormTree(const QVariantMap &definition, qint64 &fields);
    // Fills placeholders and expands repeaters; false, leaving the tree half
    // expanded, when the tree would pass kMaxFormFields or its copies
    // kMaxFormEntries.
    static bool expandFormTree(const FormNodePtr &root, qint64 fields);
    static QVariantMap formTreeToMap(const FormNode &node);

    schemaconfig::SchemaConfig *m_schemaConfig;
    mutable QReadWriteLock m_contextLock;
    // The root context of every form; nothing fills it yet.
    QVariantMap m_formContext;
};

} // namespace vrk::rest
