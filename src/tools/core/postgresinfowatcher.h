#pragma once
// Tells when the connection-information file of an installation has been
// written, so that a core waiting without a database can go on.
//
//   vrk::tools::PostgresInfoWatcher watcher(folder, {infoFile, sharedInfoFile});
//   QObject::connect(&watcher, &PostgresInfoWatcher::written, ...);
//   watcher.begin();
//
// The writer truncates and fills the file in place, so the file counts as
// written once it is not empty a moment after a change was seen.
// written is emitted once; the watcher then stops watching.
//
// Thread safety: lives on one thread, which must run an event loop.

#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace vrk::tools {

class PostgresInfoWatcher : public QObject
{
    Q_OBJECT
public:
    PostgresInfoWatcher(const QString &folder, QStringList files, QObject *parent = nullptr);

    // Starts watching; a file already there is reported as well.
    void begin();

signals:
    void written();

private:
    void changed();
    void settle();

    QString m_folder;
    QStringList m_files;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    bool m_done = false;
};

} // namespace vrk::tools
