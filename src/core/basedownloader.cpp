/*
 * Every member of the downloader and download target here has an empty body or returns a default
 * value: false, or an empty name.
 */
#include "core/basedownloader.h"

namespace vrk::core {

QString downloadStatusName(int) { return QString(); }
// A new target's lock points at its own m_ownLock.
DownloadTarget::DownloadTarget() : lock(&m_ownLock) {}
DownloadTarget::~DownloadTarget() = default;
void DownloadTarget::prepare() {}
BaseDownloader::BaseDownloader() = default;
// Destruction calls stop() first.
BaseDownloader::~BaseDownloader() { stop(); }
bool BaseDownloader::cancelDownload(const QString &) { return false; }
void BaseDownloader::startDownload_slot(DownloadTask *) {}
void BaseDownloader::downloadData_slot() {}
void BaseDownloader::downloadFinished_slot() {}
void BaseDownloader::downloadProgress_slot(qint64, qint64) {}
void BaseDownloader::updateFileSize_slot() {}
void BaseDownloader::cancelDownload_slot(QString, bool *) {}
void BaseDownloader::downloadTimeout_slot() {}
void BaseDownloader::error_slot(QNetworkReply::NetworkError) {}
void BaseDownloader::sslErrors_slot(const QList<QSslError> &) {}
void BaseDownloader::taskFinished(DownloadTask *) {}
void BaseDownloader::initialize() {}
void BaseDownloader::cleanup() {}

} // namespace vrk::core
