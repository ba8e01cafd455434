#include "common/rest/config/configfeature.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/sql/dbschemas.h"
#include "platform/files/files.h"
#include "platform/settings/privatefile.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.rest.db";
// Stands in for key material in log lines.
const QString kMasked = QStringLiteral("***");
const char kCopyNotAKey[] = "the database's copy is not the Base64 text of a whole key";

// The database copy of the key, or an empty array when the text is not the
// strict Base64 form of a whole key: a copy that merely decodes to
// something would replace a working key file with garbage.
QByteArray decodeKeyCopy(const QString &copy)
{
    if (copy.isEmpty())
        return QByteArray();
    const QByteArray text = copy.toLatin1();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != PasswordKey::KeyFileLength || decoded.decoded.toBase64() != text)
        return QByteArray();
    return decoded.decoded;
}

} // namespace

const QString ConfigFeature::kSecretKey = QStringLiteral("pzhyq_mmjl_xht");

ConfigFeature::ConfigFeature() : QObject(nullptr), sql::DbPrivate(QStringLiteral("setup"), sql::schemaVersion::setup)
{
}

ConfigFeature::~ConfigFeature() = default;

void ConfigFeature::setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb)
{
    sql::DbPrivate::setup(manager);
    m_parameters = parameters;
    m_configDb = configDb;
    if (!encryptionEnabled() || m_keyPath.isEmpty())
        return;
    syncKeyFile();
}

void ConfigFeature::syncKeyFile()
{
    // Looked at before anything rewrites the file: once replaced, nothing
    // would tell that its key had been open to others.
    QByteArray exposed = exposedKey();
    // A folder can be neither read as a key nor replaced by one (rename(2)
    // puts no file over it), root's core included: told once with why, and
    // left alone.
    const bool folder = platform::entryAt(m_keyPath, platform::Links::Refuse).type == platform::EntryType::Directory;
    if (folder)
        VRK_LOG(Log::LevelWarning, 4331, kCategory, "Can not open secret file", logField("m_keyPath", m_keyPath),
                logField("error", QStringLiteral("it is a folder")));
    // The database copy wins: every instance of one database must read what
    // the others enciphered.
    const QString copy = m_parameters->getSecret(kSecretKey);
    if (!copy.isEmpty()) {
        const QByteArray key = decodeKeyCopy(copy);
        if (!key.isEmpty()) {
            exposed.fill('\0');
            if (!folder)
                writeKeyFile(key);
            // Even when the file could not take it: any other key would seal
            // values no other instance can read.
            m_cipher.setKeys(key);
            return;
        }
        VRK_LOG(Log::LevelWarning, 4330, kCategory, "Can not write to secret file", logField("m_keyPath", m_keyPath),
                logField("secretFromDb", kMasked), logField("error", kCopyNotAKey));
    }
    // Without a copy the cipher stays without keys, as for any file it
    // cannot read.
    if (folder)
        return;
    // The exposed key goes on from a file no one else can open; a file that
    // cannot take it is refused below, as any the cipher may not read.
    if (!exposed.isEmpty())
        writeKeyFile(exposed);
    exposed.fill('\0');
    // A key file the cipher refused (one still open to other accounts,
    // say) is not handed to every other instance either.
    if (loadKeyFile() && copy.isEmpty())
        publishKey();
}

bool ConfigFeature::loadKeyFile()
{
    try {
        const QFileInfo info(m_keyPath);
        if (info.exists() && info.size() >= PasswordKey::KeyFileLength) {
            m_cipher.setKeyFile(m_keyPath);
            return true;
        }
        const QByteArray fresh = PasswordKey::randomKeys();
        QString error;
        // A file that cannot take them leaves the keys in memory only, not
        // to be published: no instance could read them after a restart.
        const platform::PrivateFileWrite written = platform::writePrivateFile(m_keyPath, fresh, &error);
        m_cipher.setKeys(fresh);
        if (written == platform::PrivateFileWrite::Written)
            return true;
        VRK_LOG(Log::LevelWarning, 4331, kCategory, "Can not open secret file", logField("m_keyPath", m_keyPath),
                logField("error", error));
    } catch (const Exception &e) {
        // The cipher stays without keys and refuses to run. The message
        // names the file and why (a mode that lets others read it, say),
        // never a key byte.
        VRK_LOG(Log::LevelWarning, 4331, kCategory, "Can not open secret file", logField("m_keyPath", m_keyPath),
                logField("error", e.message()));
    }
    return false;
}

