#include "common/update/updatedownloaderandexporter.h"

#include "common/update/updateexporter.h"

namespace vrk::update {

UpdateDownloaderAndExporter::UpdateDownloaderAndExporter(HttpDownloader *sourceDownloader, UpdatePool *pool,
                                                         UpdateStatus *status)
    : UpdateDownloader(sourceDownloader, pool, status)
{
}
UpdateDownloaderAndExporter::~UpdateDownloaderAndExporter() { stop(); }
void UpdateDownloaderAndExporter::setSaveSwitches(bool update, bool legacy)
{
    saveUpdate = update;
    saveLegacyUpdate = legacy;
}
void UpdateDownloaderAndExporter::setExportDisabledWindows(const QList<DisabledTimeWindow> &windows)
{
    exportDisabledWindows = windows;
}
void UpdateDownloaderAndExporter::setExportMaxAge(qint64 milliseconds) { exportMaxAge = milliseconds; }
void UpdateDownloaderAndExporter::savePackages_slot() {}
void UpdateDownloaderAndExporter::exportFinished_slot() {}
void UpdateDownloaderAndExporter::packageValidated_slot(int) {}
UpdateExporter *UpdateDownloaderAndExporter::createExporter(const QString &folder)
{
    return new UpdateExporter(folder, pool, saveUpdate, saveLegacyUpdate, exportMaxAge);
}
void UpdateDownloaderAndExporter::cleanup() { UpdateDownloader::cleanup(); }

} // namespace vrk::update
