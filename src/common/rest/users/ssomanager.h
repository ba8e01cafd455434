#pragma once
// Keeps the connector of the one single sign-on directory in force. The
// user-directory feature tells it when such a directory is added, modified
// or removed; activating a directory switches the previous one off in the
// database and ends the web sessions.
//
//   vrk::rest::SsoManager sso(&assets);
//   vrk::registerAsset(assets, &sso);
//   sso.init();                                   // the stored active directory
//   if (auto c = sso.activeConnector()) c->invokeWithId(out);
//
// Thread safety: any thread. Directory changes (init, activation, update,
// deactivation) run one at a time; the active connector is read under its
// own lock, and sessions are ended after the change lock is released.

#include "common/base/assetregistry.h"
#include "common/rest/users/userdirectory.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace vrk::rest {

class SsoConnector;

class SsoManager : public QObject
{
    Q_OBJECT

public:
    explicit SsoManager(AssetMap *registry, QObject *parent = nullptr);
    ~SsoManager() override;

    void init();
    bool activateDirectory(const UserDirectory &directory);
    // A directory that is not the active one (any more) is activated
    // instead: the ids are compared under the change lock.
    bool updateActiveDirectory(const UserDirectory &directory);
    void deactivate(bool markDisabled);
    // deactivate(false) when the directory is the active one, compared under
    // the change lock, so a stale id never drops another directory's
    // connector; whether it was.
    bool deactivateDirectory(quint64 directoryId);
    static void disableDirectory(AssetMap *registry, quint64 directoryId);

    quint64 activeDirectoryId() const;
    // A shared copy of the connector in force (empty when none), for a
    // caller that signs people in while the manager may switch.
    std::shared_ptr<SsoConnector> activeConnector() const;

private:
    // The caller holds m_changeMutex; each answers whether the web sessions
    // must end, which happens only once that mutex is released.
    bool activateLocked(const UserDirectory &directory, bool *kickOut);
    void deactivateLocked(bool markDisabled);
    void setConnector(std::shared_ptr<SsoConnector> connector);
    // Ends every web session but the kept ones. Blocks on the session
    // handler's thread, so never under m_changeMutex.
    void endSessions();

    AssetMap *m_registry;
    mutable QMutex m_connectorMutex;
    std::shared_ptr<SsoConnector> m_connector;
    QMutex m_textsMutex;
    QMap<QString, QString> m_texts;
    QMutex m_sessionKeysMutex;
    QSet<QString> m_sessionKeys;
    // One directory change at a time: two interleaved changes would each
    // release the same connector and leak the other's.
    QMutex m_changeMutex;
};

} // namespace vrk::rest
