#include "common/update/configureddownloader.h"

#include "common/network/httpdownloader.h"
#include "common/update/updatepool.h"
#include "common/update/updatewatcher.h"

namespace vrk::update {

ConfiguredDownloader::ConfiguredDownloader(const DownloaderSettings &settings, UpdatePool *pool, UpdateStatus *status)
    : ConfiguredDownloader(settings, pool, status, std::make_unique<HttpDownloader>(settings.updateUrl))
{
}

ConfiguredDownloader::ConfiguredDownloader(const DownloaderSettings &settings, UpdatePool *pool, UpdateStatus *status,
                                           std::unique_ptr<HttpDownloader> source)
    : UpdateDownloaderAndExporter(source.get(), pool, status), m_source(std::move(source)),
      m_exportFolder(settings.exportFolder)
{
    setUpdateInterval(settings.updateInterval);
    setDisabledWindows(settings.disabledWindows);
    setPickupFolder(settings.pickupFolder, settings.removeUpdates);
    setConnectionMode(settings.connectionMode);
    setSaveSwitches(settings.saveUpdate, settings.saveLegacyUpdate);
    setExportDisabledWindows(settings.exportDisabledWindows);
    setExportMaxAge(settings.exportMaxAge);
    watcher()->checkTimer().setSingleShot(true);
    watcher()->checkTimer().setInterval(settings.pickupCheckMs);
    watcher()->refreshTimer().setInterval(settings.pickupRefreshMs);

    // Every package validated into state 1 is one export request.
    if (pool)
        connect(pool, &UpdatePool::packageValidated_signal, this, &ConfiguredDownloader::packageValidated_slot,
                Qt::QueuedConnection);
}

ConfiguredDownloader::~ConfiguredDownloader()
{
    // A metadescriptor transfer holds our thread until the source ends it,
    // which a silent update source may never do.
    {
        QMutexLocker lock(&m_sourceStart);
        requestInterruption();
    }
    m_source->stop();
    stop();
    // The base outlives m_source and must not reach it any more.
    sourceDownloader = nullptr;
}

QString ConfiguredDownloader::exportFolder() { return m_exportFolder; }

// An export reads packages the pool is still receiving otherwise. Asked on
// our own thread, which owns pendingDownloads.
bool ConfiguredDownloader::isExportAllowed() { return pendingDownloads.isEmpty(); }

void ConfiguredDownloader::exportDrained() { status->exporting = false; }

void ConfiguredDownloader::initialize()
{
    UpdateDownloaderAndExporter::initialize();
    {
        QMutexLocker lock(&m_sourceStart);
        // Being destroyed already: a cycle now would wait on a fresh source.
        if (isInterruptionRequested())
            return;
        m_source->start();
    }
    modifyUpdateInterval_slot();
}

void ConfiguredDownloader::cleanup() { UpdateDownloaderAndExporter::cleanup(); }

} // namespace vrk::update
