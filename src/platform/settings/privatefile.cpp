/*
 * Maps the outcome of a synced, mode-0600 replacement of the file onto PrivateFileWrite, and
 * builds the caller's error text only when the replacement fails. The QByteArray form of writeAll
 * hands its data to the descriptor-level writeAll.
 */
#include "platform/settings/privatefile.h"

#include "platform/files/files.h"

namespace vrk::platform {

PrivateFileWrite writePrivateFile(const QString &path, const QByteArray &content, QString *error)
{
    QString reason;
    const FileReplace result = replaceFile(path, content, 0600, Durability::Synced, &reason);
    if (result != FileReplace::Replaced && error)
        *error = QStringLiteral("Can't write file %1: %2").arg(path, reason);
    switch (result) {
    case FileReplace::Replaced:
        return PrivateFileWrite::Written;
    case FileReplace::CannotCreate:
        return PrivateFileWrite::CannotCreate;
    case FileReplace::CannotWrite:
        // CannotWrite leaves the switch, so it and any value not named above both end at the final
        // return.
        break;
    }
    return PrivateFileWrite::CannotWrite;
}

bool writeAll(int fd, const QByteArray &content)
{
    return platform::writeAll(fd, content.constData(), content.size());
}

} // namespace vrk::platform
