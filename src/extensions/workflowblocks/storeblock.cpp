/*
 * Shared base for the blocks that call the configuration store. The constructor declares the
 * optional "errorMessage" option, and subclasses declare the rest through declareKey and
 * declareValue. In execute a subclass fetches store(), reads its inputs through the accessors, and
 * ends with setOutput or `return fail(...)`. The accessors read the options "output", "user", "id"
 * and "keys", none of which this class declares.
 */
#include "extensions/workflowblocks/storeblock.h"

#include "common/base/assetregistry.h"
#include "common/base/exception.h"
#include "common/schemaconfig/schemaconfig.h"

namespace vrk::workflowblocks {

using workflow::OptionLiteral;
using workflow::OptionReference;
using workflow::OptionSpec;

StoreBlock::StoreBlock(workflow::WorkflowContext *context)
    : BaseWorkflowBlock(context)
{
    declareKey(QStringLiteral("errorMessage"), QStringLiteral("context key for the store's error text"), true);
}

void StoreBlock::declareKey(const QString &name, const QString &text, bool optional)
{
    // Literal only: the option's text is itself the context key name, never resolved as a
    // reference. A second field of 1 marks the option optional.
    declaredOptions.insert(name, OptionSpec{text, optional ? 1 : 0, OptionLiteral, workflow::TypeText});
}

void StoreBlock::declareValue(const QString &name, const QString &text, int typeMask, bool optional)
{
    // Unlike declareKey, this also accepts a "&" reference, and the caller chooses the accepted
    // types.
    declaredOptions.insert(name, OptionSpec{text, optional ? 1 : 0, OptionLiteral | OptionReference, typeMask});
}

schemaconfig::SchemaConfig &StoreBlock::store() const
{
    // The registry pointer may be null. In that case, and when the registry holds no store, the
    // call throws instead of returning null.
    auto *found = m_context->assets ? assetOf<schemaconfig::SchemaConfig>(*m_context->assets) : nullptr;
    if (!found)
        throw Exception(QStringLiteral("Configuration store not available"));
    return *found;
}

bool StoreBlock::fail(const QString &error)
{
    // When "errorMessage" is not given, the key is empty and nothing is written. The false result
    // still lets the run take its error transition.
    const QString key = option(QStringLiteral("errorMessage")).toString();
    if (!key.isEmpty())
        m_context->values.insert(key, error);
    return false;
}

void StoreBlock::setOutput(const QVariant &value)
{
    m_context->values.insert(option(QStringLiteral("output")).toString(), value);
}

QString StoreBlock::user()
{
    return option(QStringLiteral("user")).toString();
}

bool StoreBlock::itemId(quint64 *id)
{
    const QVariant value = option(QStringLiteral("id"));
    bool ok = false;
    // A JSON number arrives as a double; a path capture as text.
    if (value.type() == QVariant::Double) {
        const double number = value.toDouble();
        // The range test comes before the cast so the conversion is defined. The upper bound 2^64
        // is exactly representable as a double, unlike the largest quint64. For example, 3.0 gives
        // 3, while 2.5 and -1.0 are rejected with *id set to 0.
        ok = number >= 0 && number < 18446744073709551616.0 && number == quint64(number);
        *id = ok ? quint64(number) : 0;
        return ok;
    }
    *id = value.toString().toULongLong(&ok);
    return ok;
}

QStringList StoreBlock::keys()
{
    QStringList names;
    // An option of "name, ,id " gives ["name", "id"]. An absent option splits into one empty part,
    // which is dropped, so the result is empty.
    const QStringList parts = option(QStringLiteral("keys")).toString().split(QLatin1Char(','));
    for (const QString &part : parts) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

QVariantMap StoreBlock::keepKeys(const QVariantMap &item, const QStringList &keys)
{
    // An empty list returns the item unchanged. Listed keys the item lacks are skipped, not added
    // as null.
    if (keys.isEmpty())
        return item;
    QVariantMap kept;
    for (const QString &key : keys) {
        const auto found = item.constFind(key);
        if (found != item.constEnd())
            kept.insert(key, found.value());
    }
    return kept;
}

} // namespace vrk::workflowblocks
