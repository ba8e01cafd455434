/*
 * Validates a payload against the subclass's ordered rules. Keys without a rule are refused first;
 * then each rule runs in list order, and the first non-empty answer is logged and returned. New
 * entries and modifications share one pass, except that a modification turns MISSING into
 * acceptance.
 */
#include "common/rest/config/entityvalidator.h"

#include "common/log/logger.h"

#include <QSet>

namespace vrk::rest {

namespace {

const QString kInternal = QStringLiteral("INTERNAL");
const QString kMissing = QStringLiteral("MISSING");
const QString kEmpty = QStringLiteral("EMPTY");

} // namespace

EntityValidator::EntityValidator(const QString &name) : m_name(name) {}

EntityValidator::~EntityValidator() = default;

QString EntityValidator::validateNew(const QVariantMap &payload) const
{
    return validate(payload, false);
}

QString EntityValidator::validateModification(const QVariantMap &payload) const
{
    return validate(payload, true);
}

bool EntityValidator::checkNotAllowedKeys(const QVariantMap &payload) const
{
    // Collects the payload keys and strikes out every rule key, so what is left has no rule. A
    // rule key that is repeated in m_rules, or absent from the payload, changes nothing.
    QSet<QString> rest;
    for (auto it = payload.constBegin(); it != payload.constEnd(); ++it)
        rest.insert(it.key());
    for (const FieldRule &rule : m_rules)
        rest.remove(rule.key);
    if (rest.isEmpty())
        return true;
    VRK_LOG(Log::LevelDebug, 1303, "common.db", "Not allowed keys in request", logField("type", m_name),
            logField("notAllowedKeys", rest));
    return false;
}

QString EntityValidator::checkRule(const QVariantMap &payload, const FieldRule &rule) const
{
    const auto it = payload.constFind(rule.key);
    if (it == payload.constEnd())
        return rule.required ? kMissing : QString();
    // A rule built without a check is a fault of the validator, not of the
    // payload; refuse rather than let the call throw.
    if (!rule.check)
        return kInternal;
    QString error;
    // The check's error text wins whenever it wrote one, even if it returned true. A check that
    // fails and writes nothing gets EMPTY.
    if (rule.check(it.value(), error) || !error.isEmpty())
        return error;
    return kEmpty;
}

QString EntityValidator::validate(const QVariantMap &payload, bool modification) const
{
    // Keys without a rule are refused before any rule runs. A payload with an extra key answers
    // INTERNAL even when its ruled fields are also bad.
    if (!checkNotAllowedKeys(payload))
        return kInternal;
    for (const FieldRule &rule : m_rules) {
        QString answer = checkRule(payload, rule);
        // Only MISSING is forgiven for a modification; INTERNAL, EMPTY or a check's word from a
        // present key still refuses it.
        if (modification && answer == kMissing)
            answer.clear();
        if (answer.isEmpty())
            continue;
        if (modification)
            VRK_LOG(Log::LevelDebug, 1302, "common.db", "Failed validation for modification",
                    logField("type", m_name), logField("key", rule.key));
        else
            VRK_LOG(Log::LevelDebug, 1301, "common.db", "Failed validation for new entry", logField("type", m_name),
                    logField("key", rule.key));
        return answer;
    }
    return QString();
}

} // namespace vrk::rest
