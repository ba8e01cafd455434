/*
 * Checks a key list against three vocabularies. validate() reads every key once and removes the
 * required keys, throwing for the first absent one. It then strips both known lists and throws for
 * whatever remains. The helpers are public, so subclass validators can reuse them on their own key
 * list.
 */
#include "common/config/configvalidator.h"

#include "common/base/exception.h"

namespace vrk::config {

ConfigValidator::ConfigValidator(QSettings *source)
    : m_source(source)
{
}

void ConfigValidator::validate()
{
    QStringList keys = m_source->allKeys();
    checkRequiredKeys(keys);
    removeKnownKeys(keys, m_knownKeys);
    removeKnownKeys(keys, m_furtherKnownKeys);
    checkUnknownKeys(keys);
}

void ConfigValidator::checkRequiredKeys(QStringList &keys) const
{
    for (const QString &key : m_requiredKeys) {
        if (!keys.contains(key))
            throw MissingKeyException(QStringLiteral("Required key missing from config: %1").arg(key));
        // Because required keys are removed here, they need not also appear in the known lists.
        keys.removeAll(key);
    }
}

void ConfigValidator::removeKnownKeys(QStringList &keys, const QStringList &known)
{
    for (const QString &key : known)
        keys.removeAll(key);
}

void ConfigValidator::checkUnknownKeys(const QStringList &keys)
{
    if (!keys.isEmpty())
        throw UnknownKeyException(QStringLiteral("Unknown keys in config: %1").arg(keys.join(QLatin1Char(','))), keys);
}

void ConfigValidator::checkAllOrNone(const QStringList &keys, const QStringList &group)
{
    if (group.isEmpty())
        return;
    // Every member must match the first member's presence. For example, with group {a, b} and only
    // b set, firstPresent is false, so b throws.
    const bool firstPresent = keys.contains(group.first());
    for (const QString &key : group) {
        if (keys.contains(key) != firstPresent)
            throw MissingKeyException(
                QStringLiteral("All or none of '%1' must be set!").arg(group.join(QStringLiteral(", "))));
    }
}

bool ConfigValidator::isKnownKey(const QString &name) const
{
    return m_requiredKeys.contains(name) || m_knownKeys.contains(name) || m_furtherKnownKeys.contains(name);
}

} // namespace vrk::config
