/*
 * Sends files from the quarantine's cloud-send cache to the upload service. The QuarantineSender
 * base calls sendingSwitched when sending is turned on or off, and handOut at each check. handOut
 * loads the cache from the database once after sending is turned on, then posts one
 * EVENT_CLOUD_QUARANTINED_FILE for each cached id that is not being analyzed. The uploader reports
 * the start and end of each upload through CloudDb's two signals. Those reports are passed on to
 * the quarantine database's cache, which marks entries busy, counts failures and drops finished
 * files.
 */
#include "core/quarantine/cloud.h"

#include "common/base/vrkevent.h"
#include "common/log/logger.h"
#include "core/quarantine/clouddb.h"
#include "core/quarantine/quarantine.h"

namespace vrk::core {

namespace {

const char kCategory[] = "core.cloud";
const QString kSettingsPath = QStringLiteral("/admin/config/cloud");

// States that show the file reached the cloud at least once.
bool reachedCloud(const QString &state)
{
    // FAILED, NOT_ANALYZED and INVALID do not count, so a file with only such requests may still
    // be sent again.
    return state == QLatin1String("FINISHED") || state == QLatin1String("UPLOADING")
        || state == QLatin1String("ANALYZING");
}

} // namespace

Cloud::Cloud(QObject *eventReceiver, CloudDb *cloudDb, Quarantine *quarantine)
    : QuarantineSender({kSettingsPath, QStringLiteral("cloud_quarantine_files"),
                        QStringLiteral("cloud_quarantine_send_freq"), QStringLiteral("cloud_query_freq"),
                        EVENT_UPDATE_CLOUD_PROCESSES},
                       eventReceiver, quarantine)
    , m_cloudDb(cloudDb)
{
    connect(m_cloudDb, &CloudDb::insertCloudRequest_signal, this, &Cloud::insertCloudRequest_slot);
    connect(m_cloudDb, &CloudDb::finishCloudRequest_signal, this, &Cloud::finishCloudRequest_slot);
}

Cloud::~Cloud()
{
    if (isRunning())
        stop();
}

void Cloud::sendingSwitched(bool enabled)
{
    if (enabled) {
        // The load is put off until the next handOut rather than done here.
        m_cacheLoadPending = true;
        m_quarantine->setCloudEnabled(true);
    } else {
        m_quarantine->setCloudEnabled(false);
        // Emptying the cache means the next switch to on rebuilds it from the database instead of
        // resuming old failure counts.
        m_quarantine->clearCache();
    }
}

quint64 Cloud::handOut()
{
    if (m_cacheLoadPending) {
        initCacheQuarantine();
        m_cacheLoadPending = false;
    }
    QStringList fileIds;
    // Only entries not marked as analyzing are listed, so a file is posted again at each check
    // until insertCloudRequest_slot marks it.
    m_quarantine->notAnalyzedCachedIds(fileIds);
    quint64 handedOut = 0;
    for (const QString &fileId : qAsConst(fileIds)) {
        VRK_LOG(Log::LevelInfo, 4391, kCategory, "Sending quarantined file to cloud", logField("fileId", fileId));
        VRKEvent::post(this, m_eventReceiver,
                       new VRKEvent(EVENT_CLOUD_QUARANTINED_FILE, {{QStringLiteral("fileId"), fileId}}));
        ++handedOut;
    }
    return handedOut;
}

void Cloud::initCacheQuarantine()
{
    QStringList fileIds;
    m_quarantine->getNotAnalyzedFileIds(fileIds);
    VRK_LOG(Log::LevelInfo, 4392, kCategory, "Init cache quarantine from database",
            logField("not_analyzed_file_ids", fileIds));

    QVariantMap imported;
    for (const QString &fileId : qAsConst(fileIds)) {
        QuarantinedFile file;
        // A file gone meanwhile, or unreadable, cannot be told apart from
        // one that never reached the cloud: leave it for the next load.
        bool refused = !m_quarantine->getQuarantinedFileByFileId(fileId, &file, false);
        for (const QString &cloudId : qAsConst(file.cloudIds)) {
            if (refused)
                break;
            CloudRequest request;
            request.state = QStringLiteral("INVALID");
            // The INVALID preset is kept only if the read leaves state untouched. A request that
            // cannot be read refuses the file, because it might have reached the cloud.
            if (!m_cloudDb->getRequest(cloudId, request)) {
                VRK_LOG(Log::LevelDebug, 4393, kCategory,
                        "Failed to add to cache quarantine. Cannot check cloud request of this file",
                        logField("file_id", fileId), logField("cloudId", cloudId));
                refused = true;
            } else if (reachedCloud(request.state)) {
                VRK_LOG(Log::LevelDebug, 4394, kCategory,
                        "Failed to add to cache quarantine. File has at lease one time upload to cloud successfully",
                        logField("file_id", fileId));
                refused = true;
            }
        }
        // Each cloud id is treated as one earlier failed upload. If kMaxFailedUploads were 3, a
        // file with 2 ids would be imported with count 2 and one with 3 ids would be skipped.
        const int failedUploads = file.cloudIds.size();
        if (!refused && failedUploads < QuarantineDb::kMaxFailedUploads) {
            imported.insert(fileId, failedUploads);
        } else {
            VRK_LOG(Log::LevelDebug, 4395, kCategory, "Failed to add to cache quarantine. Some conditions are not meet",
                    logField("file_id", fileId), logField("total failed upload", failedUploads));
        }
    }
    // Nothing is imported when every file was refused.
    if (imported.isEmpty())
        return;
    VRK_LOG(Log::LevelInfo, 4396, kCategory, "Start to import to cache quarantine",
            logField("total file", imported.size()), logField("imported files", imported));
    m_quarantine->importToCache(imported);
}

void Cloud::insertCloudRequest_slot(QString fileId)
{
    // Reports are dropped while sending is off; the cache was emptied when sending was switched
    // off.
    if (!sendingEnabled())
        return;
    m_quarantine->database().insertCloudRequest(fileId);
}

void Cloud::finishCloudRequest_slot(QString fileId, QString state)
{
    if (!sendingEnabled())
        return;
    m_quarantine->database().finishCloudRequest(fileId, state);
}

} // namespace vrk::core
