/*
 * Turns a schema's field description into a tree of checks and tests configuration maps against
 * it. Builder walks the description, strictly for the schema (a broken description throws
 * Exception) and leniently for the workflow definition under the checked map's
 * "workflow"/"wf_options" (a bad field is dropped). Group-like fields are flattened into their
 * parent's scope, and repeaters are expanded into copies. validate then runs checkScope over the
 * map, which dispatches each node to checkValue, checkList or checkEntry. Every failure goes
 * through a Report, which writes to the Outcome shared with the context's failedField and
 * invalidFields. The Report's mode decides whether a failure stops the check, is recorded as a
 * text or as a one-element list, or collapses into the enclosing key.
 */
#include "common/schemaconfig/schemafieldvalidator.h"

#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/schemaconfig/schemavaluechecks.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QVariantList>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vrk::schemaconfig {

namespace {

using valuecheck::isUnset;

// Keys read by more than one function; the two words used only by descriptionWords are spelled
// there.
const QString kType = QStringLiteral("type");
const QString kId = QStringLiteral("id");
const QString kFields = QStringLiteral("fields");
const QString kMin = QStringLiteral("min");
const QString kMax = QStringLiteral("max");
const QString kRegex = QStringLiteral("regex");
const QString kUnique = QStringLiteral("unique");
const QString kValidator = QStringLiteral("validator");
const QString kValues = QStringLiteral("values");
const QString kKey = QStringLiteral("key");
const QString kEmptyMessage = QStringLiteral("empty_message");
const QString kOptionValues = QStringLiteral("option_values");
const QString kWorkflow = QStringLiteral("workflow");
const QString kWfOptions = QStringLiteral("wf_options");

// What a node checks. Several type names can share one kind: "group", "row" and "advanced_setting"
// are all Group.
enum class Kind : quint8 {
    String,
    Number,
    Bool,
    Address,
    Select,
    RemoteSelector,
    SelectList,
    StringList,
    AddressList,
    ObjectList,
    Feature,
    WfOptions,
    Group,
    Repeater,
    StaticText,
};

// The description words, one bit each, so a type lists the words it uses.
enum Word : quint32 {
    WType = 1u << 0,
    WId = 1u << 1,
    WDisplayName = 1u << 2,
    WLabels = 1u << 3,
    WFields = 1u << 4,
    WMin = 1u << 5,
    WMax = 1u << 6,
    WRegex = 1u << 7,
    WUnique = 1u << 8,
    WValidator = 1u << 9,
    WValues = 1u << 10,
    WKey = 1u << 11,
    WEmptyMessage = 1u << 12,
};

// Every key a description may carry in strict mode. A key absent here is refused as unknown; a key
// present here but not in its type's word bits is refused as not applying.
const QHash<QString, quint32> &descriptionWords()
{
    static const QHash<QString, quint32> words = {
        {kType, WType},
        {kId, WId},
        {QStringLiteral("display_name"), WDisplayName},
        {QStringLiteral("labels"), WLabels},
        {kFields, WFields},
        {kMin, WMin},
        {kMax, WMax},
        {kRegex, WRegex},
        {kUnique, WUnique},
        {kValidator, WValidator},
        {kValues, WValues},
        {kKey, WKey},
        {kEmptyMessage, WEmptyMessage},
    };
    return words;
}

// holdsValue marks a field that names a key of the checked map and so needs a non-empty id; words
// is the bit set of the description keys its type allows.
struct TypeInfo
{
    Kind kind;
    bool holdsValue;
    quint32 words;
};

// A type's word bits decide which read* steps apply. "string" allows min, max, regex and
// validator, for example, so a "bool" field carrying "min" is refused by checkWords in strict
// mode.
const QHash<QString, TypeInfo> &fieldTypes()
{
    constexpr quint32 common = WType | WId | WDisplayName | WLabels;
    constexpr quint32 bounds = WMin | WMax;
    static const QHash<QString, TypeInfo> types = {
        {QStringLiteral("string"), {Kind::String, true, common | bounds | WRegex | WValidator}},
        {QStringLiteral("number"), {Kind::Number, true, common | bounds | WValidator}},
        {QStringLiteral("bool"), {Kind::Bool, true, common}},
        {QStringLiteral("address"), {Kind::Address, true, common}},
        {QStringLiteral("select"), {Kind::Select, true, common | WValues}},
        {QStringLiteral("remoteselector"), {Kind::RemoteSelector, true, common | WValues}},
        {QStringLiteral("selectlist"), {Kind::SelectList, true, common | WValues | bounds | WUnique}},
        {QStringLiteral("stringlist"), {Kind::StringList, true, common | bounds | WUnique | WRegex | WValidator}},
        {QStringLiteral("addresslist"), {Kind::AddressList, true, common | bounds | WUnique}},
        {QStringLiteral("objectlist"), {Kind::ObjectList, true, common | WFields | bounds | WUnique}},
        {QStringLiteral("feature"), {Kind::Feature, true, common | WFields}},
        {QStringLiteral("wf_options"), {Kind::WfOptions, true, common | WFields}},
        {QStringLiteral("group"), {Kind::Group, false, common | WFields}},
        {QStringLiteral("row"), {Kind::Group, false, common | WFields}},
        {QStringLiteral("advanced_setting"), {Kind::Group, false, common | WFields}},
        {QStringLiteral("repeater"), {Kind::Repeater, false, common | WFields | WValues | WKey | WEmptyMessage}},
        {QStringLiteral("statictext"), {Kind::StaticText, false, common}},
    };
    return types;
}

// TextCheck comes from "validator". For Unique, Entries compares whole list entries and SubField
// compares one key of objectlist entries.
enum class TextCheck : quint8 { None, Port, Hostname, Url, Email };
enum class Unique : quint8 { None, Entries, SubField };

struct Node;
using Scope = std::vector<Node>;

// One checked key. Group-like fields leave no node: their fields join the
// scope they stand in, in schema order.
struct Node
{
    // hasMin and hasMax record whether a bound was given at all, since 0 is a usable bound.
    // choices is a literal list, while generator names a schema-config entry whose "values" are
    // read at check time.
    Kind kind = Kind::String;
    TextCheck textCheck = TextCheck::None;
    Unique unique = Unique::None;
    bool hasMin = false;
    bool hasMax = false;
    double min = 0;
    double max = 0;
    QString id;
    QString uniqueField;
    QString generator;
    QVariantList choices;
    std::optional<QRegularExpression> regex;
    // ObjectList: the keys of each entry; Feature: siblings checked while it
    // is on; WfOptions: the keys inside its map.
    Scope fields;
};

// Borrowed views of variants, without copying or touching reference counts
// when the variant already holds the type; otherwise converted into scratch.
const QVariantMap *mapOf(const QVariant &value, QVariantMap &scratch)
{
    // A QVariantMap is returned as a pointer into value itself, valid only while value is
    // unchanged; a QVariantHash is converted into scratch; any other type gives null.
    if (value.userType() == QMetaType::QVariantMap)
        return static_cast<const QVariantMap *>(value.constData());
    if (value.userType() != QMetaType::QVariantHash)
        return nullptr;
    scratch = value.toMap();
    return &scratch;
}

const QVariantList *listOf(const QVariant &value, QVariantList &scratch)
{
    // A QStringList is converted into scratch so that callers always see a QVariantList; any other
    // type gives null.
    if (value.userType() == QMetaType::QVariantList)
        return static_cast<const QVariantList *>(value.constData());
    if (value.userType() != QMetaType::QStringList)
        return nullptr;
    scratch = value.toList();
    return &scratch;
}

// Precondition: value holds a QString, checked by isText. Nothing is converted.
const QString &textOf(const QVariant &value)
{
    return *static_cast<const QString *>(value.constData());
}

bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString;
}

