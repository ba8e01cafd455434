/*
 * Decides whether a REST request may go on, and records the answer for the error path. execute
 * first presets a refusal (error text plus 401). It then resolves the credential to a user, checks
 * that the user is active, raises the status to 403, and checks the rights and the optional role.
 * Only on full success does it write the user's name. setStatus folds every status through
 * m_anyUser, so m_anyUser is set before the first call. The process-wide g_outage flag is shared
 * by all instances and threads: unavailable sets it, and readsWork clears it, so each outage start
 * and its recovery are logged once.
 */
#include "extensions/workflowblocks/validatesession.h"

#include "common/base/assetregistry.h"
#include "common/log/logger.h"
#include "common/rest/config/configdb.h"
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userfeature.h"
#include "common/rest/users/usermanager.h"

#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

namespace vrk::workflowblocks {

namespace {

const char *const kCategory = "common.workflow";

const QString kSessionId = QStringLiteral("session_id");
const QString kRights = QStringLiteral("rights");
const QString kRole = QStringLiteral("role");
const QString kUserName = QStringLiteral("user_name");
const QString kSource = QStringLiteral("source");
// The context key under which the request's session-token header is found.
const QString kSessionToken = QStringLiteral("rest.header.session-token");
const QString kAnyUser = QStringLiteral("*");

// The user status value that counts as active.
constexpr qint32 kStateActive = 1;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kUnavailable = 503;

const QString kAccessDenied = QStringLiteral("Access denied");
const QString kServiceUnavailable = QStringLiteral("Service unavailable");

// Set while reads fail: one line per outage, not one per request.
std::atomic<bool> g_outage{false};

// Called on every path where the reads succeeded, refusals included. Because of the exchange, only
// the first such call after an outage logs the recovery.
void readsWork()
{
    if (g_outage.exchange(false))
        VRK_LOG(Log::LevelInfo, 7196, kCategory, "Session check reads users and roles again");
}

// The name shown in logs and the context: the first part User::splitName returns for the separator
// "/".
QString shownName(const rest::User &user)
{
    return rest::User::splitName(user.name, QStringLiteral("/")).first;
}

} // namespace

const QString ValidateSession::kStatusKey = QStringLiteral("_validation.statuscode");
const QString ValidateSession::kErrorKey = QStringLiteral("_validation.error");

ValidateSession::ValidateSession(workflow::WorkflowContext *context) : BaseWorkflowBlock(context)
{
    using namespace workflow;
    // Only a reference: a credential written into a definition would be a
    // built-in key.
    declaredOptions.insert(kSessionId, {QStringLiteral("the session id or API key"), 1,
                                        OptionReference | OptionSecret, TypeText});
    // Required and literal only: the rights are fixed by the definition, and only their "&" map
    // keys are resolved later.
    declaredOptions.insert(kRights, {QStringLiteral("resource to rights words, or [\"*\"]"), 0, OptionLiteral,
                                     TypeMap | TypeList});
    // Optional: an empty role skips the role check entirely.
    declaredOptions.insert(kRole, {QStringLiteral("the role name the user must hold"), 1, OptionLiteral, TypeText});
    declaredOptions.insert(kUserName, {QStringLiteral("the context key for the user's name"), 1, OptionLiteral,
                                       TypeText});
}

bool ValidateSession::execute()
{
    const QVariant rights = option(kRights);
    // A map never counts as the wildcard, and neither does a list with anything besides the single
    // "*".
    m_anyUser = rights.userType() != QMetaType::QVariantMap && rights.toStringList() == QStringList{kAnyUser};
    // Whatever fails from here on, the request is refused.
    m_context->values.insert(kErrorKey, kAccessDenied);
    // Preset so that every early return below leaves a refusal in the context.
    setStatus(kUnauthorized);

    const QString role = option(kRole).toString();
    const QString userNameKey = option(kUserName).toString();
    const QString credential = option(kSessionId).toString();

    // No registry, no UserManager, or no user feature all end here with 401 and one warning.
    auto *manager = m_context->assets ? assetOf<rest::UserManager>(*m_context->assets) : nullptr;
    rest::UserFeature *users = manager ? manager->userFeature() : nullptr;
    if (!users) {
        VRK_LOG(Log::LevelWarning, 7190, kCategory, "Session check without the user manager");
        return false;
    }
    // A missing credential is refused with 401 and no log line.
    if (credential.isEmpty())
        return false;

    bool readFailed = false;
    const rest::User user = userOf(credential, manager, &readFailed);
    if (readFailed)
        return unavailable("the user read failed");
    // Id 0 means the credential named no user. An inactive user is refused the same way, with 401.
    if (user.id == 0 || user.status != kStateActive) {
        readsWork();
        VRK_LOG(Log::LevelInfo, 7191, kCategory, "Access denied: no active user for the credential",
                logField("source", m_context->values.value(kSource).toString()));
        return false;
    }

    // The user is known from here, so later refusals answer 403 unless roleStatus picks another
    // code.
    setStatus(kForbidden);
    if (!holdsRights(user, rights)) {
        readsWork();
        return false;
    }
    if (!role.isEmpty()) {
        // Returns 0 for a held role, 403 for a missing one, and 503 when no roles could be read.
        const int status = roleStatus(user, role, users);
        if (status == kUnavailable)
            return unavailable("the roles cannot be read");
        if (status != 0) {
            setStatus(status);
            readsWork();
            return false;
        }
    }
    // Reached only when every read succeeded, which ends any logged outage.
    readsWork();

    // Optional: without "user_name" the name is not exported.
    if (!userNameKey.isEmpty())
        m_context->values.insert(userNameKey, shownName(user));
    return true;
}

// With ["*"], a 401 is turned into 403, while 503 is kept so an outage is still reported as one.
void ValidateSession::setStatus(int status)
{
    // With ["*"] the definitions have always answered every refusal with 403.
    m_context->values.insert(kStatusKey, m_anyUser && status != kUnavailable ? kForbidden : status);
}

// exchange(true) returns the earlier value, so only the run that starts an outage logs it, even
// when runs overlap on other threads.
bool ValidateSession::unavailable(const char *what)
{
    if (!g_outage.exchange(true)) {
        VRK_LOG(Log::LevelWarning, 7195, kCategory, "Session check cannot read users or roles, answering 503",
                logField("reason", QString::fromLatin1(what)));
    }
    m_context->values.insert(kErrorKey, kServiceUnavailable);
    setStatus(kUnavailable);
    return false;
}

// The session path is tried only when a session handler exists and the request carries a session
// token. A session result is used only when its id is nonzero; otherwise the API-key lookup
// decides, and only its ok flag sets readFailed.
rest::User ValidateSession::userOf(const QString &credential, rest::UserManager *manager, bool *readFailed)
{
    *readFailed = false;
    const QString token = m_context->values.value(kSessionToken).toString();
    if (rest::SessionHandler *sessions = manager->sessionHandler(); sessions && !token.isEmpty()) {
        rest::User user;
        sessions->getUserForSession(credential, m_context->values.value(kSource).toString(), token, &user);
        if (user.id != 0)
            return user;
    }
    bool ok = true;
    rest::User user = manager->userFeature()->cachedUserByApiKey(credential, &ok);
    *readFailed = !ok;
    return user;
}

// A map is checked entry by entry: each key is a resource, and a key starting with "&" is replaced
// by that context value's text. For example, {"&rest.params.1": ["read"]} with rest.params.1 =
// "items" requires user.rights["items"] to contain "read". A resource that resolves to empty holds
// no words, so any listed word refuses, while an empty word list always passes.
bool ValidateSession::holdsRights(const rest::User &user, const QVariant &rights)
{
    if (rights.userType() != QMetaType::QVariantMap) {
        if (rights.toStringList() == QStringList{kAnyUser})
            return true;
        // Any other list names no resource: granting it would open the route.
        VRK_LOG(Log::LevelWarning, 7192, kCategory, "Access denied: right missing",
                logField("user", shownName(user)), logField("resource", rights.toStringList().join(',')),
                logField("right", QString()));
        return false;
    }
    const QVariantMap wanted = rights.toMap();
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        QString resource = it.key();
        if (resource.startsWith(QLatin1Char('&')))
            resource = m_context->values.value(resource.mid(1)).toString();
        const QStringList held = resource.isEmpty() ? QStringList() : user.rights.value(resource);
        for (const QString &word : it.value().toStringList()) {
            if (!held.contains(word)) {
                VRK_LOG(Log::LevelInfo, 7192, kCategory, "Access denied: right missing",
                        logField("user", shownName(user)), logField("resource", resource), logField("right", word));
                return false;
            }
        }
    }
    return true;
}

