/*
 * Checks a storage folder once, at construction, and keeps an in-memory index of records by key.
 * openFolder requires an absolute path, creates the folder when missing and proves it takes a new
 * file. Each failure logs and throws, so no FileStorage exists over an unusable folder. The index
 * operations only touch the QMap. Readers share the read-write lock, and insert and remove take it
 * alone.
 */
#include "core/storage/filestorage.h"

#include "common/base/exception.h"
#include "common/log/logger.h"

#include <QReadLocker>
#include <QTemporaryFile>
#include <QWriteLocker>

namespace vrk {

namespace {

const char kCategory[] = "core.filestore";

// A probe of its own name: a file the folder already holds, whatever its
// name, is never opened, truncated or removed by the test.
bool acceptsNewFile(const QDir &dir)
{
    // QTemporaryFile replaces the XXXXXX with characters of its own, giving a fresh name.
    QTemporaryFile probe(dir.filePath(QStringLiteral("testfile.XXXXXX")));
    probe.setAutoRemove(true);
    // Auto-remove deletes the probe when it goes out of scope, so the test leaves nothing behind.
    return probe.open();
}

QDir openFolder(const QString &path)
{
    // Tested before anything is created on disk.
    if (QDir::isRelativePath(path)) {
        VRK_LOG(Log::LevelError, 1154, kCategory, "Given path is not absolute", logField("path", path));
        throw Exception(QStringLiteral("FileStorage must be given absolute path: %1").arg(path));
    }
    const QDir dir(path);
    // mkpath also succeeds when the folder already exists.
    if (!dir.mkpath(dir.absolutePath())) {
        VRK_LOG(Log::LevelError, 1155, kCategory, "Could not create directory",
                logField("dir.absolutePath()", dir.absolutePath()));
        throw Exception(QStringLiteral("Error creating directory: %1").arg(path));
    }
    if (!acceptsNewFile(dir)) {
        VRK_LOG(Log::LevelError, 1156, kCategory, "Given directory is not writable",
                logField("dir.absolutePath()", dir.absolutePath()));
        throw Exception(QStringLiteral("Given directory is not writable: %1").arg(dir.absolutePath()));
    }
    return dir;
}

} // namespace

FileStorage::FileStorage(const QString &path) : m_dir(openFolder(path))
{
}

void FileStorage::insert(const QString &key, const Record &record)
{
    QWriteLocker lock(&m_lock);
    m_entries.insert(key, record);
}

bool FileStorage::find(const QString &key, Record *record) const
{
    QReadLocker lock(&m_lock);
    const auto it = m_entries.constFind(key);
    if (it == m_entries.constEnd())
        return false;
    if (record)
        *record = it.value();
    return true;
}

bool FileStorage::contains(const QString &key) const
{
    QReadLocker lock(&m_lock);
    return m_entries.contains(key);
}

bool FileStorage::remove(const QString &key)
{
    QWriteLocker lock(&m_lock);
    // QMap::remove returns how many entries it removed, here 0 or 1.
    return m_entries.remove(key) > 0;
}

QStringList FileStorage::keys() const
{
    QReadLocker lock(&m_lock);
    return m_entries.keys();
}

int FileStorage::count() const
{
    QReadLocker lock(&m_lock);
    return m_entries.size();
}

} // namespace vrk
