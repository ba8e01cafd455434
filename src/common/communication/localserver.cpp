#include "common/communication/localserver.h"

#include "platform/files/files.h"
#include "platform/settings/privatedirectory.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

namespace vrk::communication {

namespace {
// sun_path holds 108 bytes with its final NUL.
constexpr int kSocketPathLimit = 107;

bool exists(const QString &path, bool *isSocket)
{
    const platform::EntryType type = platform::entryAt(path, platform::Links::Refuse).type;
    if (type == platform::EntryType::Missing || type == platform::EntryType::Unknown)
        return false;
    *isSocket = type == platform::EntryType::Socket;
    return true;
}

bool answers(const QString &path)
{
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool live = probe.waitForConnected(1000);
    probe.abort();
    return live;
}

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}
} // namespace

QString socketPathIn(const QString &folder, const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return QString();
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return QString();
    return QDir(folder).absoluteFilePath(name);
}

bool listenInPrivateFolder(QLocalServer *server, const QString &folder, const QString &name, QString *error)
{
    const QString path = socketPathIn(folder, name);
    if (path.isEmpty())
        return fail(error, QStringLiteral("\"%1\" in \"%2\" is not a socket name in an absolute folder").arg(name, folder));
    // Qt says only "Name error" for a path the address cannot hold.
    const int pathBytes = QFile::encodeName(path).size();
    if (pathBytes > kSocketPathLimit)
        return fail(error, QStringLiteral("%1 is %2 bytes long, over the %3 bytes a socket address holds; set "
                                          "internal/runtime_directory to a shorter folder")
                               .arg(path)
                               .arg(pathBytes)
                               .arg(kSocketPathLimit));
    QString folderError;
    if (!platform::checkPrivateDirectory(folder, &folderError))
        return fail(error, folderError);
    // Only a socket nobody answers on is stale; anything else is not ours to
    // remove. The check matters: with access options set, the listen moves
    // its socket into place over whatever is at the path.
    bool isSocket = false;
    if (exists(path, &isSocket)) {
        if (!isSocket)
            return fail(error, QStringLiteral("%1 exists and is not a socket").arg(path));
        if (answers(path))
            return fail(error, QStringLiteral("%1 is in use by another server").arg(path));
        QFile::remove(path);
    }
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path))
        return fail(error, server->errorString());
    return true;
}

} // namespace vrk::communication
