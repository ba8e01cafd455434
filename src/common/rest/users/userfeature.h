#pragma once
// The entity feature of users (entity type 1). Validates a payload with the
// validator of the user's directory, hashes passwords under the password
// policy, checks roles against the role feature and stores users through the
// "setup" database commands. At the first set-up of an empty database it
// writes the default web-session settings and creates the welcome-wizard
// account.
//
//   vrk::rest::UserFeature users(&assets);
//   configDb.setFeatures({{vrk::assetKey<vrk::rest::UserFeature>(), &users}, ...});   // calls setup
//   quint64 id = users.createUser(payload, error);
//   vrk::rest::User user = users.getUserById(id);
//
// Passwords are stored as PBKDF2-HMAC-SHA256 of the password with a fresh
// salt per hash; the data map keeps the hash ("password"), the salt ("salt"),
// the iteration count ("password_iterations") and the history
// ("old_passwords", each entry with its own salt and count).
//
// The session check reads users by API key through cachedUserByApiKey,
// which answers from a cache (CredentialCache) while nothing changed: every
// write of users, roles or directories of this instance clears it before it
// returns, and the database's "on_users_changed" event does the same for
// the writes of other instances. While that event cannot arrive (not booked,
// a change trigger missing or not firing for every session, or the module's
// listening connection lost) or the listening connection has not proven
// itself lately ("on_connection_proven"), every lookup reads the database,
// and no entry answers past its life (sql::CacheRule). Users answered to the
// session check carry no secret.
//
// Thread safety: no lock of its own beyond the LDAP validator's and the
// credential cache's; operations run on the caller's thread and meet only in
// the database module.

#include "common/base/assetregistry.h"
#include "common/rest/config/configfeature.h"
#include "common/rest/users/credentialcache.h"
#include "common/rest/users/user.h"
#include "common/rest/users/uservalidators.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vrk::rest {

// The welcome-wizard account's user name.
extern const QString kWelcomeWizardUserName; // "yvwelcomewizard"

class UserFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The iteration count of new hashes.
    static constexpr int kPasswordIterations = 600000;

    // The registry may be null; creation and modification then fail. The
    // credential cache measures its proofs and entries on clock (tests pass
    // their own).
    explicit UserFeature(AssetMap *registry, sql::EventProof::Clock clock = sql::EventProof::Clock());
    ~UserFeature() override;

    void setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb) override;
    // "on_users_changed" clears the credential cache; the connection's own
    // events are its rule's: "on_lost_connection" stops answering from it
    // until "on_connection_restored", which checks the change triggers
    // again; "on_connection_proven" keeps it answering.
    void handleDatabaseNotification(const QVariantMap &notification) override;

    // The setting "internal/welcome_wizard_password" (empty by default); the
    // welcome-wizard account gets no password when it is empty.
    virtual QString defaultAdminPassword() const;
    virtual QString welcomeWizardUserName() const;

    quint64 createUser(const QVariantMap &payload, QString &error);
    bool modifyUser(quint64 id, const QVariantMap &payload, QString &error);
    bool validateUserRoles(const User &user, QString &error);
    void createDefaultAdmin();

    // Database commands.
    quint64 addUser(const User &user, QString &error);
    bool updateUser(const User &user, QString &error);
    // A user with id 0 when there is none or the command failed.
    virtual User getUserById(quint64 id);
    // ok, when given, is false when a read failed (the user's, or one of
    // its roles'), not when there is no such key.
    User getUserByApiKey(const QString &apiKey, bool *ok = nullptr);
    // getUserByApiKey without the user's secrets, answered from the
    // credential cache when it holds the key; a found user read from the
    // database is kept there.
    User cachedUserByApiKey(const QString &apiKey, bool *ok = nullptr);
    // getUserById through the same cache, for the users of web sessions;
    // without secrets too.
    User cachedUserById(quint64 id);
    CredentialCache &credentialCache() { return m_credentials; }
    // The cache of the user feature published in the settings store's
    // assets (else in registry), or null; for the features whose writes
    // change what a key grants.
    static CredentialCache *credentialCacheOf(ConfigDb *configDb, AssetMap *registry);
    // ok, when given, is false when the read failed (not when there is no such user).
    User getUserByNameUnderDirectory(const QString &name, quint64 directoryId, bool *ok = nullptr);
    // The id of the one user the name ("alice" or "LOCAL/alice") means, or 0.
    virtual quint64 getUsersByName(const QString &name);
    // Removed users left out.
    QList<User> getAllUsers();
    // Every row, without rights, UI settings or data. ok, when given, is
    // false when the read failed (an empty list then means nothing).
    QList<User> getAllUsersBrief(bool *ok = nullptr);
    bool changeUserState(quint64 id);
    bool changeUserStateByDirectoryId(quint64 directoryId);
    User userBaseFromRow(const QVariantList &row);
    User userFromRow(const QVariantList &row);
    Rights rightsOfUser(const User &user);
    int countUsersWithRole(quint64 roleId);

    // Passwords and keys.
    static QString hashPassword(const QString &password, const QString &salt,
                                int iterations = kPasswordIterations);
    // True when the plain password matches the stored entry ("password",
    // "salt", "password_iterations"); compares in constant time.
    static bool passwordMatches(const QVariantMap &entry, const QString &password);
    static bool checkPasswordPolicy(const QVariantMap &policy, User &user, QString &error);
    // The first step of addUser and updateUser on their copy of the data
    // map: salt and hash a plain "password" (new user: always; changed: only
    // when there is no "salt" yet) and keep the history.
    static void prepareNewPassword(QVariantMap &data);
    static void prepareChangedPassword(QVariantMap &data);
    // From the system's CSPRNG, alphabet "0123456789ABCDEF".
    static QString generateApiKey(int length);
    // The stored form of a reset token (SHA-256 hex) and its constant-time check.
    static QString hashResetToken(const QString &token);
    static bool resetTokenMatches(const User &user, const QString &token);

protected:
    QVariantMap doGetEntity(int type, quint64 id) override;
    bool doRemoveEntity(int type, quint64 id) override;
    QVariantList doListEntities(int type) override;
    quint64 doCreateEntity(int type, const QVariantMap &data, QString &error) override;
    bool doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error) override;

private:
    // What one call reads once, however many rows it turns into users.
    struct ReadCache;

    // Null when the registry, the settings store or the feature is missing.
    template <class Feature>
    Feature *featureAsset() const;

    User baseFromRow(const QVariantList &row, ReadCache &cache);
    User fullFromRow(const QVariantList &row, ReadCache &cache);
    Rights rightsWith(const User &user, ReadCache &cache);
    quint64 userIdByName(const QString &name, ReadCache &cache);
    // The first row of a single-user read as a full user; storedName gets
    // the name column as stored (without the directory's qualifier).
    User readOneUser(const QString &command, const QVariantList &arguments, quint64 logId, const char *message,
                     QString *storedName = nullptr, bool *ok = nullptr);
    // The user read by id with the name as stored.
    User userForModification(quint64 id);
    // Runs the stored password policy over a new or changed password; false
    // with error set when it refuses or cannot be read.
    bool passesPasswordPolicy(User &user, QString &error);
    // Whether the database announces every change of users, roles and
    // directories; false too when that cannot be read.
    bool changesAnnounced();

    LdapUserValidator m_ldapUserValidator;
    AssetMap *m_registry;
    CredentialCache m_credentials;
};

} // namespace vrk::rest
