/*
 * Connects a user directory to the "auth" extension module through the ExtensionManager found in
 * the registry. create picks the OIDC or SAML connector by directory type and runs its setup.
 * Setup builds the role matcher from the "role" block, sends the idp and sp blocks to the
 * extension, and keeps the returned configuration id for release and invokeWithId. createUser
 * later adds display name, roles and modifiability to a user's claims. Failed extension calls are
 * logged with sign-in values and sensitive keys masked.
 */
#include "common/rest/users/ssoconnector.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/log/logger.h"
#include "common/rest/users/ssorole.h"

#include <QRegularExpression>

namespace vrk::rest {

const SsoConnector::MessageIds SsoConnector::kOidcIds{2020, 2021, 2013, 2012, 2014};
const SsoConnector::MessageIds SsoConnector::kSamlIds{1020, 1021, 1014, 1013, 1015};

namespace {

const char kCategory[] = "common.rest.sso";
const QString kMasked = QStringLiteral("***");
// The role option that selects the default-role matcher.
const QString kDefaultRoleOption = QStringLiteral("default role");
// Beyond this depth the audit masking hides everything anyway.
constexpr int kMaskDepthLimit = 32;

// Sign-in values that the secret-name rule does not know: an authorization
// code or SAML assertion grants a session, and a state completes one.
bool isSignInKey(const QString &key)
{
    return key == QLatin1String("code") || key == QLatin1String("state") || key == QLatin1String("SAMLResponse")
           || key == QLatin1String("RelayState");
}

// Copies maps and lists, replacing sign-in values with "***" at any depth up to the limit. For
// example, {"input":{"code":"abc"}} becomes {"input":{"code":"***"}}. A hash comes back as a map,
// and other types are returned as they are.
QVariant withoutSignInValues(const QVariant &value, int depth)
{
    if (depth > kMaskDepthLimit)
        return value;
    switch (value.userType()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            out.insert(it.key(),
                       isSignInKey(it.key()) ? QVariant(kMasked) : withoutSignInValues(it.value(), depth + 1));
        }
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant &item : value.toList())
            out.append(withoutSignInValues(item, depth + 1));
        return out;
    }
    default:
        return value;
    }
}

// Sign-in values are masked first, then maskSensitiveKeys hides the secret-named keys and gives
// the text.
QString maskedText(const QVariantMap &map)
{
    QVariant value = withoutSignInValues(map, 0);
    return audit::maskSensitiveKeys(value);
}

void logFailedInvoke(const QString &reason, const QVariantMap &request, const QVariantMap &reply)
{
    VRK_LOG(Log::LevelInfo, 3942, kCategory, "Failed to invoke extension", logField("reason", reason),
            logField("input", maskedText(request)), logField("result", maskedText(reply)));
}

} // namespace

SsoConnector::SsoConnector(const MessageIds &ids, AssetMap *registry) : m_ids(ids), m_registry(registry) {}

SsoConnector::~SsoConnector() = default;

// An unknown type gives null. A connector whose setup fails is dropped and null is returned.
std::shared_ptr<SsoConnector> SsoConnector::create(const UserDirectory &directory, AssetMap *registry)
{
    std::shared_ptr<SsoConnector> connector;
    switch (directory.directoryType) {
    case DirectoryOidc:
        connector = std::make_shared<OidcConnector>(registry);
        break;
    case DirectorySaml:
        connector = std::make_shared<SamlConnector>(registry);
        break;
    default:
        return nullptr;
    }
    if (!connector->setup(directory))
        return nullptr;
    return connector;
}

// An empty option gives null, so setup fails. Any text other than "default role" selects the claim
// matcher.
std::shared_ptr<SsoRole> SsoConnector::createRoleMatcher(const QString &option)
{
    if (option.isEmpty())
        return nullptr;
    if (option == kDefaultRoleOption)
        return std::make_shared<SsoDefaultRole>();
    return std::make_shared<SsoRoleMatcher>();
}

// For example, "${given} ${family}" with given "Ann" and family "Lee" gives "Ann Lee". A missing
// claim expands to empty text. The lazy match keeps "${a}${b}" as two placeholders.
QString SsoConnector::expandClaims(const QString &templateText, const QVariantMap &claims)
{
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{(.+?)\\}"));
    // Built from the template alone, so a claim whose text holds "${x}" is
    // kept as written instead of pulling in another claim.
    QString result;
    int done = 0;
    auto matches = placeholder.globalMatch(templateText);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += templateText.midRef(done, match.capturedStart(0) - done);
        result += claims.value(match.captured(1)).toString();
        done = match.capturedEnd(0);
    }
    result += templateText.midRef(done);
    return result;
}

// Returns -1 when there is no manager or invoke throws, and otherwise the reply's "rc" (missing
// reads 0). Output is replaced only when rc is 0 or more.
int SsoConnector::invokeExtension(Extension::ExtensionManager *manager, const QVariantMap &request,
                                  QVariantMap &output)
{
    if (!manager) {
        logFailedInvoke(QStringLiteral("Extension manager not registered"), request, {});
        return -1;
    }
    QVariantMap reply;
    try {
        manager->invoke(request, reply);
    } catch (const Exception &e) {
        logFailedInvoke(e.message(), request, reply);
        return -1;
    }
    const int rc = reply.value(QStringLiteral("rc"), 0).toInt();
    if (rc >= 0)
        output = reply.value(QStringLiteral("output")).toMap();
    return rc;
}

