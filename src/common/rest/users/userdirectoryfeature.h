#pragma once
// The entity feature of user directories (entity type 6). Stores directories
// through the "setup" database commands with their secret fields enciphered,
// creates the Local and System directories at the first start, and keeps the
// listing order in the shared parameter "/admin/userdirectory", reloaded when
// another instance changes it and when the database's events flow again
// after a loss.
//
//   vrk::rest::UserDirectoryFeature directories(&assets, configDb.configDirectory());
//   configDb.setFeatures({{vrk::assetKey<vrk::rest::UserDirectoryFeature>(), &directories}, ...});
//   vrk::rest::UserDirectory dir;
//   if (directories.getDirectoryById(1, dir)) use(dir.directoryType);
//
// Thread safety: requests run on the callers' threads; database events may
// arrive on the module's thread. orderMutex guards the order list: every
// change of it and its save run together under it.

#include "common/base/assetregistry.h"
#include "common/rest/config/configfeature.h"
#include "common/rest/users/userdirectory.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vrk::rest {

class UserDirectoryFeature : public ConfigFeature
{
    Q_OBJECT

public:
    UserDirectoryFeature(AssetMap *registry, const QString &configurationDirectory);
    ~UserDirectoryFeature() override;

    void setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb) override;
    bool encryptionEnabled() const override { return true; }
    void handleDatabaseNotification(const QVariantMap &event) override;

    bool getDirectoryById(quint64 id, UserDirectory &directory);
    bool getActiveDirectory(UserDirectory &directory);
    // ok, when given, is false when the directories could not be read (an
    // empty list then means nothing).
    QList<UserDirectory> listAllDirectories(bool *ok = nullptr);
    // The role settings of the listed single sign-on directories, each as a
    // details map holding only "role", read without deciphering any secret:
    // counting a role's holders needs none. ok as for listAllDirectories.
    QList<QVariantMap> listSsoRoleSettings(bool *ok = nullptr);

    // The REST requests: each payload checked by the validator of its
    // directory type, and the single sign-on manager told of every stored
    // single sign-on change. createDirectory answers the new id, or 0 with
    // an error word; notify false keeps a change made by the manager itself
    // from coming back to it.
    quint64 createDirectory(const QVariantMap &payload, QString &error);
    bool modifyDirectory(quint64 id, const QVariantMap &payload, QString &error, bool notify);
    // Removes the directory and its users; once the directory is gone it
    // leaves the order list and the manager is told, even when its users
    // could not be removed (the call then answers false).
    bool removeDirectory(quint64 id);

    // A single sign-on change: the payload written over the stored
    // directory ("idp" and "sp" entry by entry; a masked secret keeps the
    // stored one), then "FORBIDDEN" when it would change the type or the
    // role option, or lose the role block.
    static QVariantMap mergeSsoModification(const UserDirectory &stored, const QVariantMap &payload);
    static QString checkSsoModification(const UserDirectory &stored, const QVariantMap &merged);

    // Calls into the single sign-on manager when it is registered.
    void notifySsoDirectoryAdded(const UserDirectory &directory);
    void notifySsoDirectoryRemoved(quint64 id);
    void notifySsoDirectoryModified(const UserDirectory &directory);

    // The two writers; the new id (0 with error set), and success.
    quint64 addDirectory(const UserDirectory &directory, QString &error);
    bool updateDirectory(const UserDirectory &directory, QString &error);

    // Single sign-on directories whose role settings hand out the role; ok
    // as for listAllDirectories.
    int countDirectoriesUsingRole(quint64 roleId, bool *ok = nullptr);
    // Whether a single sign-on directory's details hand out the role; ids
    // count by their number ("05" is role 5).
    static bool roleUsedByDirectory(const QVariantMap &details, quint64 roleId);

    // A copy of the order list.
    QList<quint64> directoryOrder() const;

protected:
    QVariantMap doGetEntity(int type, quint64 id) override;
    bool doRemoveEntity(int type, quint64 id) override;
    QVariantList doListEntities(int type) override;
    quint64 doCreateEntity(int type, const QVariantMap &data, QString &error) override;
    bool doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error) override;

private:
    // LOCAL, enabled, 5 minutes' lockout after 3 attempts.
    void createDefaultLocalDirectory();
    void createSystemDirectory();
    // The id of the unremoved directory of that name; 0 when there is none
    // or the listing fails.
    quint64 unremovedDirectoryId(const QString &name);
    // Appends the id and saves the list, both under the order lock.
    void appendToOrder(quint64 id);
    // Takes the id out and saves the list, both under the order lock.
    void removeFromOrder(quint64 id);
    // The caller holds the order lock.
    void saveDirectoryOrder();
    // Reads the parameter again under the order lock, so a reload never
    // replaces an id this process added meanwhile. A failed read keeps the
    // list as it is.
    QList<quint64> loadDirectoryOrder();

    // The rows of the listed directories, in listing order: the first row of
    // each id of the order list.
    QList<QVariantList> listedRows(bool *ok);
    UserDirectory directoryFromRow(const QVariantList &row) const;
    // The details as stored: secrets enciphered, empty ones left out. False
    // when the cipher cannot run.
    bool storedDetails(const UserDirectory &directory, QString &text) const;
    void encryptSecret(QVariantMap &map, const QString &key) const;
    void decryptSecret(QVariantMap &map, const QString &key) const;

    AssetMap *m_registry;
    QList<quint64> m_directoryOrder;
    mutable QMutex m_orderMutex;
};

} // namespace vrk::rest
