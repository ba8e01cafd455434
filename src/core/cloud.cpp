/*
 * Lives on its own thread with two timers. The update timer posts an update request to the
 * receiver at each query interval. The check timer, while sending is enabled, loads the quarantine
 * cache once after each new configuration and then posts one event per cached file not yet
 * analyzed. Settings may arrive on any thread: they are stored under a mutex and applied on this
 * thread through newConfiguration_slot. Upload start and end reports from CloudDb reach the
 * quarantine database only while sending is enabled.
 */
#include "core/cloud.h"

#include "common/base/vrkevent.h"
#include "common/log/logger.h"
#include "core/clouddb.h"
#include "core/quarantine.h"
#include "core/sendertimers.h"

#include <QMutexLocker>
#include <QTimer>

namespace vrk::core {

namespace {

const char kCategory[] = "core.cloud";
const QString kSettingsPath = QStringLiteral("/admin/config/cloud");

// States that show the file reached the cloud at least once.
bool reachedCloud(const QString &state)
{
    // Any of these states disqualifies a file from the cache.
    return state == QLatin1String("FINISHED") || state == QLatin1String("UPLOADING")
        || state == QLatin1String("ANALYZING");
}

} // namespace

Cloud::Cloud(QObject *eventReceiver, CloudDb *cloudDb, Quarantine *quarantine)
    : m_eventReceiver(eventReceiver)
    , m_cloudDb(cloudDb)
    , m_quarantine(quarantine)
    , m_updateTimer(makeSenderTimer(this, "update"))
    , m_checkTimer(makeSenderTimer(this, "check"))
{
    connect(m_updateTimer, &QTimer::timeout, this, &Cloud::startUpdate_slot);
    connect(m_checkTimer, &QTimer::timeout, this, &Cloud::checkQuarantine_slot);
    connect(this, &Cloud::newConfiguration_signal, this, &Cloud::newConfiguration_slot);
    connect(m_cloudDb, &CloudDb::insertCloudRequest_signal, this, &Cloud::insertCloudRequest_slot);
    connect(m_cloudDb, &CloudDb::finishCloudRequest_signal, this, &Cloud::finishCloudRequest_slot);
}

Cloud::~Cloud()
{
    if (isRunning())
        stop();
}

void Cloud::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kSettingsPath)
        return;
    {
        QMutexLocker lock(&m_settingsMutex);
        // With keys missing, sending is off and both intervals default to 60.
        m_enabled = document.value(QStringLiteral("cloud_quarantine_files"), false).toBool();
        m_sendInterval = document.value(QStringLiteral("cloud_quarantine_send_freq"), 60).toLongLong();
        m_queryInterval = document.value(QStringLiteral("cloud_query_freq"), 60).toLongLong();
    }
    // Emitted on the caller's thread; the slot runs on the thread this object lives on.
    emit newConfiguration_signal();
}

QStringList Cloud::watchedPaths()
{
    return {kSettingsPath};
}

void Cloud::newConfiguration_slot()
{
    // Values are copied under the lock, so the timer and quarantine calls below run without
    // holding the settings mutex.
    bool enabled = false;
    qint64 sendInterval = 0;
    qint64 queryInterval = 0;
    {
        QMutexLocker lock(&m_settingsMutex);
        enabled = m_enabled;
        sendInterval = m_sendInterval;
        queryInterval = m_queryInterval;
    }
    if (enabled) {
        m_checkTimer->setInterval(senderIntervalMs(sendInterval));
        // The check timer repeats, so it stands still only after sending was
        // switched off; files handed out before that must not keep it so.
        if (m_handedOut.load() == 0 || !m_checkTimer->isActive())
            m_checkTimer->start();
        // The cache is loaded at the next check, on this thread, rather than here.
        m_cacheLoadPending = true;
        m_quarantine->setCloudEnabled(true);
    } else {
        m_checkTimer->stop();
        m_quarantine->setCloudEnabled(false);
        // Emptying the cache here means switching sending on again reloads the cache from the
        // database.
        m_quarantine->clearCache();
    }
    m_updateTimer->setInterval(senderIntervalMs(queryInterval));
    // The update timer runs whether sending is on or off.
    m_updateTimer->start();
}

void Cloud::checkQuarantine_slot()
{
    // Zeroed first, so a check that returns early because sending is off leaves the count at 0.
    m_handedOut.store(0);
    {
        QMutexLocker lock(&m_settingsMutex);
        if (!m_enabled)
            return;
    }
    if (m_cacheLoadPending) {
        initCacheQuarantine();
        m_cacheLoadPending = false;
    }
    QStringList fileIds;
    m_quarantine->notAnalyzedCachedIds(fileIds);
    quint64 handedOut = 0;
    for (const QString &fileId : qAsConst(fileIds)) {
        VRK_LOG(Log::LevelInfo, 4391, kCategory, "Sending quarantined file to cloud", logField("fileId", fileId));
        VRKEvent::post(this, m_eventReceiver,
                       new VRKEvent(EVENT_CLOUD_QUARANTINED_FILE, {{QStringLiteral("fileId"), fileId}}));
        ++handedOut;
    }
    m_handedOut.store(handedOut);
    // With nothing handed out, start() restarts the countdown for a full interval.
    if (handedOut == 0)
        m_checkTimer->start();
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
            // Starts from a state that reachedCloud rejects.
            request.state = QStringLiteral("INVALID");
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
        // By this point every cloud id of an unrefused file is a failed upload. Example: two ids,
        // neither of which reached the cloud, import the file as fileId → 2, provided 2 is below
        // kMaxFailedUploads.
        const int failedUploads = file.cloudIds.size();
        if (!refused && failedUploads < QuarantineDb::kMaxFailedUploads) {
            imported.insert(fileId, failedUploads);
        } else {
            VRK_LOG(Log::LevelDebug, 4395, kCategory, "Failed to add to cache quarantine. Some conditions are not meet",
                    logField("file_id", fileId), logField("total failed upload", failedUploads));
        }
    }
    // Nothing is imported when no file qualifies.
    if (imported.isEmpty())
        return;
    VRK_LOG(Log::LevelInfo, 4396, kCategory, "Start to import to cache quarantine",
            logField("total file", imported.size()), logField("imported files", imported));
    m_quarantine->importToCache(imported);
}

void Cloud::startUpdate_slot()
{
    VRKEvent::post(this, m_eventReceiver, new VRKEvent(EVENT_UPDATE_CLOUD_PROCESSES, QVariantMap()));
}

void Cloud::insertCloudRequest_slot(QString fileId)
{
    {
        QMutexLocker lock(&m_settingsMutex);
        // While sending is off, upload start reports are dropped and never recorded.
        if (!m_enabled)
            return;
    }
    m_quarantine->database().insertCloudRequest(fileId);
}

void Cloud::finishCloudRequest_slot(QString fileId, QString state)
{
    {
        QMutexLocker lock(&m_settingsMutex);
        // Upload end reports are dropped the same way while sending is off.
        if (!m_enabled)
            return;
    }
    m_quarantine->database().finishCloudRequest(fileId, state);
}

void Cloud::cleanup()
{
    // Timers can only be stopped on their own thread, which ends here.
    m_updateTimer->stop();
    m_checkTimer->stop();
}

} // namespace vrk::core