QByteArray ConfigFeature::exposedKey() const
{
    // Never through a link: whatever it points to is no key file of ours.
    platform::FileHandle handle = platform::openRegularFile(m_keyPath, platform::Links::Refuse);
    platform::FileEntry entry;
    if (!handle.status(&entry))
        entry = platform::entryAt(m_keyPath, platform::Links::Refuse);
    QString reason;
    switch (platform::judgeSecretFile(entry, &reason)) {
    case platform::SecretFile::Foreign:
        // Someone else may have put their key there, and read every secret
        // sealed since: going on, or quietly replacing the file, would hide
        // that from whoever must find out.
        throw Exception(QStringLiteral("Secret file %1 is refused: %2").arg(m_keyPath, reason));
    case platform::SecretFile::Readable:
        break;
    case platform::SecretFile::NoFile:
    case platform::SecretFile::Private:
        return QByteArray();
    }
    QFile file;
    QByteArray key;
    if (handle.adoptInto(file, QIODevice::ReadOnly))
        key = file.read(PasswordKey::KeyFileLength);
    // Less than a key exposes none; the load replaces it with fresh keys.
    if (key.size() != PasswordKey::KeyFileLength) {
        key.fill('\0');
        return QByteArray();
    }
    VRK_LOG(Log::LevelWarning, 7340, kCategory, "Secret file was open to other accounts, its key was exposed",
            logField("m_keyPath", m_keyPath), logField("reason", reason));
    return key;
}

bool ConfigFeature::writeKeyFile(const QByteArray &key)
{
    QString error;
    switch (platform::writePrivateFile(m_keyPath, key, &error)) {
    case platform::PrivateFileWrite::Written:
        return true;
    case platform::PrivateFileWrite::CannotCreate:
        VRK_LOG(Log::LevelWarning, 4329, kCategory, "Can not open secret file", logField("m_keyPath", m_keyPath),
                logField("error", error));
        break;
    case platform::PrivateFileWrite::CannotWrite:
        break;
    }
    VRK_LOG(Log::LevelWarning, 4330, kCategory, "Can not write to secret file", logField("m_keyPath", m_keyPath),
            logField("secretFromDb", kMasked), logField("error", error));
    return false;
}

void ConfigFeature::publishKey()
{
    QFile file;
    QByteArray key;
    if (platform::openRegularFile(m_keyPath, platform::Links::Refuse).adoptInto(file, QIODevice::ReadOnly))
        key = file.read(PasswordKey::KeyFileLength);
    // Anything short of a whole key (a file the cipher could not write)
    // would only mislead the instances that take it.
    if (key.size() != PasswordKey::KeyFileLength) {
        VRK_LOG(Log::LevelWarning, 4331, kCategory, "Can not open secret file", logField("m_keyPath", m_keyPath),
                logField("error", QStringLiteral("it no longer holds a whole key")));
        return;
    }
    const QString ours = QString::fromLatin1(key.toBase64());
    if (!m_parameters->setSecret(kSecretKey, ours))
        VRK_LOG(Log::LevelWarning, 4332, kCategory, "Can not set secret to database", logField("secret", kMasked));

    // The database keeps the first key published; another instance may have
    // been quicker, and then its key is the one to use.
    const QString held = m_parameters->getSecret(kSecretKey);
    if (held.isEmpty() || held == ours)
        return;
    const QByteArray theirs = decodeKeyCopy(held);
    if (theirs.isEmpty()) {
        VRK_LOG(Log::LevelWarning, 4330, kCategory, "Can not write to secret file", logField("m_keyPath", m_keyPath),
                logField("secretFromDb", kMasked), logField("error", kCopyNotAKey));
        return;
    }
    writeKeyFile(theirs);
    m_cipher.setKeys(theirs);
}

QVariantMap ConfigFeature::getEntity(int type, quint64 id)
{
    return doGetEntity(type, id);
}

QVariantList ConfigFeature::listEntities(int type)
{
    return doListEntities(type);
}

quint64 ConfigFeature::createEntity(int type, const QVariantMap &data, QString &error, const QString &user)
{
    const quint64 id = doCreateEntity(type, data, error);
    if (id == 0 || user.isEmpty())
        return id;
    const QString name = entityName(type, id);
    VRK_LOG(Log::LevelInfo, 1118, "audit.config", "Configuration entity created", logField("type", typeText(type)),
            logField("item", name), logField("user", user));
    auditEntityChange(type, id, data, name, user, QVariantMap(), QStringLiteral("create"));
    return id;
}

