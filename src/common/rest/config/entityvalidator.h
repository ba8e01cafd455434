#pragma once
// Checks a REST payload for an entity before anything reaches the database:
// an ordered list of field rules, each naming a key, whether a new entity
// must carry it and the check its value must pass. Answers are short texts:
// empty when the payload is acceptable, else the reason ("INTERNAL" for a
// key without a rule, "MISSING", "EMPTY", or the failing check's own word).
//
//   class ZoneValidator : public vrk::rest::EntityValidator
//   {
//   public:
//       ZoneValidator() : EntityValidator("zone")
//       {
//           m_rules << FieldRule{"name", true, vrk::rest::rules::isNonEmptyString};
//       }
//   };
//   QString answer = ZoneValidator().validateNew(payload);
//
// Thread safety: a call changes nothing in the validator; any thread may
// call a built validator.

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace vrk::rest {

class EntityValidator
{
public:
    // Takes the value and an error text to write on failure.
    using Check = std::function<bool(const QVariant &value, QString &error)>;

    // A rule whose check is empty answers "INTERNAL".
    struct FieldRule
    {
        QString key;
        bool required = false;
        Check check;
    };

    explicit EntityValidator(const QString &name);
    virtual ~EntityValidator();

    virtual QString validateNew(const QVariantMap &payload) const;
    // As validateNew, except that a missing key is never a fault.
    virtual QString validateModification(const QVariantMap &payload) const;
    // False (logged) when a payload key has no rule.
    virtual bool checkNotAllowedKeys(const QVariantMap &payload) const;

    QString checkRule(const QVariantMap &payload, const FieldRule &rule) const;

    const QString &name() const { return m_name; }
    const QList<FieldRule> &rules() const { return m_rules; }

protected:
    QList<FieldRule> m_rules;

private:
    QString validate(const QVariantMap &payload, bool modification) const;

    QString m_name;
};

} // namespace vrk::rest
