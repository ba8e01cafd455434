#pragma once
// Where a file download stands. The codes are stored with scan requests,
// so their values never change.
//
//   target->status = vrk::DownloadSuccess;
//   log(vrk::downloadStatusName(target->status)); // "Download Success"

#include <QString>
#include <QtGlobal>

namespace vrk {

enum DownloadStatus : qint32 {
    DownloadDownloading = 0,
    DownloadSuccess = 1,
    DownloadTimeout = 2,
    DownloadFailed = 3,
    DownloadCancelled = 4,
};

// "Downloading", "Download Success", ... ; empty for an unknown status.
QString downloadStatusName(int status);

} // namespace vrk
