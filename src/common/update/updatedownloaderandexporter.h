#pragma once
// The update downloader that also copies the packages it made ready to an
// external export folder, one exporter run at a time. Requests made while a
// run is under way are counted and served by one follow-up run; requests
// refused while idle (time window, no folder, not allowed) are forgotten.
//
//   class Downloader : public vrk::update::UpdateDownloaderAndExporter
//   {
//       QString exportFolder() override { return folder; }
//       bool isExportAllowed() override { return pendingCount() == 0; }
//       void exportDrained() override { status->exporting = false; }
//   };
//   emit downloader.exportPackages_signal();     // one export request
//
// A validated package in state 1 ("downloaded") is one export request.
// Stopping the thread interrupts and waits for a running exporter, then
// calls exportDrained; a subclass therefore stops the thread in its own
// destructor.
//
// Thread safety: the slots run on the downloader's thread; the exporter's
// finished signal reaches it queued. queued is changed atomically.

#include "common/update/updatedownloader.h"

#include <QAtomicInt>
#include <QList>
#include <QPointer>

namespace vrk::update {

class UpdateExporter;

class UpdateDownloaderAndExporter : public UpdateDownloader
{
    Q_OBJECT

public:
    UpdateDownloaderAndExporter(HttpDownloader *sourceDownloader, UpdatePool *pool, UpdateStatus *status);
    ~UpdateDownloaderAndExporter() override;

    // For the owner before start() (or on the downloader's thread).
    void setSaveSwitches(bool saveUpdate, bool saveLegacyUpdate);
    void setExportDisabledWindows(const QList<DisabledTimeWindow> &windows);
    // Milliseconds an exported file may stay; handed to each exporter.
    void setExportMaxAge(qint64 milliseconds);

    UpdateExporter *exporter() const { return m_exporter; }

signals:
    void exportPackages_signal();

protected slots:
    void savePackages_slot();
    void exportFinished_slot();
    void packageValidated_slot(int state) override;

protected:
    // Empty: exporting is off.
    virtual QString exportFolder() = 0;
    virtual bool isExportAllowed() = 0;
    // A run ended and no request is pending (or the thread is stopping).
    virtual void exportDrained() = 0;
    // Builds the run's exporter; tests substitute their own.
    virtual UpdateExporter *createExporter(const QString &folder);

    void cleanup() override;

    bool saveUpdate = false;
    bool saveLegacyUpdate = false;
    QAtomicInt queued;
    QList<DisabledTimeWindow> exportDisabledWindows;
    qint64 exportMaxAge = 0;

private:
    UpdateExporter *m_exporter = nullptr;
    // Runs whose deferred deletion may still be to come; a follow-up run
    // can start before the previous one is deleted.
    QList<QPointer<UpdateExporter>> m_undeletedRuns;
};

} // namespace vrk::update
