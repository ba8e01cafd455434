/*
 * File helpers, mostly thin wrappers over the platform layer, plus pure Qt code for pruning old
 * files, pulling one YAML document from a stream and naming an enum value.
 */
#include "common/base/fileutils.h"

#include "platform/files/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaEnum>

namespace vrk {

bool copyDirectory(const QString &source, const QString &target)
{
    return platform::copyFolderTree(source, target);
}

bool removeDirectory(const QString &path, QString &error)
{
    if (platform::removeFolderTree(path))
        return true;
    error = QStringLiteral("Cannot remove directory: %1").arg(path);
    return false;
}

void recreateFile(const QString &path)
{
    QFile file(path);
    // Opening with Truncate already empties or creates the file, so it is closed at once.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
}

bool writeAll(int fd, const char *data, qint64 size)
{
    return platform::writeAll(fd, data, size);
}

bool isDirectoryEmpty(const QString &path)
{
    return platform::isFolderEmpty(path);
}

int removeOldestFiles(const QString &directory, int keep, const QString &pattern)
{
    if (keep < 0)
        return 0;
    QDir dir(directory);
    // Sorted oldest first, so the first entries are the ones to remove.
    const QFileInfoList files = dir.entryInfoList(
        QStringList{pattern}, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
        QDir::Time | QDir::Reversed);
    // With 32 matches and keep 29, excess is 3 and the three oldest go; with fewer matches than
    // keep, excess is negative, nothing is removed and 0 is returned.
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
        // An empty read at the end stops the loop instead of spinning.
        if (line.isEmpty() && device.atEnd())
            break;
        if (!inside && !line.startsWith("---"))
            continue;
        inside = true;
        result.append(line);
        // The closing "..." line is part of the result.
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
