/*
 * Turns a ListenerRecord into "key value" lines and parses them back strictly. It also reads,
 * replaces or removes the record's file through a Folder handle that refuses links. Reading stops
 * past kMaxSize bytes. Writing builds its content from text() and replaces the file with mode
 * 0600.
 */
#include "platform/nginx/listenerrecord.h"

#include "platform/files/files.h"
#include "platform/files/folder.h"

#include <algorithm>
#include <vector>

namespace vrk::platform {

namespace {

// A record names a few sockets; anything longer is no record of ours.
constexpr qint64 kMaxSize = 4096;

} // namespace

QByteArray ListenerRecord::text() const
{
    // The set's order is arbitrary, so the cookies are sorted to make the same record give the
    // same text: {7, 3} gives "socket 3" then "socket 7".
    QByteArray text = "boot " + bootId.toLatin1() + "\nport " + QByteArray::number(port) + '\n';
    std::vector<quint64> sorted(cookies.begin(), cookies.end());
    std::sort(sorted.begin(), sorted.end());
    for (const quint64 cookie : sorted)
        text += "socket " + QByteArray::number(cookie) + '\n';
    return text;
}

bool ListenerRecord::parse(const QByteArray &text, ListenerRecord *record)
{
    ListenerRecord read;
    bool hasPort = false;
    // Empty lines are skipped, so a trailing newline or blank lines pass. A repeated boot or port
    // line overrides the earlier one, and a repeated socket collapses in the set.
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        const int space = line.indexOf(' ');
        // A line without a space, or one starting with a space, has no key and rejects the whole
        // text.
        if (space <= 0)
            return false;
        const QByteArray key = line.left(space);
        const QByteArray value = line.mid(space + 1);
        bool ok = false;
        if (key == "boot") {
            read.bootId = QString::fromLatin1(value);
        } else if (key == "port") {
            const uint port = value.toUInt(&ok);
            if (!ok || port == 0 || port > 65535)
                return false;
            read.port = quint16(port);
            hasPort = true;
        } else if (key == "socket") {
            const quint64 cookie = value.toULongLong(&ok);
            if (!ok || cookie == 0)
                return false;
            read.cookies.insert(cookie);
        } else {
            return false;
        }
    }
    // All three parts must be present, and *record is written only on success. A failed parse
    // leaves the caller's record as it was.
    if (read.bootId.isEmpty() || !hasPort || read.cookies.isEmpty())
        return false;
    *record = read;
    return true;
}

ListenerRecord::Read ListenerRecord::read(const QString &folder, const QString &name, ListenerRecord *record,
                                          QString *error)
{
    const QString path = folder + QLatin1Char('/') + name;
    QString why;
    const Folder handle = Folder::open(folder, Links::Refuse, &why);
    if (!handle.isOpen()) {
        *error = QStringLiteral("%1: %2").arg(folder, why);
        return Read::Unreadable;
    }
    FileHandle file = handle.openRegularFile(name);
    if (!file.isOpen()) {
        // The open also fails for a link or a non-regular file. Looking at the entry without
        // following links tells a missing file apart from such an entry.
        const FileEntry entry = entryAt(path, Links::Refuse);
        if (entry.type == EntryType::Missing)
            return Read::Missing;
        *error = QStringLiteral("%1 is no regular file this process can read").arg(path);
        return Read::Unreadable;
    }
    // The buffer is one byte larger than the limit, so a 4097-byte file fills it, and the total >
    // kMaxSize check below rejects it.
    QByteArray content(int(kMaxSize) + 1, '\0');
    qint64 total = 0;
    for (;;) {
        const qint64 got = file.read(content.data() + total, content.size() - total);
        if (got < 0) {
            *error = QStringLiteral("%1 could not be read").arg(path);
            return Read::Unreadable;
        }
        // The loop ends at end of file or once the buffer is full, whichever comes first.
        if (got == 0 || (total += got) >= content.size())
            break;
    }
    content.truncate(int(total));
    if (total > kMaxSize || !parse(content, record)) {
        *error = QStringLiteral("%1 holds no record of the REST port's sockets").arg(path);
        return Read::Unreadable;
    }
    return Read::Read;
}

bool ListenerRecord::write(const QString &folder, const QString &name, QString *error) const
{
    QString why;
    const Folder handle = Folder::open(folder, Links::Refuse, &why);
    if (!handle.isOpen()) {
        *error = QStringLiteral("%1: %2").arg(folder, why);
        return false;
    }
    // Unsynced: a power cut ends every socket it names, and a new boot's
    // id leaves the record naming nothing.
    if (handle.replaceFile(name, text(), 0600, Durability::Unsynced, &why) == FileReplace::Replaced)
        return true;
    *error = QStringLiteral("%1/%2: %3").arg(folder, name, why);
    return false;
}

bool ListenerRecord::remove(const QString &folder, const QString &name)
{
    const Folder handle = Folder::open(folder, Links::Refuse);
    if (!handle.isOpen())
        return false;
    // A failed removal still counts as success when nothing is left at the name, for example when
    // the file was already gone.
    return handle.removeFile(name) || entryAt(folder + QLatin1Char('/') + name, Links::Refuse).type == EntryType::Missing;
}

} // namespace vrk::platform
