/*
 * Watches a pickup folder and checks its files on a worker thread. setupWatching creates the
 * folder if needed, clears the remembered outcomes, watches the folder and starts both timers.
 * Folder and file changes restart the check timer, and the refresh timer re-lists the folder. On
 * each check timeout at most one PickupFolderChecker runs, with the watched files and the
 * remembered fingerprints. When it finishes, its settled set is kept only if setupWatching did not
 * run meanwhile, and the file list is refreshed.
 */
#include "common/update/updatewatcher.h"

#include "common/log/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";

} // namespace

// Parented, so that moving the watcher to its thread moves them too.
UpdateWatcher::UpdateWatcher(UpdatePool *pool, QObject *parent)
    : QObject(parent), pool(pool), fileWatcher(this), m_checkTimer(this), m_refreshTimer(this)
{
}

UpdateWatcher::~UpdateWatcher()
{
    // Stops any running checker before the members go, so no checker thread outlives the watcher
    // its finished signal is connected to.
    stopChecker();
}

void UpdateWatcher::setupWatching(const QString &path, const bool &removeUpdates,
                                  const QList<DisabledTimeWindow> &windows)
{
    VRK_LOG(Log::LevelDebug, 1079, kCategory, "Setting up pickup folder", logField("path", path),
            logField("remove", removeUpdates));
    if (!QFileInfo(path).isDir()) {
        VRK_LOG(Log::LevelDebug, 1080, kCategory, "Pickup folder does not exist, creating it", logField("path", path));
        if (path.isEmpty() || !QDir().mkpath(path)) {
            VRK_LOG(Log::LevelError, 1081, kCategory, "Error creating automatic pickup folder", logField("path", path));
            return;
        }
    }
    disabledWindows = windows;
    m_settled.clear();
    // A check already running began with the old set; checkFinished_slot compares generations so
    // that its result cannot bring back what was just cleared.
    ++m_generation;

    // UniqueConnection keeps repeated setupWatching calls from connecting each slot twice.
    connect(&fileWatcher, &QFileSystemWatcher::directoryChanged, this, &UpdateWatcher::folderModified_slot,
            Qt::UniqueConnection);
    connect(&fileWatcher, &QFileSystemWatcher::fileChanged, this, &UpdateWatcher::fileModified_slot,
            Qt::UniqueConnection);
    connect(&m_checkTimer, &QTimer::timeout, this, &UpdateWatcher::checkFolder_slot, Qt::UniqueConnection);
    connect(&m_refreshTimer, &QTimer::timeout, this, &UpdateWatcher::forceRecheck_slot, Qt::UniqueConnection);

    // Every earlier path is dropped, so path(), which reads the first watched directory, names the
    // new folder.
    const QStringList watched = fileWatcher.files() + fileWatcher.directories();
    if (!watched.isEmpty())
        fileWatcher.removePaths(watched);
    fileWatcher.addPath(path);

    // Watches the files already in the folder and, if there are any, starts the check timer.
    forceRecheck_slot();

    // The check timer may already be running, but its timeout is delivered from the event loop,
    // after this assignment.
    this->removeUpdates = removeUpdates;
    m_checkTimer.start();
    m_refreshTimer.start();
}

void UpdateWatcher::stopWatching()
{
    disconnect(&fileWatcher, &QFileSystemWatcher::directoryChanged, this, &UpdateWatcher::folderModified_slot);
    disconnect(&fileWatcher, &QFileSystemWatcher::fileChanged, this, &UpdateWatcher::fileModified_slot);
    disconnect(&m_checkTimer, &QTimer::timeout, this, &UpdateWatcher::checkFolder_slot);
    disconnect(&m_refreshTimer, &QTimer::timeout, this, &UpdateWatcher::forceRecheck_slot);
    m_checkTimer.stop();
    m_refreshTimer.stop();
    const QStringList watched = fileWatcher.files() + fileWatcher.directories();
    if (!watched.isEmpty())
        fileWatcher.removePaths(watched);
    stopChecker();
}

void UpdateWatcher::stopChecker()
{
    if (!m_checker)
        return;
    // Disconnected before the wait, so a finish emitted while waiting reaches neither
    // checkFinished_slot nor the lambda.
    disconnect(m_checker, nullptr, this, nullptr);
    m_checker->requestInterruption();
    // Blocks this thread until the checker's run returns.
    m_checker->wait();
    delete m_checker;
    m_checker = nullptr;
}

