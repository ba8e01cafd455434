#pragma once
// The caller's options for one download; the downloader copies it.
//
//   vrk::DownloadRequest request;
//   request.headers.insert("Accept", "application/json");
//   request.stallTimeout = 10000;
//   downloader->download(url, &file, request);

#include <QByteArray>
#include <QMap>
#include <QtGlobal>

class QIODevice;

namespace vrk {

struct DownloadRequest
{
    // Raw request headers, set in key order.
    QMap<QByteArray, QByteArray> headers;
    // The HTTP verb, sent as a custom request.
    QByteArray method = QByteArrayLiteral("GET");
    // The request body, or null; owned by the caller and read on every try.
    QIODevice *data = nullptr;
    // Milliseconds without progress before a try counts as stalled; -1 takes
    // the downloader's default.
    qint32 stallTimeout = -1;
    // Stall retries allowed; -1 means 3.
    qint32 retries = -1;
    // Milliseconds the whole download may take, redirects and retries
    // included; 0 for no limit. Past it the download fails as one that
    // stalled with no retry left.
    qint32 timeLimit = 0;
    // Handed through unchanged to the resource.
    qint64 value = -1;
    // Set to false when a try starts and to true when the download fails
    // because of a stall. May be null; must outlive the download.
    bool *timedOut = nullptr;
};

} // namespace vrk
