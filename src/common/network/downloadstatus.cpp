/*
 * Maps the stored download status codes to display names for logs.
 */
#include "common/network/downloadstatus.h"

namespace vrk {

QString downloadStatusName(int status)
{
    switch (status) {
    case DownloadDownloading:
        return QStringLiteral("Downloading");
    case DownloadSuccess:
        return QStringLiteral("Download Success");
    case DownloadTimeout:
        return QStringLiteral("Download Timeout");
    case DownloadFailed:
        return QStringLiteral("Download Failed");
    case DownloadCancelled:
        return QStringLiteral("Download Cancelled");
    // Any code outside 0 to 4 yields an empty string rather than an error, so callers must handle
    // a missing name.
    default:
        return QString();
    }
}

} // namespace vrk
