/*
 * Checks single sign-on directory payloads and the role block they share. A payload first passes
 * the field rules as a new entry. Then its "sp" block, with unsupported keys stripped, passes the
 * support-flag check. Last, the "idp" block and the stripped "sp" go to the "auth" module, whose
 * "rc" decides. The role block is checked by a SharedRoleValidator that SsoNewRoleFunctor builds
 * afresh for each call; its "option" rule writes a shared string that its "details" rule reads.
 * Role ids are compared with existingRoleIds, read anew at every rule call.
 */
#include "common/rest/users/ssodirectoryvalidator.h"

#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/rules.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <utility>

namespace vrk::rest {

namespace {

// Error words the rules leave in `error`; kInvokeFailed covers a missing manager, a thrown
// Exception and a refusal that gives no reason.
const QString kInvalidFormat = QStringLiteral("INVALID FORMAT");
const QString kInvalidRoleDetails = QStringLiteral("Invalid role details");
const QString kInvalidElement = QStringLiteral("Invalid format");
const QString kNoSuchRole = QStringLiteral("User role doesn't exist");
const QString kInvokeFailed = QStringLiteral("Extension invoke failed");

// An id counts by its whole number, so "05" is role 5 and 65,537 is no
// role (never role 1 cut to 16 bits).
bool roleExists(const QVariant &value, const QSet<quint64> &ids, QString &error)
{
    // isUInt runs first, so the conversion below only sees values it accepts; its own error word
    // is kept when it refuses.
    if (!rules::isUInt(value, error))
        return false;
    // Text is parsed as a whole number, so "05" gives 5. Other types go through toLongLong, so
    // 65537 stays 65537 and is looked up as such.
    const quint64 id = value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray
                           ? value.toString().toUInt()
                           : quint64(value.toLongLong());
    // With an empty id set, as when the role feature cannot be read, every id fails with
    // kNoSuchRole.
    if (ids.contains(id))
        return true;
    error = kNoSuchRole;
    return false;
}

// Every element is a map that the validator takes as a new entry.
bool eachMapPasses(const QVariant &value, const EntityValidator &validator, QString &error)
{
    // A value that is not a list reads as an empty list and passes, so every caller runs a
    // non-empty-list check before this.
    const QVariantList elements = value.toList();
    for (const QVariant &element : elements) {
        // Stops at the first element that is not a map, with "Invalid format".
        if (element.userType() != QMetaType::QVariantMap) {
            error = kInvalidElement;
            return false;
        }
        // The first non-empty answer ends the loop and stays in `error`; elements after it are not
        // checked.
        error = validator.validateNew(element.toMap());
        if (!error.isEmpty())
            return false;
    }
    return true;
}

// One element of a match entry's "values".
class SsoMatchValueValidator : public EntityValidator
{
public:
    // Each value needs "type" set to "regex" or "program", a non-empty "condition", and a
    // non-empty "role_ids" list of existing role ids.
    explicit SsoMatchValueValidator(AssetMap *registry) : EntityValidator(QStringLiteral("MatchValue"))
    {
        m_rules << FieldRule{QStringLiteral("type"), true, andRule(rules::isNonEmptyString, matchingType)}
                << FieldRule{QStringLiteral("condition"), true, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("role_ids"), true,
                             andRule(rules::isNonEmptyList, [registry](const QVariant &value, QString &error) {
                                 // Read once per check, so all ids of one list are compared with
                                 // the same snapshot; the first unknown id stops the check with
                                 // kNoSuchRole.
                                 const QSet<quint64> ids = existingRoleIds(registry);
                                 const QVariantList roleIds = value.toList();
                                 for (const QVariant &id : roleIds)
                                     if (!roleExists(id, ids, error))
                                         return false;
                                 return true;
                             })};
    }

private:
    // Exact, case-sensitive comparison: "Regex" is refused.
    static bool matchingType(const QVariant &value, QString &error)
    {
        const QString type = value.toString();
        if (type == QLatin1String("regex") || type == QLatin1String("program"))
            return true;
        error = QStringLiteral("Invalid matching type");
        return false;
    }
};

// A directory's "role" block; the "option" rule remembers the option for
// the "details" rule of the same check, so build one per check.
class SharedRoleValidator : public EntityValidator
{
public:
    SharedRoleValidator(std::shared_ptr<SsoMatchValidator> match, std::shared_ptr<SsoDefaultRoleValidator> defaultRole)
        : EntityValidator(QStringLiteral("Role"))
    {
        // The string is shared by the two closures only. Because SsoNewRoleFunctor builds a new
        // validator per call, an option never carries over from one payload to the next.
        auto option = std::make_shared<QString>();
        m_rules << FieldRule{QStringLiteral("option"), true,
                             andRule(rules::isNonEmptyString, [option](const QVariant &value, QString &) {
                                 *option = value.toString();
                                 // Any non-empty text passes here; an unknown option is refused by
                                 // the "details" rule.
                                 return true;
                             })}
                << FieldRule{QStringLiteral("details"), true,
                             [option, match = std::move(match), defaultRole = std::move(defaultRole)](
                                 const QVariant &value, QString &error) {
                                 return checkDetails(*option, *match, *defaultRole, value, error);
                             }};
    }

private:
    // With option "default role", details must be a non-empty map that passes the default-role
    // validator, for example {"default": 3} where role 3 exists. With "role mapping", details must
    // be a non-empty list of maps, each a match entry. Any other text gives "Invalid role option".
    static bool checkDetails(const QString &option, const SsoMatchValidator &match,
                             const SsoDefaultRoleValidator &defaultRole, const QVariant &value, QString &error)
    {
        // The generic rule messages go here, so a wrong shape always reads as kInvalidRoleDetails.
        QString ignored;
        if (option == QLatin1String("default role")) {
            if (!rules::isNonEmptyObject(value, ignored)) {
                error = kInvalidRoleDetails;
                return false;
            }
            error = defaultRole.validateNew(value.toMap());
            return error.isEmpty();
        }
        if (option == QLatin1String("role mapping")) {
            if (!rules::isNonEmptyList(value, ignored)) {
                error = kInvalidRoleDetails;
                return false;
            }
            return eachMapPasses(value, match, error);
        }
        error = QStringLiteral("Invalid role option");
        return false;
    }
};

} // namespace

// A host with an empty path fails, and a trailing slash gives the path "/". StrictMode makes the
// URL invalid instead of repairing stray characters.
bool ssoUrlRule(const QVariant &value, QString &error)
{
    const QUrl url(value.toString(), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty() && !url.path().isEmpty())
        return true;
    error = kInvalidFormat;
    return false;
}

EntityValidator::Check ssoTextRule(const QString &expected, const QString &message)
{
    // Both texts are captured by value. Non-string values are compared by their toString text,
    // case-sensitively.
    return [expected, message](const QVariant &value, QString &error) {
        if (value.toString() == expected)
            return true;
        error = message;
        return false;
    };
}

EntityValidator::Check ssoPatternRule(const QString &pattern, const QString &message)
{
    // The expression is compiled once per built rule. An invalid pattern never matches, so that
    // rule refuses every value with `message`.
    return ssoPatternRule(QRegularExpression(pattern), message);
}

EntityValidator::Check ssoPatternRule(const QRegularExpression &expression, const QString &message)
{
    return [expression, message](const QVariant &value, QString &error) {
        if (expression.match(value.toString()).hasMatch())
            return true;
        error = message;
        return false;
    };
}

SsoDirectoryValidator::SsoDirectoryValidator(const QString &type, AssetMap *registry, int messageId)
    : UserDirectoryValidator(type), m_registry(registry), m_messageId(messageId)
{
}

QString SsoDirectoryValidator::validateNew(const QVariantMap &payload) const
{
    return validate(payload);
}

QString SsoDirectoryValidator::validateModification(const QVariantMap &payload) const
{
    return validate(payload);
}

QString SsoDirectoryValidator::validate(const QVariantMap &payload) const
{
    // The base check runs every field rule and returns the first non-empty answer.
    const QString answer = EntityValidator::validateNew(payload);
    if (!answer.isEmpty())
        return answer;
    // `sp` is a copy, so stripping leaves the caller's payload untouched. The support check and
    // the module both see the stripped copy.
    QVariantMap sp = payload.value(QStringLiteral("sp")).toMap();
    stripUnsupportedKeys(sp);
    const QString unsupported = checkSupportedKeys(sp);
    if (!unsupported.isEmpty())
        return unsupported;
    // Only "idp" and the stripped "sp" reach the module; other payload fields are not sent.
    const QVariantMap input{{QStringLiteral("idp"), payload.value(QStringLiteral("idp"))}, {QStringLiteral("sp"), sp}};
    return validateWithModule(m_registry, m_messageId, input);
}

// Each key of the map is compared with every pair of ssoSupportFlags: flag key first, gated key
// second. A flag whose value reads true needs its gated key. Example: {flag: true} without the
// gated key gives "Key '<gated>' not found". With {flag: false}, or with the flag absent, nothing
// is required.
QString SsoDirectoryValidator::checkSupportedKeys(const QVariantMap &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        for (const auto &flag : ssoSupportFlags()) {
            if (it.key() != flag.first || !it.value().toBool())
                continue;
            const QVariant gated = map.value(flag.second);
            // Only an absent or null gated value fails; an empty or false one passes.
            if (!gated.isValid() || gated.isNull())
                return QStringLiteral("Key '%1' not found").arg(flag.second);
        }
    }
    return QString();
}