bool isPlaceholder(const QVariant &value)
{
    if (!isText(value))
        return false;
    const QString &text = textOf(value);
    return !text.isEmpty() && text.startsWith(QLatin1Char('%')) && text.endsWith(QLatin1Char('%'));
}

// As the option form does: a text "%name%" becomes the context's "name"
// (null when the context lacks it).
void resolvePlaceholders(QVariantMap &field, const QVariantMap &context)
{
    // Returns early because the non-const begin() below would detach the map's shared data even
    // when nothing is replaced.
    if (std::none_of(field.constBegin(), field.constEnd(), isPlaceholder))
        return;
    for (auto it = field.begin(); it != field.end(); ++it) {
        if (isPlaceholder(it.value())) {
            // remove() strips every '%', so "%host%" looks up "host" in the context.
            QString name = it.value().toString();
            name.remove(QLatin1Char('%'));
            it.value() = context.value(name);
        }
    }
}

// Patterns from workflow definitions recur in every item of a load; each is
// compiled once per thread.
QRegularExpression cachedRegex(const QString &pattern)
{
    // thread_local avoids any lock. Clearing the whole cache at 256 patterns bounds its size, and
    // anchoredPattern makes a pattern match whole texts only: "[0-9]+" refuses "12a".
    thread_local QHash<QString, QRegularExpression> cache;
    const auto found = cache.constFind(pattern);
    if (found != cache.constEnd())
        return found.value();
    if (cache.size() >= 256)
        cache.clear();
    QRegularExpression regex(QRegularExpression::anchoredPattern(pattern));
    regex.optimize();
    cache.insert(pattern, regex);
    return regex;
}

// A field's position for refusals: the chain of indices into "fields" lists.
struct PathStep
{
    // Each step lives on the caller's stack and links to its parent, so a path is valid only
    // during the collect call that made it.
    int index;
    const PathStep *parent;
};

QString pathText(const PathStep *path)
{
    // Walks from the innermost step outwards and prepends each one, so index 3 under root index 0
    // reads "fields/0/fields/3".
    QStringList steps;
    for (; path; path = path->parent)
        steps.prepend(QStringLiteral("fields/%1").arg(path->index));
    return steps.join(QLatin1Char('/'));
}

