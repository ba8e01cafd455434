#pragma once
// The outcome of one download. A queued download hands it to the receiver
// of HttpDownloader::downloadDone_signal, which owns it from then on:
//
//   void Receiver::done(vrk::DownloadResource *resource)
//   {
//       std::unique_ptr<vrk::DownloadResource> owned(resource);
//       if (resource->error) report(resource->errorText);
//   }

#include <QMetaType>
#include <QString>
#include <QUrl>

class QIODevice;

namespace vrk {

struct DownloadResource
{
    // The URL of the current request; a followed redirect replaces it.
    QUrl url;
    // The device that receives the body; owned by the caller.
    QIODevice *device = nullptr;
    bool error = false;
    // Why the download failed; empty on success.
    QString errorText;
    qint64 value = -1;
    // Bytes written to the device by the current request.
    qint64 downloaded = 0;
};

} // namespace vrk

Q_DECLARE_METATYPE(vrk::DownloadResource *)
