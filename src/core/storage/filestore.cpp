#include "core/storage/filestore.h"

#include <QDateTime>
#include <QMutexLocker>

namespace vrk {

FileStore::FileStore(const QString &folder, QObject *parent)
    : QObject(parent), m_dir(folder), m_clock(&QDateTime::currentMSecsSinceEpoch)
{
}

// The files stay on disk: whoever made the store may still be using them.
FileStore::~FileStore()
{
    qDeleteAll(m_entries);
}

void FileStore::setClock(Clock clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = std::move(clock);
}

bool FileStore::isPlainName(const QString &name)
{
    // The clean-up deletes what an entry names: a name that leads out of
    // the folder would let it delete files elsewhere. A NUL would cut the
    // name short on its way to the system.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

FileStore::Entry *FileStore::enter(const QString &name)
{
    if (!isPlainName(name))
        return nullptr;
    auto file = std::make_unique<QFile>(m_dir.filePath(name));
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    if (Entry *known = m_byName.value(file->fileName(), nullptr)) {
        known->enteredMs = now;
        return known;
    }
    auto *entry = new Entry{std::move(file), now};
    m_entries.append(entry);
    m_byName.insert(entry->file->fileName(), entry);
    return entry;
}

bool FileStore::remove(Entry *entry)
{
    QMutexLocker lock(&m_mutex);
    // Compared by address only: a stale pointer is never dereferenced.
    if (!m_entries.contains(entry))
        return false;
    removeLocked(entry);
    return true;
}

void FileStore::removeLocked(Entry *entry)
{
    entry->file->remove();
    m_entries.removeOne(entry);
    m_byName.remove(entry->file->fileName());
    delete entry;
}

bool FileStore::contains(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    return m_byName.contains(m_dir.filePath(name));
}

int FileStore::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_entries.size();
}

void FileStore::cleanup_slot()
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    const QList<Entry *> entries = m_entries;
    for (Entry *entry : entries) {
        if (now - entry->enteredMs >= kMaxAgeMs)
            removeLocked(entry);
    }
}

} // namespace vrk
