#pragma once
// The base of the entity features (users, roles, user directories, rules):
// get, list, create, modify and remove entities by type and id as maps. The
// base audits each create, modify and remove that names a user, names the
// entity for the record, makes random identifiers and, for a feature that
// keeps secrets, keeps a local 24-byte key file in step with its copy in the
// database and enciphers values with it.
//
// A key file of this account that other accounts could read is not
// refused here, unlike every other key file: every instance of the
// database and every secret stored in it share that key, so refusing it on
// one instance would only stop this one reading them. Its key stays in use,
// warning 7340 names the file and its mode and says the key was exposed,
// and the file is replaced at once by one only this account can open.
// A key file someone else may have written (a link, another account's
// file, one others may change) is another matter: its key may be theirs,
// so set-up stops on it and leaves it as it is.
//
//   class ZoneFeature : public vrk::rest::ConfigFeature
//   {
//       QVariantMap doGetEntity(int type, quint64 id) override;
//       ...
//   };
//   configDb.setFeatures({{vrk::assetKey<ZoneFeature>(), &zones}});   // calls setup
//   quint64 id = zones.createEntity(vrk::rest::EntityZone, data, error, "admin");
//
// Thread safety: no lock of its own; operations run on the caller's thread
// and the cipher is only read once setup has run.

#include "common/crypto/passwordkey.h"
#include "common/sql/dbprivate.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vrk::rest {

class BaseConfig;
class ConfigDb;

class ConfigFeature : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    // The key the database copy of the key file is stored under.
    static const QString kSecretKey;

    ConfigFeature();
    ~ConfigFeature() override;

    // Called once by ConfigDb::setFeatures. Throws what the database part's
    // set-up throws, and vrk::Exception "Secret file <path> is refused:
    // <reason>" for a key file someone else may have written; other
    // key-file problems are logged and never stop it.
    virtual void setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb);

    virtual QVariantMap getEntity(int type, quint64 id);
    virtual bool removeEntity(int type, quint64 id, const QString &user);
    virtual QVariantList listEntities(int type);
    // The new id, or 0 when nothing was created (error says why).
    virtual quint64 createEntity(int type, const QVariantMap &data, QString &error, const QString &user);
    virtual bool modifyEntity(int type, quint64 id, const QVariantMap &data, QString &error,
                              const QString &user);

    virtual bool encryptionEnabled() const;

    // 32 lower-case hexadecimal digits of a random UUID.
    static QString generateId();
    // The type's name in audit records and log lines; empty when unknown.
    static QString typeText(int type);
    // Throws vrk::Exception "Invalid entity type requested" unless the two
    // agree: a feature's entity operations serve their own type only.
    static void requireType(int type, int expected);

    // Throw vrk::Exception when encryption is not enabled.
    QByteArray encrypt(const QString &text) const;
    QString decrypt(const QByteArray &data) const;

    // The entity's "name", or its id in decimal when that is empty.
    QString entityName(int type, quint64 id);

    BaseConfig *parameters() const { return m_parameters; }
    ConfigDb *configDb() const { return m_configDb; }

protected:
    virtual QVariantMap doGetEntity(int type, quint64 id) = 0;
    virtual bool doRemoveEntity(int type, quint64 id) = 0;
    virtual QVariantList doListEntities(int type) = 0;
    virtual quint64 doCreateEntity(int type, const QVariantMap &data, QString &error) = 0;
    virtual bool doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error) = 0;

    void auditEntityChange(int type, quint64 id, const QVariantMap &data, const QString &name,
                           const QString &user, const QVariantMap &oldEntity, const QString &action);

    // The key file; a feature that keeps secrets sets it in its constructor.
    QString m_keyPath;

private:
    // Brings the key file in step with the database copy and loads the
    // cipher; problems are logged (4329 to 4332, 7340; each key-file one
    // with its reason in "error"), and only a key file someone else may
    // have written is thrown, before anything is changed. A folder at the
    // name is 4331 and left alone: the cipher takes the copy, or no keys.
    void syncKeyFile();
    // The key of a whole key file of this account that other accounts could
    // read, told (7340); empty for a private file, or none. Throws for a
    // file someone else may have written (platform::SecretFile::Foreign).
    QByteArray exposedKey() const;
    // Loads the cipher from the key file, first filling a missing or short
    // one with fresh keys. False (logged, 4331) when the file does not hold
    // the cipher's keys: an unreadable one leaves the cipher without keys,
    // one that could not take fresh keys leaves them in memory only.
    bool loadKeyFile();
    // Replaces the key file whole; false (logged) when it could not.
    bool writeKeyFile(const QByteArray &key);
    // Stores this file's key as the database copy, or takes the copy another
    // instance stored first.
    void publishKey();

    BaseConfig *m_parameters = nullptr;
    ConfigDb *m_configDb = nullptr;
    PasswordKey m_cipher;
};

} // namespace vrk::rest