bool ConfigFeature::modifyEntity(int type, quint64 id, const QVariantMap &data, QString &error, const QString &user)
{
    // Both before the change: a rename is recorded under the old name.
    QString name;
    QVariantMap oldEntity;
    if (!user.isEmpty()) {
        name = entityName(type, id);
        oldEntity = getEntity(type, id);
    }
    const bool modified = doModifyEntity(type, id, data, error);
    if (modified && !user.isEmpty())
        auditEntityChange(type, id, data, name, user, oldEntity, QStringLiteral("edit"));
    return modified;
}

bool ConfigFeature::removeEntity(int type, quint64 id, const QString &user)
{
    const QString name = user.isEmpty() ? QString() : entityName(type, id);
    const bool removed = doRemoveEntity(type, id);
    if (!removed || user.isEmpty())
        return removed;
    VRK_LOG(Log::LevelInfo, 1117, "audit.config", "Configuration entity removed", logField("type", typeText(type)),
            logField("item", name), logField("user", user));
    if (m_configDb)
        m_configDb->audit(typeText(type), QStringLiteral("delete"), user,
                          {QVariantList{name, QString(), QString()}});
    return removed;
}

bool ConfigFeature::encryptionEnabled() const
{
    return false;
}

QString ConfigFeature::generateId()
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

void ConfigFeature::requireType(int type, int expected)
{
    if (type != expected)
        throw Exception(QStringLiteral("Invalid entity type requested"));
}

QString ConfigFeature::typeText(int type)
{
    static const QString texts[] = {
        QStringLiteral("invalid"), QStringLiteral("user"),     QStringLiteral("role"),
        QStringLiteral("zone"),    QStringLiteral("rule"),     QStringLiteral("workflow"),
        QStringLiteral("directory"), QStringLiteral("report"),
    };
    if (type < 0 || type >= int(sizeof(texts) / sizeof(texts[0])))
        return QString();
    return texts[type];
}

QByteArray ConfigFeature::encrypt(const QString &text) const
{
    if (!encryptionEnabled())
        throw Exception(QStringLiteral("Trying to encrypt when encryption is disabled"));
    if (text.isEmpty())
        return QByteArray();
    return m_cipher.encrypt(text);
}

QString ConfigFeature::decrypt(const QByteArray &data) const
{
    if (!encryptionEnabled())
        throw Exception(QStringLiteral("Trying to decrypt when encryption is disabled"));
    if (data.isEmpty())
        return QString();
    return m_cipher.decrypt(data);
}

QString ConfigFeature::entityName(int type, quint64 id)
{
    const QString name = doGetEntity(type, id).value(QStringLiteral("name")).toString();
    return name.isEmpty() ? QString::number(id) : name;
}

void ConfigFeature::auditEntityChange(int type, quint64 id, const QVariantMap &data, const QString &name,
                                      const QString &user, const QVariantMap &oldEntity, const QString &action)
{
    const QString nameKey = QStringLiteral("name");
    QVariantMap newValues;
    QVariantMap oldValues;
    QVariantMap current;
    bool reread = false;
    for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
        const QString &key = it.key();
        QVariant newValue = it.value();
        QVariant oldValue = oldEntity.value(key);
        // A reference is recorded by the names of the entities it points to,
        // which only the entity as stored after the change knows.
        if (key.endsWith(QLatin1String("_id"))) {
            const QString base = QString(key).remove(QStringLiteral("_id"));
            if (!reread) {
                current = getEntity(type, id);
                reread = true;
            }
            oldValue = oldEntity.value(base).toMap().value(nameKey);
            newValue = current.value(base).toMap().value(nameKey);
        }
        newValues.insert(key, newValue);
        if (oldEntity.contains(key))
            oldValues.insert(key, oldValue);
    }
    if (!m_configDb || !m_configDb->auditLog())
        return;
    const QString text = typeText(type);
    const QVariantList rows =
        m_configDb->auditLog()->describeConfigChange(text, id, newValues, name, user, oldValues, action);
    QList<QVariantList> changes;
    changes.reserve(rows.size());
    for (const QVariant &row : rows)
        changes.append(row.toList());
    m_configDb->audit(text, action, user, changes);
}

} // namespace vrk::rest