// RoleFeature is looked up through the config database's own context registry, not the run's. The
// user's role entries are text ids parsed with toULongLong, so an entry that is not a number
// parses to 0.
int ValidateSession::roleStatus(const rest::User &user, const QString &role, rest::UserFeature *users)
{
    rest::ConfigDb *db = users->configDb();
    auto *roles = db && db->context() && db->context()->assets ? assetOf<rest::RoleFeature>(*db->context()->assets)
                                                               : nullptr;
    // The administrators' role always exists, so no roles at all means the
    // read failed.
    const QList<rest::Role> known = roles ? roles->getAllRoles() : QList<rest::Role>();
    // An empty list, whether from no RoleFeature or from a read that returned nothing, is treated
    // as a failed read and answered with 503.
    if (known.isEmpty())
        return kUnavailable;
    QSet<quint64> held;
    for (const QString &text : user.roles)
        held.insert(text.toULongLong());
    for (const rest::Role &candidate : known) {
        // The candidate.id != 0 test keeps a role entry that parsed to 0 from matching.
        if (candidate.name == role && candidate.id != 0 && held.contains(candidate.id))
            return 0;
    }
    VRK_LOG(Log::LevelInfo, 7193, kCategory, "Access denied: role missing", logField("user", shownName(user)),
            logField("role", role));
    return kForbidden;
}

} // namespace vrk::workflowblocks