// Turns descriptions into nodes. Strict (the schema): a broken description
// throws. Lenient (a workflow definition, which is data): unknown words are
// not looked at and a field that cannot be used is left out with its
// sub-fields; nothing throws and no message text is built.
class Builder
{
public:
    // entry names the schema entry in refusal messages; with an empty entry the message leaves it
    // out.
    Builder(bool strict, QString entry) : m_strict(strict), m_entry(std::move(entry)) {}

    // Set once any wf_options node is built, so validate builds the workflow definition scope only
    // for trees that use it.
    bool usesDefinition = false;

    // Appends the nodes of one field to out; false when the field is left out.
    bool collect(const QVariant &value, const QVariantMap &context, const PathStep *path, Scope &out)
    {
        // Strict about the variant type: a QVariantHash is refused here, although mapOf accepts
        // one. The copy on the next line exists because placeholders are resolved in place.
        if (value.userType() != QMetaType::QVariantMap)
            return refuse(path, {}, [] { return QStringLiteral("not an object"); });
        QVariantMap field = *static_cast<const QVariantMap *>(value.constData());
        resolvePlaceholders(field, context);

        const QVariant type = field.value(kType);
        const auto found = isText(type) ? fieldTypes().constFind(textOf(type)) : fieldTypes().constEnd();
        if (found == fieldTypes().constEnd()) {
            return refuse(path, field, [&] {
                return isUnset(type) ? QStringLiteral("no \"type\"")
                                     : QStringLiteral("unknown type \"%1\"").arg(type.toString());
            });
        }
        const TypeInfo &info = found.value();
        const QString &typeName = found.key();
        // Lenient builds skip this step, so unknown keys in workflow definitions are ignored.
        if (m_strict)
            checkWords(field, info, typeName, path);

        const QVariant id = field.value(kId);
        if (!isUnset(id) && !isText(id))
            return refuse(path, field, [] { return QStringLiteral("\"id\" is not a text"); });
        // Only value-holding types need an id. Groups, repeaters and static texts may go without
        // one, and an id given to them is only used in refusal messages.
        if (info.holdsValue && (isUnset(id) || textOf(id).isEmpty()))
            return refuse(path, field, [&] { return QStringLiteral("a \"%1\" field needs an \"id\"").arg(typeName); });

        // A group's children go straight into out, so they are checked against the same map as the
        // group's siblings. A static text adds nothing, and a repeater adds its expanded copies.
        switch (info.kind) {
        case Kind::Group:
            return collectList(field, context, path, out);
        case Kind::StaticText:
            return true;
        case Kind::Repeater:
            return expandRepeater(field, context, path, out);
        default:
            break;
        }

        Node node;
        node.kind = info.kind;
        node.id = textOf(id);
        // The first refusal wins. In strict mode refuse throws, so false is returned only by
        // lenient builds.
        if (!readBounds(field, info, path, node) || !readRegex(field, info, path, node)
            || !readValidator(field, info, path, node) || !readUnique(field, info, path, node)
            || !readChoices(field, typeName, path, node))
            return false;
        // Among the kinds that reach this point, only objectlist, feature and wf_options carry
        // WFields. Their children go into node.fields rather than out.
        if (info.words & WFields) {
            if (!collectList(field, context, path, node.fields))
                return false;
        }
        if (node.kind == Kind::WfOptions)
            usesDefinition = true;
        out.push_back(std::move(node));
        return true;
    }

    // The nodes of every field of field's "fields" list.
    bool collectList(const QVariantMap &field, const QVariantMap &context, const PathStep *path, Scope &out)
    {
        // A missing "fields" list is accepted as empty.
        const QVariant fields = field.value(kFields);
        if (isUnset(fields))
            return true;
        if (fields.userType() != QMetaType::QVariantList)
            return refuse(path, field, [] { return QStringLiteral("\"fields\" is not a list"); });
        const QVariantList &list = *static_cast<const QVariantList *>(fields.constData());
        for (int i = 0; i < list.size(); ++i) {
            const PathStep step{i, path};
            // Each child's result is ignored. In a lenient build a bad child is dropped while its
            // siblings stay; in a strict build it has already thrown.
            collect(list.at(i), context, &step, out);
        }
        return true;
    }

    // Used for the root, which has no path.
    [[noreturn]] void refuseRoot(const QString &reason) const { throw Exception(message(QStringLiteral("the root"), reason)); }

private:
    // reason is a callable, so the message text is built only when it will be thrown. This never
    // returns true: strict builds throw, and lenient builds return false.
    template <class Reason>
    bool refuse(const PathStep *path, const QVariantMap &field, Reason &&reason) const
    {
        if (!m_strict)
            return false;
        // A field with a text id is named with its path, e.g. field "port" at fields/1/fields/0;
        // without one only the path is given.
        QString where;
        const QVariant id = field.value(kId);
        if (!path)
            where = QStringLiteral("the root");
        else if (isText(id) && !textOf(id).isEmpty())
            where = QStringLiteral("field \"%1\" at %2").arg(textOf(id), pathText(path));
        else
            where = QStringLiteral("field at %1").arg(pathText(path));
        throw Exception(message(where, reason()));
    }

