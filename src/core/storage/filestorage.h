#pragma once
// A folder that a storage keeps its files in, with an index of the stored
// files. The folder is checked when the object is made: the path must be
// absolute, the folder is created when missing and must take a new file.
//
//   auto storage = QSharedPointer<vrk::FileStorage>::create(path);   // throws vrk::Exception
//   storage->insert(fileId, {name, hash, type});
//   vrk::FileStorage::Record record;
//   if (storage->find(fileId, &record)) open(storage->dir().filePath(fileId));
//
// What the three texts of a record hold is the user's choice.
//
// Thread safety: the index operations may run on any thread; they take the
// index's read-write lock. dir() returns a copy made at construction.

#include <QDir>
#include <QMap>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

namespace vrk {

class FileStorage
{
public:
    struct Record
    {
        QString text1;
        QString text2;
        QString text3;
    };

    // Throws vrk::Exception when the path is relative or the folder cannot
    // be created or written.
    explicit FileStorage(const QString &path);

    FileStorage(const FileStorage &) = delete;
    FileStorage &operator=(const FileStorage &) = delete;

    QDir dir() const { return m_dir; }
    QString absolutePath() const { return m_dir.absolutePath(); }

    // Replaces a record already filed under the key.
    void insert(const QString &key, const Record &record);
    // False, and record untouched, when nothing is filed under the key.
    bool find(const QString &key, Record *record) const;
    bool contains(const QString &key) const;
    // False when nothing was filed under the key.
    bool remove(const QString &key);
    QStringList keys() const;
    int count() const;

private:
    const QDir m_dir;
    QMap<QString, Record> m_entries;
    mutable QReadWriteLock m_lock;
};

} // namespace vrk
