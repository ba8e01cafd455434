/*
 * Makes a package validated as Downloaded start an export of packages to the export folder on a
 * separate UpdateExporter thread, one run at a time. Requests that arrive while a run is live are
 * only counted in queued; when the run finishes, exportFinished_slot starts one follow-up run if
 * any were counted. Every run not yet deleted is kept in m_undeletedRuns so cleanup can interrupt
 * it, wait for it and delete it.
 */
#include "common/update/updatedownloaderandexporter.h"

#include "common/log/logger.h"
#include "common/update/packagestate.h"
#include "common/update/updateexporter.h"

namespace vrk::update {

namespace {
const char kCategory[] = "common.update";
} // namespace

UpdateDownloaderAndExporter::UpdateDownloaderAndExporter(HttpDownloader *sourceDownloader, UpdatePool *pool,
                                                         UpdateStatus *status)
    : UpdateDownloader(sourceDownloader, pool, status)
{
    // Queued, so the run starts from this object's event loop rather than inside the validation
    // call.
    connect(this, &UpdateDownloaderAndExporter::exportPackages_signal, this,
            &UpdateDownloaderAndExporter::savePackages_slot, Qt::QueuedConnection);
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

void UpdateDownloaderAndExporter::savePackages_slot()
{
    if (isUpdateTimeDisabled(exportDisabledWindows)) {
        VRK_LOG(Log::LevelDebug, 1197, kCategory, "Exporting packages aborted, current time is disabled");
        // While no run is live, this clears the flag, so a follow-up skipped here still reports
        // the export as over.
        status->exporting = m_exporter != nullptr;
        return;
    }
    if (isInterruptionRequested()) {
        status->exporting = m_exporter != nullptr;
        return;
    }
    const QString folder = exportFolder();
    if (folder.isEmpty()) {
        status->exporting = m_exporter != nullptr;
        return;
    }
    if (m_exporter) {
        // For example, two requests during a run leave queued at 2, and exportFinished_slot then
        // starts a single follow-up run.
        const int pending = queued.fetchAndAddOrdered(1) + 1;
        VRK_LOG(Log::LevelDebug, 943, kCategory, "Package registered to export", logField("inqueue", pending));
        return;
    }
    if (!saveUpdate && !saveLegacyUpdate)
        return;
    // A follow-up run keeps the flag set, so it is not held back by the
    // transfers that made it necessary.
    if (!status->exporting && !isExportAllowed()) {
        VRK_LOG(Log::LevelDebug, 3466, kCategory, "Exporting packages not allowed right now");
        return;
    }

    VRK_LOG(Log::LevelInfo, 944, kCategory, "Exporting packages", logField("inqueue", queued.loadAcquire()));
    // The new run covers every package counted so far, so the count starts again from zero.
    queued.storeRelease(0);
    status->exporting = true;

    m_exporter = createExporter(folder);
    // Entries whose QPointer went null after deleteLater are dropped, so the list holds only live
    // runs.
    m_undeletedRuns.removeAll(nullptr);
    m_undeletedRuns.append(m_exporter);
    connect(m_exporter, &QThread::finished, this, &UpdateDownloaderAndExporter::exportFinished_slot,
            Qt::QueuedConnection);
    connect(m_exporter, &QThread::finished, m_exporter, &QObject::deleteLater);
    m_exporter->start(QThread::InheritPriority);
}

void UpdateDownloaderAndExporter::exportFinished_slot()
{
    m_exporter = nullptr;
    // A follow-up runs only if requests were counted during the run and no stop is pending.
    if (queued.loadAcquire() >= 1 && !isInterruptionRequested())
        savePackages_slot();
    else
        exportDrained();
}

void UpdateDownloaderAndExporter::packageValidated_slot(int state)
{
    if (state == PackageState::Downloaded)
        emit exportPackages_signal();
}

UpdateExporter *UpdateDownloaderAndExporter::createExporter(const QString &folder)
{
    return new UpdateExporter(folder, pool, saveUpdate, saveLegacyUpdate, exportMaxAge);
}

void UpdateDownloaderAndExporter::cleanup()
{
    // Recorded before clearing, so exportDrained is still reported for a run that is cut short
    // here.
    const bool running = m_exporter != nullptr;
    m_exporter = nullptr;
    // The loop is gone, so neither the finished slot nor a deferred deletion
    // still to arrive would ever run.
    const QList<QPointer<UpdateExporter>> runs = m_undeletedRuns;
    m_undeletedRuns.clear();
    for (UpdateExporter *exporter : runs) {
        if (!exporter)
            continue;
        // Disconnecting finished means no deleteLater or finished slot is queued for an exporter
        // deleted below.
        disconnect(exporter, &QThread::finished, nullptr, nullptr);
        exporter->requestInterruption();
        exporter->wait();
        delete exporter;
    }
    if (running)
        exportDrained();
    UpdateDownloader::cleanup();
}

} // namespace vrk::update