    QString message(const QString &where, const QString &reason) const
    {
        if (m_entry.isEmpty())
            return QStringLiteral("Invalid field description: %1: %2").arg(where, reason);
        return QStringLiteral("Invalid field description of %1: %2: %3").arg(m_entry, where, reason);
    }

    // Called only in strict mode, where refuse throws, so the value check below never dereferences
    // the end iterator of an unknown key.
    void checkWords(const QVariantMap &field, const TypeInfo &info, const QString &typeName, const PathStep *path) const
    {
        for (auto it = field.constBegin(); it != field.constEnd(); ++it) {
            const auto word = descriptionWords().constFind(it.key());
            if (word == descriptionWords().constEnd())
                refuse(path, field, [&] { return QStringLiteral("unknown key \"%1\"").arg(it.key()); });
            if (!(info.words & word.value())) {
                refuse(path, field, [&] {
                    return QStringLiteral("key \"%1\" does not apply to type \"%2\"").arg(it.key(), typeName);
                });
            }
        }
    }

    bool readBound(const QVariantMap &field, const QString &word, const PathStep *path, bool *has, double *bound) const
    {
        const QVariant value = field.value(word);
        // An unset bound leaves has false. A bound must pass isFiniteNumber, and is read as a
        // double whether the field counts characters, entries or values.
        if (isUnset(value))
            return true;
        if (!valuecheck::isFiniteNumber(value))
            return refuse(path, field, [&] { return QStringLiteral("\"%1\" is not a number").arg(word); });
        *has = true;
        *bound = value.toDouble();
        return true;
    }

    bool readBounds(const QVariantMap &field, const TypeInfo &info, const PathStep *path, Node &node) const
    {
        // Every type with WMin also has WMax, since both come from the same bounds constant, so
        // this single test covers both. min 5 with max 2 is refused.
        if (!(info.words & WMin))
            return true;
        if (!readBound(field, kMin, path, &node.hasMin, &node.min)
            || !readBound(field, kMax, path, &node.hasMax, &node.max))
            return false;
        if (node.hasMin && node.hasMax && node.min > node.max)
            return refuse(path, field, [] { return QStringLiteral("\"min\" is above \"max\""); });
        return true;
    }

    bool readRegex(const QVariantMap &field, const TypeInfo &info, const PathStep *path, Node &node) const
    {
        if (!(info.words & WRegex))
            return true;
        const QVariant value = field.value(kRegex);
        if (isUnset(value))
            return true;
        if (!isText(value))
            return refuse(path, field, [] { return QStringLiteral("\"regex\" is not a text"); });
        QRegularExpression regex;
        // Strict builds compile afresh so that each schema field's error string is reported.
        // Lenient builds share the per-thread cache. An invalid pattern in a lenient build drops
        // the field.
        if (m_strict) {
            regex.setPattern(QRegularExpression::anchoredPattern(textOf(value)));
            regex.optimize();
        } else {
            regex = cachedRegex(textOf(value));
        }
        if (!regex.isValid()) {
            return refuse(path, field, [&] {
                return QStringLiteral("bad \"regex\" \"%1\": %2").arg(textOf(value), regex.errorString());
            });
        }
        node.regex = std::move(regex);
        return true;
    }

    bool readValidator(const QVariantMap &field, const TypeInfo &info, const PathStep *path, Node &node) const
    {
        static const QHash<QString, TextCheck> validators = {
            {QStringLiteral("port"), TextCheck::Port},
            {QStringLiteral("hostname"), TextCheck::Hostname},
            {QStringLiteral("url"), TextCheck::Url},
            {QStringLiteral("email"), TextCheck::Email},
        };
        if (!(info.words & WValidator))
            return true;
        const QVariant value = field.value(kValidator);
        if (isUnset(value))
            return true;
        const auto found = isText(value) ? validators.constFind(textOf(value)) : validators.constEnd();
        if (found == validators.constEnd())
            return refuse(path, field, [&] { return QStringLiteral("unknown validator \"%1\"").arg(value.toString()); });
        // A number may take only the port validator: "number" with "email" is refused, while
        // "number" with "port" is accepted.
        if (node.kind == Kind::Number && found.value() != TextCheck::Port) {
            return refuse(path, field, [&] {
                return QStringLiteral("validator \"%1\" does not apply to type \"number\"").arg(found.key());
            });
        }
        node.textCheck = found.value();
        return true;
    }

    bool readUnique(const QVariantMap &field, const TypeInfo &info, const PathStep *path, Node &node) const
    {
        if (!(info.words & WUnique))
            return true;
        const QVariant value = field.value(kUnique);
        if (isUnset(value))
            return true;
        // true selects whole-entry comparison and false turns uniqueness off. A non-empty text is
        // accepted only on an objectlist, where "unique": "name" compares each entry's "name".
        if (value.userType() == QMetaType::Bool) {
            node.unique = value.toBool() ? Unique::Entries : Unique::None;
            return true;
        }
        if (node.kind == Kind::ObjectList && isText(value) && !textOf(value).isEmpty()) {
            node.unique = Unique::SubField;
            node.uniqueField = textOf(value);
            return true;
        }
        return refuse(path, field, [] {
            return QStringLiteral("\"unique\" is neither a bool nor, on an \"objectlist\", a key of its entries");
        });
    }

