#pragma once
// Runs one queued download to its end with a bounded wait.

#include "common/network/httpdownloader.h"

#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace test {

struct DownloadOutcome
{
    std::unique_ptr<vrk::DownloadResource> resource;
    int doneSignals = 0;
};

inline DownloadOutcome runDownload(vrk::HttpDownloader &downloader, const QUrl &url, QIODevice *device,
                                   const vrk::DownloadRequest &request, int limitMs = 20000)
{
    DownloadOutcome outcome;
    QEventLoop loop;
    QObject::connect(&downloader, &vrk::HttpDownloader::downloadDone_signal, &loop,
                     [&](vrk::DownloadResource *resource) {
                         ++outcome.doneSignals;
                         outcome.resource.reset(resource);
                         loop.quit();
                     });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (downloader.download(url, device, request))
        loop.exec();
    return outcome;
}

// Lets queued signals that would arrive late (a second done signal) land.
inline void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace test