QString UpdateWatcher::path() const
{
    const QStringList directories = fileWatcher.directories();
    // Empty before setupWatching and after stopWatching; forceRecheck_slot then does nothing.
    return directories.isEmpty() ? QString() : directories.first();
}

void UpdateWatcher::folderModified_slot(const QString &path)
{
    VRK_LOG(Log::LevelDebug, 1082, kCategory, "Pickup folder content changed", logField("detected", path));
    forceRecheck_slot();
    // QTimer::start restarts a running timer, so each change delays the check anew.
    m_checkTimer.start();
}

void UpdateWatcher::fileModified_slot(const QString &path)
{
    VRK_LOG(Log::LevelDebug, 1083, kCategory, "File changed in pickup folder", logField("detected", path));
    m_checkTimer.start();
}

void UpdateWatcher::checkFolder_slot()
{
    VRK_LOG(Log::LevelDebug, 1085, kCategory, "Checking pickup folder", logField("path", path()),
            logField("removeUpdates", removeUpdates));
    if (m_checker) {
        VRK_LOG(Log::LevelDebug, 1086, kCategory, "Checking is already in progress");
        return;
    }
    if (isUpdateTimeDisabled(disabledWindows)) {
        VRK_LOG(Log::LevelDebug, 4126, kCategory, "The updating is paused at this current time");
        return;
    }
    // Only files listed and watched at the last refresh are handed on, so symbolic links are never
    // among them.
    const QStringList files = fileWatcher.files();
    if (files.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 1087, kCategory, "Pickup folder is empty, no update uploaded");
        return;
    }

    m_checker = createChecker(path(), pool, removeUpdates, files, m_settled);
    // Lets checkFinished_slot tell whether setupWatching ran during this check.
    m_checkerGeneration = m_generation;
    // Both connections are queued and made in this order, so checkFinished_slot still sees
    // m_checker before the lambda clears it.
    connect(m_checker, &QThread::finished, this, &UpdateWatcher::checkFinished_slot, Qt::QueuedConnection);
    // A finish already queued when stopWatching deleted its check must not
    // touch the check started after it.
    connect(
        m_checker, &QThread::finished, this,
        [this, finished = QPointer<PickupFolderChecker>(m_checker)] {
            if (!finished || finished != m_checker)
                return;
            m_checker->deleteLater();
            m_checker = nullptr;
        },
        Qt::QueuedConnection);
    m_checker->start(QThread::InheritPriority);
}

void UpdateWatcher::checkFinished_slot()
{
    VRK_LOG(Log::LevelDebug, 1088, kCategory, "Pickup folder checking finished, readding remaining files",
            logField("path", path()));
    // isFinished ignores a call made while the checker runs; for example, a check started at
    // generation 3 that finishes after setupWatching raised it to 4 keeps its result out of
    // m_settled.
    if (m_checker && m_checker->isFinished() && m_checkerGeneration == m_generation)
        m_settled = m_checker->settledAfter();
    // Re-lists the folder, as the check may have removed picked-up files.
    forceRecheck_slot();
}

void UpdateWatcher::forceRecheck_slot()
{
    const QString folder = path();
    if (folder.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 1084, kCategory, "No pickup folder set to refresh files");
        return;
    }
    // Links are left out, so none is ever watched or handed to a check.
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("*")}, QDir::Files | QDir::NoSymLinks,
                                                             QDir::Unsorted);
    // Watched and listed paths are compared as sets, so the order of the listing does not matter.
    QSet<QString> listed;
    for (const QFileInfo &entry : entries)
        listed.insert(entry.absoluteFilePath());
    // What left the folder, or turned into a link, is no longer watched.
    QStringList gone;
    QSet<QString> watched;
    for (const QString &file : fileWatcher.files()) {
        if (listed.contains(file))
            watched.insert(file);
        else
            gone.append(file);
    }
    if (!gone.isEmpty())
        fileWatcher.removePaths(gone);
    QStringList added;
    for (const QString &file : qAsConst(listed)) {
        if (!watched.contains(file))
            added.append(file);
    }
    if (!added.isEmpty())
        fileWatcher.addPaths(added);
    // Any regular file present restarts the check timer, so the refresh timer alone leads to a
    // check.
    if (!entries.isEmpty())
        m_checkTimer.start();
}

PickupFolderChecker *UpdateWatcher::createChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates,
                                                  const QStringList &files, const PickupFingerprints &settled)
{
    // Unparented; the watcher deletes it itself, through deleteLater in the finish lambda or in
    // stopChecker.
    return new PickupFolderChecker(pickupPath, pool, removeUpdates, files, settled);
}

} // namespace vrk::update