    bool readChoices(const QVariantMap &field, const QString &typeName, const PathStep *path, Node &node) const
    {
        // Select needs a literal list, RemoteSelector needs a generator's name, and SelectList
        // accepts either; every other kind carries no choices.
        if (node.kind != Kind::Select && node.kind != Kind::RemoteSelector && node.kind != Kind::SelectList)
            return true;
        const QVariant values = field.value(kValues);
        if (node.kind != Kind::RemoteSelector && values.userType() == QMetaType::QVariantList) {
            node.choices = values.toList();
            return true;
        }
        if (node.kind != Kind::Select && isText(values) && !textOf(values).isEmpty()) {
            node.generator = textOf(values);
            return true;
        }
        return refuse(path, field, [&] {
            switch (node.kind) {
            case Kind::Select:
                return QStringLiteral("\"values\" of a \"%1\" field is not a list").arg(typeName);
            case Kind::RemoteSelector:
                return QStringLiteral("\"values\" of a \"%1\" field names no generator").arg(typeName);
            default:
                return QStringLiteral("\"values\" of a \"%1\" field is neither a list nor a generator's name")
                    .arg(typeName);
            }
        });
    }

    // The templates under "fields", once per map of "values", as the option
    // form expands them: each copy's id becomes "<prefix>.<id>" with the
    // value's "key" entry as prefix, and the value's entries join the context
    // its placeholders are filled from.
    bool expandRepeater(const QVariantMap &field, const QVariantMap &context, const PathStep *path, Scope &out)
    {
        const QVariant values = field.value(kValues);
        const QVariant key = field.value(kKey);
        const QVariant templates = field.value(kFields);
        const QVariant emptyMessage = field.value(kEmptyMessage);
        if (!isUnset(values) && values.userType() != QMetaType::QVariantList)
            return refuse(path, field, [] { return QStringLiteral("\"values\" of a \"repeater\" is not a list"); });
        if (!isUnset(key) && !isText(key))
            return refuse(path, field, [] { return QStringLiteral("\"key\" is not a text"); });
        if (!isUnset(emptyMessage) && !isText(emptyMessage))
            return refuse(path, field, [] { return QStringLiteral("\"empty_message\" is not a text"); });
        if (!isUnset(templates) && templates.userType() != QMetaType::QVariantList)
            return refuse(path, field, [] { return QStringLiteral("\"fields\" is not a list"); });

        const QString keyText = key.toString();
        const QVariantList templateList = templates.toList();
        // Missing "values" yields an empty list, so the repeater adds no fields at all.
        for (const QVariant &value : values.toList()) {
            // In lenient builds a non-object entry is skipped and the next one is tried; strict
            // builds throw here.
            if (value.userType() != QMetaType::QVariantMap) {
                if (!refuse(path, field, [] { return QStringLiteral("an entry of \"values\" is not an object"); }))
                    continue;
            }
            const QVariantMap valueMap = value.toMap();
            QVariantMap copyContext = context;
            for (auto it = valueMap.constBegin(); it != valueMap.constEnd(); ++it)
                copyContext.insert(it.key(), it.value());
            // With "key": "name" and a value {"name": "eth0"}, a template id "mtu" becomes
            // "eth0.mtu". The value's entries also fill "%name%" placeholders in the copy.
            const QString prefix = valueMap.value(keyText).toString();
            for (int i = 0; i < templateList.size(); ++i) {
                QVariant copy = templateList.at(i);
                // Templates that are not maps go to collect unchanged, which refuses them.
                // Templates without an id keep none.
                if (copy.userType() == QMetaType::QVariantMap) {
                    QVariantMap copyField = copy.toMap();
                    const auto copyId = copyField.find(kId);
                    if (copyId != copyField.end() && !isUnset(copyId.value()))
                        copyId.value() = QStringLiteral("%1.%2").arg(prefix, copyId.value().toString());
                    copy = copyField;
                }
                // The step index is the template's index, so copies made from different values
                // report the same path.
                const PathStep step{i, path};
                collect(copy, copyContext, &step, out);
            }
        }
        return true;
    }

    bool m_strict;
    QString m_entry;
};

// The outcome of one validate call, shared by the reports of its scopes.
struct Outcome
{
    // Both pointers come from the validation context and may be null. failed is set by the first
    // failure that is not collapsed.
    QString *failedField = nullptr;
    QVariantList *invalidFields = nullptr;
    bool failed = false;
};

enum class ReportMode {
    TopLevel,   // keys of the checked map: entries are texts
    Option,     // keys inside "option_values": entries are lists of one text
    Collapse,   // inside a list entry or another map: the first failure is enough
};

class Report
{
public:
    explicit Report(Outcome *outcome, ReportMode mode) : m_outcome(outcome), m_mode(mode) {}

