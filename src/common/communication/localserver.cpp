#include "common/communication/localserver.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/stat.h>

namespace vrk::communication {

namespace {
bool exists(const QString &path, bool *isSocket)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *isSocket = S_ISSOCK(st.st_mode);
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
} // namespace

QString runtimeSocketPath(const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return QString();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return QString();
    return QDir(folder).absoluteFilePath(name);
}

bool listenInRuntimeFolder(QLocalServer *server, const QString &name)
{
    const QString path = runtimeSocketPath(name);
    if (path.isEmpty())
        return false;
    // Only a socket nobody answers on is stale; anything else is not ours to
    // remove. The check matters: with access options set, the listen moves
    // its socket into place over whatever is at the path.
    bool isSocket = false;
    if (exists(path, &isSocket)) {
        if (!isSocket || answers(path))
            return false;
        QFile::remove(path);
    }
    server->setSocketOptions(QLocalServer::UserAccessOption);
    return server->listen(path);
}

} // namespace vrk::communication
