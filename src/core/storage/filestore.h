#pragma once
// A folder of short-lived files: each file is entered with the time of its
// entry, and the clean-up deletes every file entered 30 minutes ago or more.
//
//   vrk::FileStore store(folder);
//   vrk::FileStore::Entry *entry = store.enter("download-1.bin");
//   ... use store.dir().filePath("download-1.bin") ...
//   store.remove(entry);                      // or leave it to cleanup_slot
//
// An entry pointer stays valid until the entry is removed or cleaned up.
// Tests replace the clock with setClock.
//
// Thread safety: enter, remove, contains, count and cleanup_slot may run on
// any thread; one mutex guards the entries for each whole call.

#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace vrk {

class FileStore : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        std::unique_ptr<QFile> file;
        qint64 enteredMs = 0; // since the epoch
    };

    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    static constexpr qint64 kMaxAgeMs = 30 * 60 * 1000;

    explicit FileStore(const QString &folder, QObject *parent = nullptr);
    ~FileStore() override;

    QDir dir() const { return m_dir; }
    void setClock(Clock clock);

    // Enters the file of that name in the folder, stamped with the clock's
    // time. A name entered already gets the new time and keeps its entry.
    // Null for a name that is not a plain file name (see isPlainName).
    Entry *enter(const QString &name);
    // Deletes the entry's file and the entry; false for an entry this store
    // does not hold (any more).
    bool remove(Entry *entry);
    bool contains(const QString &name) const;
    int count() const;

    // Not empty, not "." or "..", without "/" or NUL: a file in the folder itself.
    static bool isPlainName(const QString &name);

public slots:
    void cleanup_slot();

private:
    void removeLocked(Entry *entry);

    const QDir m_dir;
    Clock m_clock;
    QList<Entry *> m_entries;
    QMap<QString, Entry *> m_byName;
    mutable QMutex m_mutex;
};

} // namespace vrk