    ReportMode mode() const { return m_mode; }
    Outcome *outcome() const { return m_outcome; }
    bool failed() const { return m_failed; }

    // Records a failing key; true when the check should go on.
    bool fail(const QString &key)
    {
        m_failed = true;
        if (m_mode == ReportMode::Collapse)
            return false;
        if (!m_outcome->failed) {
            m_outcome->failed = true;
            if (m_outcome->failedField)
                *m_outcome->failedField = key;
        }
        if (!m_outcome->invalidFields)
            return false;
        const QVariant entry = m_mode == ReportMode::Option ? QVariant(QVariantList{key}) : QVariant(key);
        // Two descriptions of one key (the schema's and a workflow
        // definition's, say) still give the repair one entry.
        if (!listed(entry))
            m_outcome->invalidFields->append(entry);
        return true;
    }

private:
    // Compares variant types as well, so the text "port" and the one-element list ["port"] count
    // as different entries.
    bool listed(const QVariant &entry) const
    {
        const QVariantList &entries = *m_outcome->invalidFields;
        return std::any_of(entries.constBegin(), entries.constEnd(), [&entry](const QVariant &listedEntry) {
            return listedEntry.userType() == entry.userType() && jsonEqual(listedEntry, entry);
        });
    }

    Outcome *m_outcome;
    ReportMode m_mode;
    bool m_failed = false;
};

// Holds references to data owned by validate, so an Environment is valid only during one validate
// call.
struct Environment
{
    const QVariantMap &schemaConfig;
    // The fields of the checked item's workflow definition.
    const Scope &definition;
};

