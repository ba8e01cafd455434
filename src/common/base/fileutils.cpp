#include "common/base/fileutils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaEnum>

namespace vrk {

bool copyDirectory(const QString &source, const QString &target)
{
    const QString from = source + QLatin1Char('/');
    const QString to = target + QLatin1Char('/');
    QDir dir(source);

    const QStringList files = dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
    for (const QString &name : files) {
        if (!QFile::copy(from + name, to + name))
            return false;
    }
    const QStringList dirs =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    for (const QString &name : dirs) {
        if (!QDir().mkpath(to + name) || !copyDirectory(from + name, to + name))
            return false;
    }
    return true;
}

bool removeDirectory(const QString &path, QString &error)
{
    const QFileInfo info(path);
    // A link to a directory is not ours to empty.
    if (!info.exists() || info.isSymLink() || !info.isDir())
        return true;
    if (!QDir(path).removeRecursively()) {
        error = QStringLiteral("Cannot remove directory: %1").arg(path);
        return false;
    }
    return true;
}

void recreateFile(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
}

bool isDirectoryEmpty(const QString &path)
{
    return QDir(path)
        .entryList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot)
        .isEmpty();
}

int removeOldestFiles(const QString &directory, int keep, const QString &pattern)
{
    if (keep < 0)
        return 0;
    QDir dir(directory);
    const QFileInfoList files = dir.entryInfoList(
        QStringList{pattern}, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
        QDir::Time | QDir::Reversed);
    const int excess = files.size() - keep;
    for (int i = 0; i < excess; ++i)
        QFile::remove(files.at(i).absoluteFilePath());
    return excess > 0 ? excess : 0;
}

QByteArray readYamlDocument(QIODevice &device)
{
    QByteArray result;
    bool inside = false;
    while (!device.atEnd()) {
        const QByteArray line = device.readLine();
        if (line.isEmpty() && device.atEnd())
            break;
        if (!inside && !line.startsWith("---"))
            continue;
        inside = true;
        result.append(line);
        if (line.startsWith("..."))
            break;
    }
    return result;
}

QString enumValueName(const QMetaObject &metaObject, int value, const char *enumName)
{
    const int index = metaObject.indexOfEnumerator(enumName);
    if (index < 0)
        return QString();
    return QString::fromLatin1(metaObject.enumerator(index).valueToKey(value));
}

} // namespace vrk
