#pragma once
// The pickup folder: packages dropped there as a "*.yml" descriptor beside
// its archive are handed to the update pool's upload.
//
//   vrk::update::UpdateWatcher watcher(&pool);           // on the downloader's thread
//   watcher.checkTimer().setSingleShot(true);
//   watcher.checkTimer().setInterval(5000);
//   watcher.refreshTimer().setInterval(60000);
//   watcher.setupWatching("/srv/pickup", removeUpdates, disabledWindows);
//   ...
//   watcher.stopWatching();
//
// The folder is shared with whoever drops packages: a symbolic link in it
// is never followed, read, watched or handed on (checked with lstat right
// before each use), and only regular files directly in the folder are
// picked up. Picked-up files are removed without a permission change.
//
// An outcome that leaves the files in place (a bad descriptor, a refusal,
// an invalid package, or a success with removeUpdates off) is remembered by
// device, inode, size and modification time of the descriptor and of its
// archive; such a pair is skipped until one of them changes or
// setupWatching runs again. A missing archive or a timed-out upload is
// tried again at every check.
//
// Thread safety: the watcher lives on one thread (the downloader's) and all
// its slots run there; a checker runs on its own thread and reports back
// through its finished signal, queued.

#include "common/update/disabledtimewindow.h"

#include <QFileSystemWatcher>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>

namespace vrk::update {

class UpdatePool;

// What identifies one version of a dropped package on disk.
struct PickupFingerprint
{
    quint64 descriptorDevice = 0;
    quint64 descriptorInode = 0;
    qint64 descriptorSize = 0;
    qint64 descriptorMtimeNs = 0;
    quint64 archiveDevice = 0;
    quint64 archiveInode = 0;
    qint64 archiveSize = 0;
    qint64 archiveMtimeNs = 0;

    bool operator==(const PickupFingerprint &other) const;
};

uint qHash(const PickupFingerprint &fingerprint, uint seed = 0);

using PickupFingerprints = QSet<PickupFingerprint>;

class PickupFolderChecker : public QThread
{
    Q_OBJECT

public:
    // settled: the outcomes already remembered, skipped by this check.
    PickupFolderChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates, const QStringList &files,
                        const PickupFingerprints &settled = PickupFingerprints());

    void applyUpdate(const QString &path);
    void removePickedUpFiles(const QList<QString> &paths);

    // What to remember after this check: the outcomes it skipped as
    // unchanged and those it settled; read once the thread finished. What
    // it did not meet is left out, so the set never outgrows the folder.
    const PickupFingerprints &settledAfter() const { return m_settledAfter; }

protected:
    void run() override;

private:
    QString pickupPath;
    UpdatePool *pool;
    bool removeUpdates;
    QStringList files;
    PickupFingerprints m_settled;
    PickupFingerprints m_settledAfter;
};

class UpdateWatcher : public QObject
{
    Q_OBJECT

public:
    explicit UpdateWatcher(UpdatePool *pool, QObject *parent = nullptr);
    // Interrupts and waits for a running checker.
    ~UpdateWatcher() override;

    void setupWatching(const QString &path, const bool &removeUpdates, const QList<DisabledTimeWindow> &windows);
    void stopWatching();

    // The pickup folder: the first directory watched; empty when none.
    QString path() const;

    // Their intervals and single-shot mode are set by the watcher's owner.
    QTimer &checkTimer() { return m_checkTimer; }
    QTimer &refreshTimer() { return m_refreshTimer; }

    // The check in progress, or null.
    PickupFolderChecker *checker() const { return m_checker; }

public slots:
    void folderModified_slot(const QString &path);
    void fileModified_slot(const QString &path);
    void checkFolder_slot();
    void checkFinished_slot();
    void forceRecheck_slot();

protected:
    // Builds the checker of one check; tests substitute their own.
    virtual PickupFolderChecker *createChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates,
                                               const QStringList &files, const PickupFingerprints &settled);

private:
    // Interrupts a running checker, waits for it and deletes it; its
    // finished signal no longer reaches this watcher.
    void stopChecker();

    QList<DisabledTimeWindow> disabledWindows;
    UpdatePool *pool;
    QFileSystemWatcher fileWatcher;
    bool removeUpdates = false;
    PickupFolderChecker *m_checker = nullptr;
    QTimer m_checkTimer;
    QTimer m_refreshTimer;
    PickupFingerprints m_settled;
    // Bumped by setupWatching, so a check started before it does not bring
    // back what it forgot.
    quint64 m_generation = 0;
    quint64 m_checkerGeneration = 0;
};

} // namespace vrk::update
