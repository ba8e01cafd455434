#include "common/update/updatedownloader.h"

#include "common/base/network/downloadresource.h"
#include "common/base/network/httpdownloader.h"
#include "common/update/updatewatcher.h"

#include <QDateTime>
#include <QFile>

namespace vrk::update {

UpdateDownloader::UpdateDownloader(HttpDownloader *sourceDownloader, UpdatePool *pool, UpdateStatus *status)
    : sourceDownloader(sourceDownloader), pool(pool), status(status), m_watcher(std::make_unique<UpdateWatcher>(pool))
{
}
UpdateDownloader::~UpdateDownloader() { stop(); }
void UpdateDownloader::setUpdateInterval(int minutes) { m_updateInterval = minutes; }
int UpdateDownloader::intervalMs(int) { return 0; }
void UpdateDownloader::setDisabledWindows(const QList<DisabledTimeWindow> &windows) { disabledWindows = windows; }
void UpdateDownloader::setPickupFolder(const QString &folder, bool remove)
{
    pickupFolder = folder;
    removeUpdates = remove;
}
void UpdateDownloader::setConnectionMode(const QString &mode)
{
    QWriteLocker locker(&m_connectionModeLock);
    m_connectionMode = mode;
}
QString UpdateDownloader::connectionMode() const
{
    QReadLocker locker(&m_connectionModeLock);
    return m_connectionMode;
}
int UpdateDownloader::pendingCount() const { return 0; }
void UpdateDownloader::update_slot(bool) {}
void UpdateDownloader::modifyUpdateInterval_slot() {}
void UpdateDownloader::fileReceived_slot(DownloadResource *) {}
int UpdateDownloader::descriptorReceived_slot(QFile *, QUrl, QString) { return -1; }
void UpdateDownloader::archiveReceived_slot(QFile *&) {}
void UpdateDownloader::packageValidated_slot(int) {}
void UpdateDownloader::stopWatching_slot() {}
void UpdateDownloader::setupWatching_slot() {}
bool UpdateDownloader::hasFreeDiskSpace(qint64, const QString &) { return false; }
void UpdateDownloader::downloadsFinished() {}
void UpdateDownloader::processMetadescriptor(QFile *file, QUrl &) { delete file; }
void UpdateDownloader::queueDownload(const DownloadItem &) {}
qint64 UpdateDownloader::currentMSecsSinceEpoch() const { return QDateTime::currentMSecsSinceEpoch(); }
void UpdateDownloader::cleanup() {}
QFile *UpdateDownloader::acquireMetadescriptor(QUrl &) { return nullptr; }

} // namespace vrk::update