// The "values" of a generator's entry in the merged schema config; null
// when there is no such entry, which means no check.
const QVariant *generatedChoices(const Node &node, const Environment &environment)
{
    // Returns a pointer into the schema config. An entry that is missing, not a map, or whose
    // "values" is not a list yields null, and isChoice then accepts any value.
    const auto entry = environment.schemaConfig.constFind(node.generator);
    if (entry == environment.schemaConfig.constEnd() || entry.value().userType() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap &map = *static_cast<const QVariantMap *>(entry.value().constData());
    const auto values = map.constFind(kValues);
    if (values == map.constEnd())
        return nullptr;
    const int type = values.value().userType();
    return type == QMetaType::QVariantList || type == QMetaType::QStringList ? &values.value() : nullptr;
}

// The id a text names when it is written the way the role check writes ids:
// digits only, no sign, no blanks, no leading zero. Anything else names none.
std::optional<quint64> canonicalId(const QVariant &value)
{
    if (!isText(value))
        return std::nullopt;
    const QString &text = textOf(value);
    // "42" names 42. "042", "+42", " 42" and "" name nothing, and a number beyond quint64 makes
    // toULongLong fail and also names nothing.
    if (text.isEmpty() || (text.size() > 1 && text.front() == QLatin1Char('0')))
        return std::nullopt;
    const bool digitsOnly = std::all_of(text.constBegin(), text.constEnd(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    bool ok = false;
    const quint64 id = digitsOnly ? text.toULongLong(&ok) : 0;
    return ok ? std::optional<quint64>(id) : std::nullopt;
}

bool listContains(const QVariantList &choices, const QVariant &value)
{
    // Rules keep role ids as decimal texts while the role choices are numbers,
    // so a text also stands for the id it spells. The quint64 keeps 64-bit
    // ids exact against the choice.
    const std::optional<quint64> id = canonicalId(value);
    const QVariant idValue = id ? QVariant(*id) : QVariant();
    // With choices [1, 5], the text "5" matches the number 5 through its id; the plain jsonEqual
    // test still matches the text "5" itself.
    return std::any_of(choices.constBegin(), choices.constEnd(), [&](const QVariant &choice) {
        return jsonEqual(choice, value) || (id && jsonEqual(choice, idValue));
    });
}

// choices holds a QVariantList or, as a generator may give it, a QStringList.
bool choicesContain(const QVariant &choices, const QVariant &value)
{
    // A QStringList matches only texts, exactly, with no id conversion.
    if (choices.userType() == QMetaType::QStringList)
        return isText(value) && static_cast<const QStringList *>(choices.constData())->contains(textOf(value));
    return listContains(*static_cast<const QVariantList *>(choices.constData()), value);
}

bool isChoice(const Node &node, const QVariant &value, const Environment &environment)
{
    // Without a generator the literal choices decide. With a generator whose entry is missing,
    // every value passes.
    if (node.generator.isEmpty())
        return listContains(node.choices, value);
    const QVariant *choices = generatedChoices(node, environment);
    return !choices || choicesContain(*choices, value);
}

bool inBounds(const Node &node, double value)
{
    return (!node.hasMin || value >= node.min) && (!node.hasMax || value <= node.max);
}

// A string's own text, or an entry of a stringlist, whose bounds count
// entries instead of characters.
bool checkText(const Node &node, const QVariant &value)
{
    // Checks run in order: length, regex, then validator. Lengths count code points, so a
    // surrogate pair counts as one character. A stringlist's min and max count entries, and
    // checkList tests them instead.
    if (!isText(value))
        return false;
    const QString &text = textOf(value);
    const bool lengthBounds = node.kind == Kind::String && (node.hasMin || node.hasMax);
    if (lengthBounds && !inBounds(node, valuecheck::codePointCount(text)))
        return false;
    if (node.regex && !node.regex->match(text).hasMatch())
        return false;
    switch (node.textCheck) {
    case TextCheck::None:
        return true;
    case TextCheck::Port:
        // Port gets the whole variant rather than the text.
        return valuecheck::isPort(value);
    case TextCheck::Hostname:
        return valuecheck::isHostname(text);
    case TextCheck::Url:
        return valuecheck::isUrl(text);
    case TextCheck::Email:
        return valuecheck::isEmail(text);
    }
    // Reached only when textCheck holds a value outside the enum.
    return false;
}

// What unique compares of an entry: the entry itself, or its sub-field
// (an entry without it takes no part).
const QVariant *uniqueKeyOf(const Node &node, const QVariant &entry)
{
    // With a sub-field, entries that are not maps, lack the key or hold it unset are left out of
    // the comparison.
    if (node.unique == Unique::Entries)
        return &entry;
    if (entry.userType() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap &map = *static_cast<const QVariantMap *>(entry.constData());
    const auto found = map.constFind(node.uniqueField);
    return found == map.constEnd() || isUnset(found.value()) ? nullptr : &found.value();
}

bool allDistinct(const Node &node, const QVariantList &list)
{
    std::vector<const QVariant *> keys;
    keys.reserve(size_t(list.size()));
    for (const QVariant &entry : list) {
        if (const QVariant *key = uniqueKeyOf(node, entry))
            keys.push_back(key);
    }
    // Up to 16 keys are compared pairwise. Beyond that, keys are sorted by jsonHash and compared
    // only within runs of equal hashes, which relies on jsonHash giving equal hashes to values
    // jsonEqual treats as equal.
    constexpr size_t pairwiseLimit = 16;
    if (keys.size() <= pairwiseLimit) {
        for (size_t i = 0; i < keys.size(); ++i) {
            for (size_t j = i + 1; j < keys.size(); ++j) {
                if (jsonEqual(*keys[i], *keys[j]))
                    return false;
            }
        }
        return true;
    }
    std::vector<std::pair<uint, const QVariant *>> hashed;
    hashed.reserve(keys.size());
    for (const QVariant *key : keys)
        hashed.emplace_back(jsonHash(*key), key);
    std::sort(hashed.begin(), hashed.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < hashed.size(); ++i) {
        for (size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
            if (jsonEqual(*hashed[i].second, *hashed[j].second))
                return false;
        }
    }
    return true;
}

bool checkScope(const Scope &scope, const QVariantMap &map, const Environment &environment, Report &report);

bool checkEntry(const Node &node, const QVariant &entry, const Environment &environment)
{
    switch (node.kind) {
    case Kind::SelectList:
        return isChoice(node, entry, environment);
    case Kind::StringList:
        return checkText(node, entry);
    case Kind::AddressList:
        return isText(entry) && valuecheck::isAddress(textOf(entry));
    // An objectlist entry is checked through a Collapse report not tied to the outcome, so one bad
    // sub-key makes the whole list key fail.
    case Kind::ObjectList: {
        if (entry.userType() != QMetaType::QVariantMap)
            return false;
        Report report(nullptr, ReportMode::Collapse);
        checkScope(node.fields, *static_cast<const QVariantMap *>(entry.constData()), environment, report);
        return !report.failed();
    }
    default:
        return false;
    }
}

bool checkList(const Node &node, const QVariant &value, const Environment &environment)
{
    QVariantList scratch;
    const QVariantList *list = listOf(value, scratch);
    // The size bounds are tested first, then each entry, then uniqueness. A list of 3 entries with
    // max 2 fails before any entry is looked at.
    if (!list || !inBounds(node, list->size()))
        return false;
    for (const QVariant &entry : *list) {
        if (!checkEntry(node, entry, environment))
            return false;
    }
    return node.unique == Unique::None || allDistinct(node, *list);
}

bool checkValue(const Node &node, const QVariant &value, const Environment &environment)
{
    switch (node.kind) {
    case Kind::String:
        return checkText(node, value);
    case Kind::Number:
        // A number passes when it is finite, lies within min and max, and, given the port
        // validator, also passes isPort.
        return valuecheck::isFiniteNumber(value) && inBounds(node, value.toDouble())
            && (node.textCheck != TextCheck::Port || valuecheck::isPort(value));
    case Kind::Bool:
        return value.userType() == QMetaType::Bool;
    case Kind::Address:
        return isText(value) && valuecheck::isAddress(textOf(value));
    case Kind::Select:
    case Kind::RemoteSelector:
        return isChoice(node, value, environment);
    case Kind::SelectList:
    case Kind::StringList:
    case Kind::AddressList:
    case Kind::ObjectList:
        return checkList(node, value, environment);
    default:
        return false;
    }
}

// Checks the keys of map that scope describes; false once the check should
// stop (a failure with nobody asking for the whole list).
bool checkScope(const Scope &scope, const QVariantMap &map, const Environment &environment, Report &report)
{
    for (const Node &node : scope) {
        const auto found = map.constFind(node.id);
        // A missing or unset key is skipped, so no described key is required to be present.
        if (found == map.constEnd() || isUnset(found.value()))
            continue;
        const QVariant &value = found.value();
        bool accepted = false;
        // A true feature checks its fields against this same map, alongside its siblings; false
        // skips them. A non-bool value falls through as a failure of the feature's own key.
        if (node.kind == Kind::Feature) {
            if (value.userType() == QMetaType::Bool) {
                if (value.toBool() && !checkScope(node.fields, map, environment, report))
                    return false;
                continue;
            }
        } else if (node.kind == Kind::WfOptions) {
            QVariantMap scratch;
            const QVariantMap *options = mapOf(value, scratch);
            // Only a top-level "option_values" records each option key separately, as Option
            // entries, checked against both the schema's fields and the workflow definition's. Any
            // other wf_options value collapses into a failure of its own key, and a value that is
            // not a map fails outright.
            if (options && report.mode() == ReportMode::TopLevel && node.id == kOptionValues) {
                Report optionReport(report.outcome(), ReportMode::Option);
                if (!checkScope(node.fields, *options, environment, optionReport)
                    || !checkScope(environment.definition, *options, environment, optionReport))
                    return false;
                continue;
            }
            if (options) {
                Report inner(nullptr, ReportMode::Collapse);
                accepted = checkScope(node.fields, *options, environment, inner)
                    && checkScope(environment.definition, *options, environment, inner);
            }
        } else {
            accepted = checkValue(node, value, environment);
        }
        // A false return from fail means nobody wants the full list, and the false travels up
        // through every enclosing scope.
        if (!accepted && !report.fail(node.id))
            return false;
    }
    return true;
}

// The fields that the checked map's "workflow" definition gives its options.
Scope definitionScope(const QVariantMap &root)
{
    Scope scope;
    const auto workflow = root.constFind(kWorkflow);
    if (workflow == root.constEnd() || workflow.value().userType() != QMetaType::QVariantMap)
        return scope;
    const QVariantMap &definition = *static_cast<const QVariantMap *>(workflow.value().constData());
    const auto options = definition.constFind(kWfOptions);
    if (options == definition.constEnd() || options.value().userType() != QMetaType::QVariantList)
        return scope;
    const QVariantList &fields = *static_cast<const QVariantList *>(options.value().constData());
    Builder builder(false, QString());
    const QVariantMap noContext;
    scope.reserve(size_t(fields.size()));
    for (int i = 0; i < fields.size(); ++i) {
        const PathStep step{i, nullptr};
        builder.collect(fields.at(i), noContext, &step, scope);
    }
    return scope;
}

} // namespace

struct SchemaFieldValidator::Tree
{
    // usesDefinition is copied from the builder that made the scope.
    Scope scope;
    bool usesDefinition = false;
};

SchemaFieldValidator::SchemaFieldValidator(std::unique_ptr<const Tree> tree) : m_tree(std::move(tree)) {}

SchemaFieldValidator::~SchemaFieldValidator() = default;

std::shared_ptr<const SchemaConfig::FieldValidator> SchemaFieldValidator::build(const QVariantMap &description)
{
    return buildEntry(QString(), description);
}

std::shared_ptr<const SchemaConfig::FieldValidator> SchemaFieldValidator::buildEntry(const QString &entry,
                                                                                     const QVariantMap &description)
{
    Builder builder(true, entry);
    const QVariant type = description.value(kType);
    // The root must be a group; since collect flattens groups, its fields become the top scope.
    // refuseRoot throws, so nothing is built past this point.
    if (!isText(type) || textOf(type) != QLatin1String("group"))
        builder.refuseRoot(QStringLiteral("not a \"group\""));
    auto tree = std::make_unique<Tree>();
    builder.collect(QVariant(description), QVariantMap(), nullptr, tree->scope);
    tree->usesDefinition = builder.usesDefinition;
    return std::shared_ptr<const SchemaFieldValidator>(new SchemaFieldValidator(std::move(tree)));
}

bool SchemaFieldValidator::validate(SchemaConfig::ValidationContext &context, bool whole) const
{
    Q_UNUSED(whole);
    QVariantMap scratch;
    // A value that is not a map fails without naming any field.
    const QVariantMap *map = mapOf(context.value, scratch);
    if (!map)
        return false;
    // The definition is rebuilt on every call from the checked item's root, because each item may
    // carry its own workflow.
    const Scope definition = m_tree->usesDefinition ? definitionScope(context.root) : Scope();
    Outcome outcome;
    outcome.failedField = context.failedField;
    outcome.invalidFields = context.invalidFields;
    Report report(&outcome, ReportMode::TopLevel);
    checkScope(m_tree->scope, *map, Environment{context.schemaConfig, definition}, report);
    // The result comes from the outcome, because checkScope's return only tells whether to stop.
    return !outcome.failed;
}

} // namespace vrk::schemaconfig
