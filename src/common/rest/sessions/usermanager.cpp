/*
 * Builds the session handler of the REST front end from the features in the configuration
 * database's asset map, registers the validator for the session settings and subscribes the
 * handler to them. setup must run before the other calls; until then removeAllSessions answers
 * false and role counts are 0.
 */
#include "common/rest/users/usermanager.h"

#include "common/base/exception.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/webaccessvalidators.h"
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"

namespace vrk::rest {

namespace {

const QString kSessionPath = QStringLiteral("/admin/config/session");

} // namespace

UserManager::UserManager(QObject *parent) : QObject(parent) {}

UserManager::~UserManager() = default;

void UserManager::setup(ConfigDb *configDb)
{
    // A session handler over no user feature would fail at its first request,
    // far from the start-up that left the feature out.
    if (!configDb || !configDb->context() || !configDb->context()->assets)
        throw Exception(QStringLiteral("User manager set-up without the configuration database"));
    const AssetMap &assets = *configDb->context()->assets;
    // The user directory feature may be absent; only a missing user feature is refused.
    m_userFeature = assetOf<UserFeature>(assets);
    m_userDirectoryFeature = assetOf<UserDirectoryFeature>(assets);
    if (!m_userFeature)
        throw Exception(QStringLiteral("User manager set-up without the user feature"));

    // Made on the thread that runs setup, which thereby becomes the handler's owner thread and
    // must run an event loop.
    m_sessionHandler = std::make_unique<SessionHandler>(m_userFeature);
    configDb->registerValidator(kSessionPath, new SessionValidator);
    configDb->addListener(m_sessionHandler.get());
}

int UserManager::countUsersWithRole(quint64 roleId)
{
    return m_userFeature ? m_userFeature->countUsersWithRole(roleId) : 0;
}

bool UserManager::removeAllSessions(const QSet<QString> &keep)
{
    // Before setup there is no handler, and the answer is false.
    if (!m_sessionHandler)
        return false;
    bool success = false;
    m_sessionHandler->removeAllSessions(keep, success);
    return success;
}

} // namespace vrk::rest
