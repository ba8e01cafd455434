#include "core/postgres/postgresinfofile.h"

#include "common/base/jsonutils.h"
#include "common/crypto/passwordkey.h"
#include "platform/files/files.h"

#include <QDir>
#include <QFile>

namespace vrk {
namespace core {

PostgresInfoPaths PostgresInfoPaths::inFolder(const QString &installationFolder)
{
    const QDir dir(installationFolder);
    return PostgresInfoPaths{
        dir.absoluteFilePath(QStringLiteral("quorvex_postgres.dat")),
        dir.absoluteFilePath(QStringLiteral("quorvex_postgres.dat.shared")),
        dir.absoluteFilePath(QStringLiteral("quorvex_postgres.cat")),
    };
}

bool PostgresInfoFile::read(PasswordKey &key, const PostgresInfoPaths &paths, bool allowShared,
                            PostgresInfoReader &reader, QVariantMap &source, QString &message,
                            QString &detail, QString &path, bool *missing)
{
    reader = PostgresInfoReader();
    source.clear();
    if (missing)
        *missing = false;

    path = paths.infoFile;
    if (allowShared && QFile::exists(paths.sharedInfoFile))
        path = paths.sharedInfoFile;

    if (platform::entryAt(path, platform::Links::Refuse).type == platform::EntryType::Missing) {
        // A first run: the key is made now, for the record about to be written.
        key.setKeyFile(paths.keyFile);
        message = QStringLiteral("Could not read postgres's information file");
        detail = path;
        if (missing)
            *missing = true;
        return false;
    }

    // Fresh keys cannot decipher a record that is there: they are not made.
    // A link is left to the key, which refuses it by name.
    const platform::FileEntry keyEntry = platform::entryAt(paths.keyFile, platform::Links::Refuse);
    if (keyEntry.type != platform::EntryType::SymbolicLink && keyEntry.size < PasswordKey::KeyFileLength) {
        message = QStringLiteral("Could not load postgres's information from file");
        detail = QStringLiteral("the key file %1 is missing or cut short").arg(paths.keyFile);
        return false;
    }
    key.setKeyFile(paths.keyFile);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("Could not read postgres's information file");
        detail = file.errorString();
        return false;
    }
    source = jsonToVariantMap(key.decrypt(file.readAll()));
    file.close();

    PostgresInfoReader loaded(source);
    QString error;
    if (!loaded.load(error)) {
        message = QStringLiteral("Could not load postgres's information from file");
        detail = error;
        return false;
    }
    reader = loaded;
    return true;
}

bool PostgresInfoFile::write(const PasswordKey &key, const PostgresInfo &info, const QString &path,
                             const QVariantMap &marks)
{
    QVariantMap object = info.toVariantMap();
    for (auto it = marks.cbegin(); it != marks.cend(); ++it) {
        if (!object.contains(it.key()))
            object.insert(it.key(), it.value());
    }
    const QByteArray sealed = key.encryptData(variantMapToJson(object).toUtf8());

    // Written aside, synced and renamed over the old file, so a crash or a
    // full disk mid-write never leaves a truncated record (which would read
    // as a first run): the old record stays whole and the write fails.
    return platform::replaceFile(path, sealed, 0600, platform::Durability::Synced) == platform::FileReplace::Replaced;
}

} // namespace core
} // namespace vrk