int SsoConnector::invoke(int mid, const QVariantMap &input, QVariantMap &output)
{
    // A null registry, or one without a manager, ends in the logged -1 path.
    auto *manager = m_registry ? assetOf<Extension::ExtensionManager>(*m_registry) : nullptr;
    return invokeExtension(manager,
                           {{QStringLiteral("module"), QStringLiteral("auth")},
                            {QStringLiteral("mid"), mid},
                            {QStringLiteral("input"), input}},
                           output);
}

// The role matcher is set up before any extension call, so a bad role block sends nothing. A
// non-zero rc leaves the configuration id, template and directory id unchanged.
bool SsoConnector::setup(const UserDirectory &directory)
{
    const QVariantMap &details = directory.details;
    const QVariantMap role = details.value(QStringLiteral("role")).toMap();
    m_role = createRoleMatcher(role.value(QStringLiteral("option")).toString());
    if (!m_role) {
        VRK_LOG(Log::LevelInfo, 3940, kCategory, "Failed to create role matching");
        return false;
    }
    if (!m_role->setup(role.value(QStringLiteral("details")))) {
        VRK_LOG(Log::LevelInfo, 3941, kCategory, "Failed to setup role matching");
        return false;
    }
    QVariantMap output;
    const int rc = invoke(m_ids.setup,
                          {{QStringLiteral("idp"), details.value(QStringLiteral("idp")).toMap()},
                           {QStringLiteral("sp"), details.value(QStringLiteral("sp")).toMap()}},
                          output);
    if (rc != 0)
        return false;
    // Later release and invokeWithId calls send this id.
    m_configurationId = output.value(QStringLiteral("id")).toString();
    m_displayNameTemplate = details.value(QStringLiteral("user_identified_by")).toString();
    m_directoryId = directory.id;
    return true;
}

void SsoConnector::release()
{
    QVariantMap ignored;
    // The reply is ignored; a failure is only logged by invokeExtension.
    invoke(m_ids.release, {{QStringLiteral("id"), m_configurationId}}, ignored);
}

int SsoConnector::invokeWithId(QVariantMap &output)
{
    return invoke(m_ids.withId, {{QStringLiteral("id"), m_configurationId}}, output);
}

int SsoConnector::invokeWithInput(const QVariantMap &input, QVariantMap &output)
{
    return invoke(m_ids.withInput, input, output);
}

bool SsoConnector::createUser(QVariantMap &claims)
{
    // Not set up: no assignment, so no roles.
    if (!m_role)
        return false;
    // No matching role leaves the claims unchanged and refuses the user.
    const QVariantList roles = m_role->match(claims);
    if (roles.isEmpty())
        return false;
    // The display name is expanded before "roles" is inserted, so the template sees only the
    // incoming claims.
    claims.insert(QStringLiteral("sso_display_name"), expandClaims(m_displayNameTemplate, claims));
    claims.insert(QStringLiteral("roles"), roles);
    claims.insert(QStringLiteral("role_modifiable"), m_role->roleModifiable());
    return true;
}

OidcConnector::OidcConnector(AssetMap *registry) : SsoConnector(kOidcIds, registry) {}

// Works on a copy, so the caller's directory keeps its sp block. A list of role details yields its
// scopes; any other details give ["profile"].
bool OidcConnector::setup(const UserDirectory &directory)
{
    UserDirectory copy = directory;
    QVariantMap sp = copy.details.value(QStringLiteral("sp")).toMap();
    const QVariant roleDetails =
        copy.details.value(QStringLiteral("role")).toMap().value(QStringLiteral("details"));
    const bool mapping =
        roleDetails.userType() == QMetaType::QVariantList || roleDetails.userType() == QMetaType::QStringList;
    sp.insert(QStringLiteral("scopes"),
              mapping ? collectScopes(roleDetails.toList()) : QStringList{QStringLiteral("profile")});
    copy.details.insert(QStringLiteral("sp"), sp);
    return SsoConnector::setup(copy);
}

// Keeps the first occurrence of each non-empty scope. For example,
// [{"scope":"groups"},{"scope":"groups"},{"scope":""}] gives ["groups"]. A list with no scopes
// gives an empty list.
QStringList OidcConnector::collectScopes(const QVariantList &mapping)
{
    QStringList scopes;
    for (const QVariant &entry : mapping) {
        const QString scope = entry.toMap().value(QStringLiteral("scope")).toString();
        if (!scope.isEmpty() && !scopes.contains(scope))
            scopes << scope;
    }
    return scopes;
}

// The SAML connector adds only its message ids and uses the base setup unchanged.
SamlConnector::SamlConnector(AssetMap *registry) : SsoConnector(kSamlIds, registry) {}

} // namespace vrk::rest
