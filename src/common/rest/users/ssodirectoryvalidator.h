#pragma once
// The common part of the single sign-on directory validators (OpenID Connect
// and SAML): a payload passes the field rules as a complete entry (also for
// a modification), then the "support_" flags of its service-provider block,
// then the check of the "auth" extension module that will run the directory.
// Also the validators of the role block both kinds share, built over a match
// validator and a default-role validator that the directory validator keeps.
//
//   class SamlDirectoryValidator : public vrk::rest::SsoDirectoryValidator
//   {
//       // SsoDirectoryValidator(kDirectorySaml, registry, 1015) plus its rules, and
//       // FieldRule{"role", true, SsoNewRoleFunctor(m_match, m_defaultRole)}
//   };
//   QString answer = SamlDirectoryValidator(&assets).validate(payload);   // empty: valid
//
// Role ids are checked against the roles that exist at the time of the
// check: the role feature is found through the registry's configuration
// database and read anew at each rule call.
//
// Thread safety: as vrk::rest::EntityValidator; the registry must not
// change while a check runs.

#include "common/base/assetregistry.h"
#include "common/rest/users/userdirectory.h"
#include "common/rest/users/userdirectoryvalidators.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace vrk::rest {

// A strict URL with the scheme http or https, a host and a path (a trailing
// slash counts); else "INVALID FORMAT".
bool ssoUrlRule(const QVariant &value, QString &error);

// The value's text equals `expected` exactly; else `message`.
EntityValidator::Check ssoTextRule(const QString &expected, const QString &message);

// The value's text matches `pattern` (searched, so anchor it to cover the
// whole text); else `message`.
EntityValidator::Check ssoPatternRule(const QString &pattern, const QString &message);
// The same over an expression the caller keeps: copies share its compiled
// form, so a rule built for every check does not compile it again.
EntityValidator::Check ssoPatternRule(const QRegularExpression &expression, const QString &message);

// A nested block: a fresh Validator checks the value read as a map (a value
// that is no map reads as an empty one) as a new entry; its answer is the word.
template <class Validator>
EntityValidator::Check ssoNestedRule()
{
    return [](const QVariant &value, QString &error) {
        error = Validator().validateNew(value.toMap());
        return error.isEmpty();
    };
}

// Ids of the roles that exist now; empty when the role feature cannot be
// found or read. Defined with the role feature, which the rules sit below.
QSet<quint64> existingRoleIds(AssetMap *registry);

class SsoDirectoryValidator : public UserDirectoryValidator
{
public:
    // The registry may be null: the module check then fails.
    SsoDirectoryValidator(const QString &type, AssetMap *registry, int messageId);

    // Both run validate: a modification must be a complete entry.
    QString validateNew(const QVariantMap &payload) const override;
    QString validateModification(const QVariantMap &payload) const override;

    // Field rules, then the support flags of "sp", then the module check.
    QString validate(const QVariantMap &payload) const;

    // "Key '<key>' not found" for the first flag (in key order) that is
    // true while its key is absent.
    static QString checkSupportedKeys(const QVariantMap &map);
    // Asks the "auth" module; its "error" when it answers a negative "rc",
    // "Extension invoke failed" when it cannot be asked or gives no reason.
    static QString validateWithModule(AssetMap *registry, int messageId, const QVariantMap &input);

    AssetMap *registry() const { return m_registry; }
    int messageId() const { return m_messageId; }

private:
    AssetMap *m_registry;
    int m_messageId;
};

// One entry of a role mapping: "key" and "values".
class SsoMatchValidator : public EntityValidator
{
public:
    explicit SsoMatchValidator(AssetMap *registry);
    ~SsoMatchValidator() override;
};

// The details of the role option "default role": "default", a role id.
class SsoDefaultRoleValidator : public EntityValidator
{
public:
    explicit SsoDefaultRoleValidator(AssetMap *registry);
    ~SsoDefaultRoleValidator() override;
};

// The field rule of a directory's "role" block.
class SsoNewRoleFunctor
{
public:
    SsoNewRoleFunctor(std::shared_ptr<SsoMatchValidator> match, std::shared_ptr<SsoDefaultRoleValidator> defaultRole);

    bool operator()(const QVariant &value, QString &error) const;

private:
    std::shared_ptr<SsoMatchValidator> m_match;
    std::shared_ptr<SsoDefaultRoleValidator> m_defaultRole;
};

} // namespace vrk::rest
