#pragma once
// The private folder of a server a test starts, <temp>/vrk-<kind>-XXXXXX,
// marked with the test process that owns it: its pid, its start time and
// the boot it runs in, so that a pid used again later, or after a restart of
// the machine, is not taken for the owner. A test program that starts a
// server of a kind first stops and removes the ones whose owners are gone
// (abandoned()); a ServerWatchdog does so as soon as its owner ends.
//
//   test::ServerFolder folder;
//   if (!folder.create(QStringLiteral("pg"), &error)) ...
//   for (const QString &left : test::ServerFolder::abandoned(QStringLiteral("pg"), uid))
//       ...end what runs in left (folder_processes.h), then remove left...
//
// Thread safety: none; one thread creates and removes a folder.

#include <QDir>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace test {

class ServerFolder
{
public:
    // Creates the folder (mode 0700) holding this process's owner record.
    bool create(const QString &kind, QString *error);
    void remove() { m_dir.reset(); }
    QString path() const { return m_dir ? m_dir->path() : QString(); }
    bool isValid() const { return m_dir != nullptr; }

    // The folders of kind in base whose owner no longer runs. Only folders
    // that are no link, belong to account and no other account may change,
    // with a record that can be read: anything else is left alone.
    static QStringList abandoned(const QString &kind, unsigned account, const QString &base = QDir::tempPath());

    // This process's record: "<pid> <start time> <boot id>".
    static QByteArray ownRecord();
    // Whether record has the form ownRecord() writes.
    static bool isRecord(const QByteArray &record);
    // Whether the process a record names still runs, in this boot.
    static bool ownerRuns(const QByteArray &record);

    static QString recordFile(const QString &folder);

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace test
