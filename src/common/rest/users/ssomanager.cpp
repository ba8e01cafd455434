/*
 * Keeps the connector of the one active single sign-on directory and switches it when directories
 * are activated, updated or deactivated. m_changeMutex makes whole changes run one at a time,
 * while m_connectorMutex guards only the pointer, so readers get a shared copy without waiting for
 * a change. Each change releases the current connector before it creates another. When a directory
 * becomes active, or the active one is updated, every session except those in m_sessionKeys is
 * removed once the change lock is left.
 */
#include "common/rest/users/ssomanager.h"

#include "common/log/logger.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/usermanager.h"

#include <QMutexLocker>

#include <utility>

namespace vrk::rest {

namespace {

const char *const kCategory = "common.rest.sso";

UserDirectoryFeature *directoryFeature(AssetMap *registry)
{
    ConfigDb *configDb = registry ? assetOf<ConfigDb>(*registry) : nullptr;
    // Null when the registry, its configuration database or the directory feature is missing.
    return configDb ? qobject_cast<UserDirectoryFeature *>(configDb->featureForType(EntityDirectory)) : nullptr;
}

} // namespace

SsoManager::SsoManager(AssetMap *registry, QObject *parent) : QObject(parent), m_registry(registry) {}

SsoManager::~SsoManager() = default;

void SsoManager::init()
{
    UserDirectoryFeature *directories = directoryFeature(m_registry);
    if (!directories)
        return;
    UserDirectory directory;
    // When no directory is reported active, no connector is set.
    if (directories->getActiveDirectory(directory))
        activateDirectory(directory);
}

bool SsoManager::activateDirectory(const UserDirectory &directory)
{
    bool kickOut = false;
    bool activated = false;
    {
        QMutexLocker change(&m_changeMutex);
        activated = activateLocked(directory, &kickOut);
    }
    // Sessions are ended after the change lock is released, so their removal never runs under it.
    if (kickOut)
        endSessions();
    return activated;
}

bool SsoManager::updateActiveDirectory(const UserDirectory &directory)
{
    bool kickOut = false;
    bool result = false;
    {
        QMutexLocker change(&m_changeMutex);
        // Another change may have switched directories since the caller
        // compared the ids; the directory is then not the active one, and
        // treating it as such would drop the other's connector while its
        // directory stays enabled.
        if (directory.id != activeDirectoryId()) {
            // A directory that is not the active one is handled as an activation; a disabled one
            // is then refused and the active connector stays.
            result = activateLocked(directory, &kickOut);
        } else {
            // The directory keeps its enabled flag; only the connector goes.
            deactivateLocked(false);
            if (directory.enabled) {
                VRK_LOG(Log::LevelInfo, 3945, kCategory, "Active other SSO directory",
                        logField("directory", directory.name));
                std::shared_ptr<SsoConnector> connector = SsoConnector::create(directory, m_registry);
                // A failed creation stores a null connector, so no directory is active and the
                // result is false, but sessions are still ended.
                result = connector != nullptr;
                setConnector(std::move(connector));
            } else {
                VRK_LOG(Log::LevelInfo, 3944, kCategory, "Deactive SSO directory",
                        logField("directory", directory.name));
                result = true;
            }
            kickOut = true;
            VRK_LOG(Log::LevelInfo, 3946, kCategory, "Kick out all current sessions");
        }
    }
    if (kickOut)
        endSessions();
    return result;
}

void SsoManager::deactivate(bool markDisabled)
{
    QMutexLocker change(&m_changeMutex);
    deactivateLocked(markDisabled);
}

bool SsoManager::deactivateDirectory(quint64 directoryId)
{
    QMutexLocker change(&m_changeMutex);
    // activeDirectoryId reports 0 when nothing is active, so 0 is refused first and never matches.
    if (directoryId == 0 || directoryId != activeDirectoryId())
        return false;
    deactivateLocked(false);
    return true;
}

void SsoManager::disableDirectory(AssetMap *registry, quint64 directoryId)
{
    UserDirectoryFeature *directories = directoryFeature(registry);
    if (!directories)
        return;
    QString error;
    // Without notification: this manager is the caller and holds its change lock.
    directories->modifyDirectory(directoryId, {{QStringLiteral("enabled"), false}}, error, false);
}

quint64 SsoManager::activeDirectoryId() const
{
    QMutexLocker lock(&m_connectorMutex);
    return m_connector ? m_connector->directoryId() : 0;
}

std::shared_ptr<SsoConnector> SsoManager::activeConnector() const
{
    QMutexLocker lock(&m_connectorMutex);
    return m_connector;
}

bool SsoManager::activateLocked(const UserDirectory &directory, bool *kickOut)
{
    // A disabled directory is refused before the current connector is touched.
    if (!directory.enabled)
        return false;
    // The previous directory is marked disabled even when the new connector then fails to be
    // created; in that case nothing is active and no sessions are ended.
    deactivateLocked(true);
    std::shared_ptr<SsoConnector> connector = SsoConnector::create(directory, m_registry);
    const bool activated = connector != nullptr;
    setConnector(std::move(connector));
    if (!activated)
        return false;
    VRK_LOG(Log::LevelInfo, 3943, kCategory, "Active SSO directory", logField("directory", directory.name));
    *kickOut = true;
    return true;
}

void SsoManager::deactivateLocked(bool markDisabled)
{
    std::shared_ptr<SsoConnector> dropped;
    {
        // Out of reach first, so no sign-in picks up a connector being released.
        QMutexLocker lock(&m_connectorMutex);
        // Swapped out under the pointer lock; release then runs without it, and callers holding a
        // shared copy keep the object alive.
        dropped.swap(m_connector);
    }
    if (dropped) {
        const quint64 directoryId = dropped->directoryId();
        dropped->release();
        dropped.reset();
        // Passes the manager's own registry, and the directory id read before release.
        if (markDisabled)
            disableDirectory(m_registry, directoryId);
    }
    // Cleared on every deactivation, even when no connector was set.
    QMutexLocker lock(&m_textsMutex);
    m_texts.clear();
}

void SsoManager::setConnector(std::shared_ptr<SsoConnector> connector)
{
    QMutexLocker lock(&m_connectorMutex);
    m_connector = std::move(connector);
}

void SsoManager::endSessions()
{
    QSet<QString> keep;
    {
        QMutexLocker lock(&m_sessionKeysMutex);
        // Copied so that removeAllSessions runs without the session-key lock held.
        keep = m_sessionKeys;
    }
    if (UserManager *users = m_registry ? assetOf<UserManager>(*m_registry) : nullptr)
        users->removeAllSessions(keep);
}

} // namespace vrk::rest