QString SsoDirectoryValidator::validateWithModule(AssetMap *registry, int messageId, const QVariantMap &input)
{
    // A null registry, or no extension manager in it, means the module cannot be asked.
    auto *manager = registry ? assetOf<Extension::ExtensionManager>(*registry) : nullptr;
    if (!manager)
        return kInvokeFailed;
    QVariantMap answer;
    // Only vrk Exception is turned into kInvokeFailed; any other exception leaves this function.
    try {
        manager->invoke({{QStringLiteral("module"), QStringLiteral("auth")},
                         {QStringLiteral("mid"), messageId},
                         {QStringLiteral("input"), input}},
                        answer);
    } catch (const Exception &) {
        return kInvokeFailed;
    }
    // A reply without "rc" reads as 0 and counts as accepted.
    if (answer.value(QStringLiteral("rc")).toInt() >= 0)
        return QString();
    // A refusal without a reason must not read as an accepted directory.
    const QString error = answer.value(QStringLiteral("error")).toString();
    return error.isEmpty() ? kInvokeFailed : error;
}

SsoMatchValidator::SsoMatchValidator(AssetMap *registry) : EntityValidator(QStringLiteral("Match"))
{
    // A match entry needs a non-empty "key" and a non-empty list of "values", each a map that
    // passes SsoMatchValueValidator.
    m_rules << FieldRule{QStringLiteral("key"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("values"), true,
                         andRule(rules::isNonEmptyList, [registry](const QVariant &value, QString &error) {
                             // A fresh value validator is built for each check with the same
                             // registry.
                             return eachMapPasses(value, SsoMatchValueValidator(registry), error);
                         })};
}

SsoMatchValidator::~SsoMatchValidator() = default;

SsoDefaultRoleValidator::SsoDefaultRoleValidator(AssetMap *registry) : EntityValidator(QStringLiteral("Default role"))
{
    // "default" must be an unsigned integer naming a role that exists when the check runs.
    m_rules << FieldRule{QStringLiteral("default"), true,
                         andRule(rules::isUInt, [registry](const QVariant &value, QString &error) {
                             return roleExists(value, existingRoleIds(registry), error);
                         })};
}

SsoDefaultRoleValidator::~SsoDefaultRoleValidator() = default;

SsoNewRoleFunctor::SsoNewRoleFunctor(std::shared_ptr<SsoMatchValidator> match,
                                     std::shared_ptr<SsoDefaultRoleValidator> defaultRole)
    : m_match(std::move(match)), m_defaultRole(std::move(defaultRole))
{
}

bool SsoNewRoleFunctor::operator()(const QVariant &value, QString &error) const
{
    // As a field rule without a check: the validator is broken, not the payload.
    if (!m_match || !m_defaultRole) {
        error = QStringLiteral("INTERNAL");
        return false;
    }
    // A value that is not a map reads as an empty map, so the required "option" and "details"
    // rules refuse it.
    error = SharedRoleValidator(m_match, m_defaultRole).validateNew(value.toMap());
    return error.isEmpty();
}

} // namespace vrk::rest
