#include "tools/core/postgresinfowatcher.h"

#include <QFileInfo>

namespace vrk::tools {

namespace {

// Long enough for the writer to fill a file of a few hundred bytes.
constexpr int kSettleMs = 300;

} // namespace

PostgresInfoWatcher::PostgresInfoWatcher(const QString &folder, QStringList files, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
    , m_files(std::move(files))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &PostgresInfoWatcher::settle);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &PostgresInfoWatcher::changed);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &PostgresInfoWatcher::changed);
}

void PostgresInfoWatcher::begin()
{
    m_watcher.addPath(m_folder);
    // A file written before the watch began raises no change.
    changed();
}

void PostgresInfoWatcher::changed()
{
    if (m_done)
        return;
    for (const QString &file : qAsConst(m_files)) {
        if (QFileInfo::exists(file) && !m_watcher.files().contains(file))
            m_watcher.addPath(file);
    }
    // Not restarted by later changes: other files in a busy folder would
    // put the check off for ever.
    if (!m_settle.isActive())
        m_settle.start();
}

void PostgresInfoWatcher::settle()
{
    if (m_done)
        return;
    for (const QString &file : qAsConst(m_files)) {
        const QFileInfo info(file);
        if (info.isFile() && info.size() > 0) {
            m_done = true;
            m_watcher.removePaths(m_watcher.files() + m_watcher.directories());
            emit written();
            return;
        }
    }
}

} // namespace vrk::tools
