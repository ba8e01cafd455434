/*
 * Resolves rules into full values and builds workflow option forms. A rule item is decoded by
 * Rule::fromMap, then its zone_id and workflow_id are looked up in per-call caches that fall back
 * to getZone and getWorkflow, which read the store. A form goes through three steps in order.
 * buildFormTree turns the nested "fields" lists into FormNode objects and counts them.
 * expandFormTree fills placeholders and replaces each repeater by per-value copies of its
 * sub-fields while keeping the field and entry totals. formTreeToMap turns the tree back into
 * nested maps. The root context is the only state shared between calls, read under m_contextLock.
 */
#include "common/rest/config/rulefeature.h"

#include "common/schemaconfig/schemaconfig.h"

#include <QReadLocker>

#include <algorithm>
#include <deque>
#include <vector>

namespace vrk::rest {

namespace {

const QString kFields = QStringLiteral("fields");
const QString kId = QStringLiteral("id");
const QString kType = QStringLiteral("type");

} // namespace

struct RuleFeature::FormNode
{
    // Shared pointers let a node move between lists during expansion without copying it; repeater
    // copies are made with deepCopy instead.
    QList<FormNodePtr> children;
    // The field's own map, including its original "fields" list, which formTreeToMap overwrites
    // when it writes the children's maps.
    QVariantMap field;
    // What the placeholders of field are resolved against.
    QVariantMap context;
};

namespace {

using FormNode = RuleFeature::FormNode;

} // namespace

RuleFeature::RuleFeature(AssetMap *, schemaconfig::SchemaConfig *schemaConfig) : m_schemaConfig(schemaConfig) {}

RuleFeature::~RuleFeature() = default;

QList<Rule> RuleFeature::listRules()
{
    const QVariantList items = m_schemaConfig->listItems(QStringLiteral("rule"));
    // Rules share a handful of zones and workflows: one blocking call and
    // one form build per id rather than per rule.
    QHash<quint64, Zone> zones;
    QHash<quint64, Workflow> workflows;
    QList<Rule> rules;
    rules.reserve(items.size());
    // The caches live only for this call, so a zone changed in the store is seen by the next call.
    for (const QVariant &item : items)
        rules.append(ruleFromItem(item.toMap(), zones, workflows));
    return rules;
}

Rule RuleFeature::ruleFromItem(const QVariantMap &item)
{
    // Fresh caches, so each call reads the rule's zone and workflow from the store.
    QHash<quint64, Zone> zones;
    QHash<quint64, Workflow> workflows;
    return ruleFromItem(item, zones, workflows);
}

Rule RuleFeature::ruleFromItem(const QVariantMap &item, QHash<quint64, Zone> &zones,
                               QHash<quint64, Workflow> &workflows)
{
    Rule rule;
    rule.fromMap(item);
    // A missing or non-numeric zone_id reads as 0 and is looked up and cached like any other id.
    const quint64 zoneId = item.value(QStringLiteral("zone_id")).toULongLong();
    auto zone = zones.constFind(zoneId);
    // insert returns the new entry's iterator, so either way zone ends up pointing at the cached
    // value.
    if (zone == zones.cend())
        zone = zones.insert(zoneId, getZone(zoneId));
    rule.zone = *zone;
    const quint64 workflowId = item.value(QStringLiteral("workflow_id")).toULongLong();
    auto workflow = workflows.constFind(workflowId);
    if (workflow == workflows.cend())
        workflow = workflows.insert(workflowId, getWorkflow(workflowId));
    rule.workflow = *workflow;
    return rule;
}

Zone RuleFeature::getZone(quint64 id)
{
    Zone zone;
    zone.fromMap(m_schemaConfig->getItem(QStringLiteral("zone"), id));
    return zone;
}

Workflow RuleFeature::getWorkflow(quint64 id)
{
    Workflow workflow;
    workflow.fromMap(m_schemaConfig->getItem(QStringLiteral("workflow"), id));
    return workflow;
}

// Each generic operation ignores its arguments: nothing is read or created, and error is left as
// it was.
QVariantMap RuleFeature::doGetEntity(int, quint64)
{
    return QVariantMap();
}

bool RuleFeature::doRemoveEntity(int, quint64)
{
    return false;
}

QVariantList RuleFeature::doListEntities(int)
{
    return QVariantList();
}

quint64 RuleFeature::doCreateEntity(int, const QVariantMap &, QString &)
{
    return 0;
}

bool RuleFeature::doModifyEntity(int, quint64, const QVariantMap &, QString &)
{
    return false;
}

void RuleFeature::workflowOptionsForm(const QVariantMap &definition, QVariantList &form) const
{
    qint64 fields = 0;
    const FormNodePtr root = buildFormTree(definition, fields);
    // The count is of fields written in the definition, checked before the context is copied or
    // any expansion work is done.
    if (fields > kMaxFormFields) {
        form = QVariantList();
        return;
    }
    {
        // The context is copied under the read lock, so expansion works on a snapshot and needs no
        // lock.
        QReadLocker lock(&m_contextLock);
        root->context = m_formContext;
    }
    if (!expandFormTree(root, fields)) {
        form = QVariantList();
        return;
    }
    // The root has no field of its own, so its map holds at most a "fields" entry; when that entry
    // is absent the form is an empty list.
    form = formTreeToMap(*root).value(kFields).toList();
}

RuleFeature::FormNodePtr RuleFeature::buildFormTree(const QVariantMap &definition, qint64 &fields)
{
    // An explicit stack instead of recursion, so deep nesting does not grow the call stack.
    const FormNodePtr root = FormNodePtr::create();
    std::vector<FormNode *> work;
    const QVariantList options = definition.value(QStringLiteral("wf_options")).toList();
    for (const QVariant &option : options) {
        const FormNodePtr node = FormNodePtr::create();
        node->field = option.toMap();
        root->children.append(node);
        // The raw pointers stay valid because each node is owned by its parent's children list,
        // and the root owns the first level.
        work.push_back(node.data());
    }
    // Top-level options count first; each popped node then adds its direct sub-fields, so every
    // node below the root is counted once. Example: two options, one with three sub-fields, give 2
    // + 3 = 5.
    fields = root->children.size();
    while (!work.empty()) {
        FormNode *node = work.back();
        work.pop_back();
        // A sub-field that is not a map becomes a node with an empty field.
        const QVariantList subFields = node->field.value(kFields).toList();
        for (const QVariant &subField : subFields) {
            const FormNodePtr child = FormNodePtr::create();
            child->field = subField.toMap();
            node->children.append(child);
            work.push_back(child.data());
        }
        fields += subFields.size();
    }
    return root;
}

namespace {

// Nodes, and entries of their fields, below and including node.
void measureSubtree(const FormNode &node, qint64 &nodes, qint64 &entries)
{
    // Called on repeater templates; its counts include the whole subtree because every copy
    // duplicates it.
    ++nodes;
    entries += node.field.size();
    for (const auto &child : node.children)
        measureSubtree(*child, nodes, entries);
}

// Each repeater value needs nodes of its own: the tree holds shared pointers, so copying only the
// children list would make every value's copy share, and overwrite, the same sub-fields.
QSharedPointer<FormNode> deepCopy(const FormNode &node)
{
    const auto copy = QSharedPointer<FormNode>::create();
    copy->field = node.field;
    copy->context = node.context;
    copy->children.reserve(node.children.size());
    for (const auto &child : node.children)
        copy->children.append(deepCopy(*child));
    return copy;
}

bool isPlaceholder(const QVariant &value)
{
    // Only QString values qualify; a byte array or a number is never a placeholder.
    if (value.userType() != QMetaType::QString)
        return false;
    const QString text = value.toString();
    // Example: "%label%" qualifies, "label%" does not.
    return text.startsWith(QLatin1Char('%')) && text.endsWith(QLatin1Char('%'));
}

// Only the field's own texts: values inside nested maps and lists are left
// as they are.
void fillPlaceholders(FormNode &node)
{
    // A field without placeholders stays shared with the template it was
    // copied from.
    const QVariantMap &field = node.field;
    if (std::none_of(field.cbegin(), field.cend(), isPlaceholder))
        return;
    // Every '%' is removed to form the key, so "%user.name%" looks up "user.name". A key missing
    // from the context leaves an invalid QVariant in the field.
    for (auto entry = node.field.begin(); entry != node.field.end(); ++entry) {
        if (!isPlaceholder(*entry))
            continue;
        *entry = node.context.value(entry->toString().remove(QLatin1Char('%')));
    }
}

} // namespace

bool RuleFeature::expandFormTree(const FormNodePtr &root, qint64 fields)
{
    const QVariant repeaterType(QStringLiteral("repeater"));
    // Map entries the copies hold of their own: a field changed from its
    // template's, and each value's context.
    qint64 copiedEntries = 0;
    // Parents are taken breadth first. Each parent's children list is rebuilt in walked, without
    // its repeaters, before those children are queued as parents.
    std::deque<FormNode *> work{root.data()};
    while (!work.empty()) {
        FormNode *parent = work.front();
        work.pop_front();
        // A repeater's copies are visited next, before the fields that
        // followed it, so that a copy that is a repeater expands in turn.
        std::deque<FormNodePtr> pending(parent->children.cbegin(), parent->children.cend());
        QList<FormNodePtr> walked;
        walked.reserve(parent->children.size());
        while (!pending.empty()) {
            const FormNodePtr child = std::move(pending.front());
            pending.pop_front();
            // Copies already carry their value's context; other nodes, including the sub-fields of
            // copies, inherit their parent's.
            if (child->context.isEmpty())
                child->context = parent->context;
            // Placeholders are filled before the type is read, so a repeater's "type", "values",
            // "key" and "empty_message" may themselves come from the context.
            fillPlaceholders(*child);
            // A repeater is never added to walked: it leaves the form, and only its copies remain.
            if (child->field.value(kType) != repeaterType) {
                walked.append(child);
                continue;
            }

            const QList<FormNodePtr> &templates = child->children;
            qint64 templateFields = 0;
            qint64 templateEntries = 0;
            for (const FormNodePtr &fieldTemplate : templates) {
                fieldTemplate->context = child->context;
                measureSubtree(*fieldTemplate, templateFields, templateEntries);
            }
            const QVariantList values = child->field.value(QStringLiteral("values")).toList();
            const QString key = child->field.value(QStringLiteral("key")).toString();
            const QString emptyMessage = child->field.value(QStringLiteral("empty_message")).toString();
            const bool showEmpty = values.isEmpty() && !emptyMessage.isEmpty();
            // The repeater and its templates leave the tree and their copies join it. Example: two
            // templates without sub-fields and three values give 3*2 + 0 - 1 - 2 = 3 more fields.
            // No values with an empty_message give 0*2 + 1 - 1 - 2 = -2.
            fields += qint64(values.size()) * templateFields + (showEmpty ? 1 : 0) - 1 - templateFields;
            if (fields > kMaxFormFields)
                return false;

            std::vector<FormNodePtr> copies;
            // Without templates no copies are made, whatever the values; only an empty message can
            // then take the repeater's place.
            if (!templates.isEmpty())
                copies.reserve(std::size_t(values.size()) * std::size_t(templates.size()));
            for (const QVariant &value : values) {
                if (templates.isEmpty())
                    break;
                const QVariantMap entries = value.toMap();
                // A value's copied fields cost templateEntries. Its context costs the parent
                // context plus its entries, counted only when it has entries, since otherwise it
                // shares the parent's map unchanged. Example: templates of 4 entries, a context of
                // 2 and a value of 3 entries add 4 + 2 + 3 = 9.
                copiedEntries += templateEntries + (entries.isEmpty() ? 0 : child->context.size() + entries.size());
                if (copiedEntries > kMaxFormEntries)
                    return false;
                // One context per value, shared by its copies and, through
                // them, by their sub-fields.
                QVariantMap context = child->context;
                // A value entry replaces a context entry of the same key.
                for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry)
                    context.insert(entry.key(), entry.value());
                // Example: with key "name" and the value {name: "a"}, a template with id "port"
                // gets the id "a.port"; a value without that key gives ".port".
                const QString prefix = entries.value(key).toString();
                for (const FormNodePtr &fieldTemplate : templates) {
                    FormNodePtr copy = deepCopy(*fieldTemplate);
                    copy->context = context;
                    copy->field.insert(kId, QStringLiteral("%1.%2").arg(prefix, copy->field.value(kId).toString()));
                    copies.push_back(std::move(copy));
                }
            }
            // This node is the one extra field counted in the total above. Its context is empty,
            // so it inherits the parent's when walked.
            if (showEmpty) {
                const FormNodePtr message = FormNodePtr::create();
                message->field = QVariantMap{{kType, QStringLiteral("statictext")},
                                             {kId, QStringLiteral("empty")},
                                             {QStringLiteral("display_name"), emptyMessage}};
                copies.push_back(message);
            }
            // Inserted at the front in value order, so the copies take the repeater's place in the
            // form and are walked next.
            pending.insert(pending.begin(), std::make_move_iterator(copies.begin()),
                           std::make_move_iterator(copies.end()));
        }
        // The original children list, repeaters included, is dropped here, and the repeaters'
        // templates go with it.
        parent->children = std::move(walked);
        for (const FormNodePtr &child : parent->children)
            work.push_back(child.data());
    }
    return true;
}

QVariantMap RuleFeature::formTreeToMap(const FormNode &node)
{
    // Recursive: the result mirrors the tree, with each node's field and its children's maps under
    // "fields".
    QVariantMap result = node.field;
    QVariantList children;
    children.reserve(node.children.size());
    for (const FormNodePtr &child : node.children)
        children.append(formTreeToMap(*child));
    // A container type keeps an empty "fields" list even without children, such as a group whose
    // repeater had no values.
    if (!children.isEmpty() || schemaconfig::isContainerFieldType(node.field.value(kType).toString()))
        result.insert(kFields, children);
    return result;
}

} // namespace vrk::rest
