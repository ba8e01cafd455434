#pragma once
// The update downloader as the product runs it: everything it needs comes
// from one settings record, it owns the source downloader of the update
// URL, and every package the pool validates into state 1 is an export
// request.
//
//   vrk::update::DownloaderSettings settings;
//   settings.updateUrl = QUrl("https://updates.example/");
//   settings.updateInterval = 60;
//   settings.pickupFolder = "/srv/pickup";
//   settings.exportFolder = "/srv/export";       // empty: no export
//   vrk::update::UpdateStatus status;
//   vrk::update::ConfiguredDownloader downloader(settings, &pool, &status);
//   downloader.start();                          // starts its source downloader too
//   emit downloader.setupWatching_signal();
//
// An export run may start when no transfer is pending; when the export
// queue drains, exporting is cleared.
//
// Thread safety: as UpdateDownloaderAndExporter; the settings are read once,
// in the constructor.

#include "common/update/disabledtimewindow.h"
#include "common/update/updatedownloaderandexporter.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <memory>

namespace vrk::update {

struct DownloaderSettings
{
    // The update source; the metadescriptor URL is resolved against it.
    QUrl updateUrl;
    // Minutes between scheduled cycles; 0 or less: none.
    int updateInterval = 0;
    QList<DisabledTimeWindow> disabledWindows;
    QString pickupFolder;
    bool removeUpdates = false;
    QString connectionMode;
    // Empty: exporting is off.
    QString exportFolder;
    bool saveUpdate = false;
    bool saveLegacyUpdate = false;
    QList<DisabledTimeWindow> exportDisabledWindows;
    qint64 exportMaxAge = 7LL * 24 * 60 * 60 * 1000;
    // The pickup watcher's timers: a check once after the last change, a
    // refresh of the folder's file list repeatedly.
    int pickupCheckMs = 5000;
    int pickupRefreshMs = 60000;
};

class ConfiguredDownloader : public UpdateDownloaderAndExporter
{
    Q_OBJECT

public:
    ConfiguredDownloader(const DownloaderSettings &settings, UpdatePool *pool, UpdateStatus *status);
    // Stops its source downloader, which ends a transfer this thread waits
    // for, then this thread.
    ~ConfiguredDownloader() override;

    HttpDownloader *source() const { return m_source.get(); }

protected:
    QString exportFolder() override;
    bool isExportAllowed() override;
    void exportDrained() override;

    void initialize() override;
    void cleanup() override;

private:
    // The base needs the source downloader before the member holding it
    // exists.
    ConfiguredDownloader(const DownloaderSettings &settings, UpdatePool *pool, UpdateStatus *status,
                         std::unique_ptr<HttpDownloader> source);

    std::unique_ptr<HttpDownloader> m_source;
    // Our thread starts the source, the destroying one stops it: a start
    // between the stop's quit and its wait would run on unstopped.
    QMutex m_sourceStart;
    QString m_exportFolder;
};

} // namespace vrk::update
