/*
 * Sandbox sender in one class: it watches the sandbox settings path, keeps the switch and two
 * intervals under a mutex, and runs two timers on its own thread. configurationChanged may run on
 * any thread; it only stores the values and emits a signal whose slot, on the object's thread,
 * sets the timers. Each check-timer timeout pages through the quarantine and posts one event per
 * file that sendQuarantinedFile lets through. Each update-timer timeout posts the update event.
 * The constructor starts neither timer; the first configuration for this path does.
 */
#include "core/sandbox.h"

#include "common/base/vrkevent.h"
#include "common/log/logger.h"
#include "core/quarantine.h"
#include "core/sandboxdb.h"
#include "core/sendertimers.h"

#include <QMutexLocker>
#include <QTimer>

namespace vrk::core {

namespace {

const QString kSettingsPath = QStringLiteral("/admin/config/sandbox");
constexpr int kMaxSandboxRequests = 3;

// States of a sandbox request still under way.
bool isOpen(int state)
{
    return state == 0 || state == 1 || state == 2;
}

} // namespace

Sandbox::Sandbox(QObject *eventReceiver, SandboxDb *sandboxDb, Quarantine *quarantine)
    : m_eventReceiver(eventReceiver)
    , m_sandboxDb(sandboxDb)
    , m_quarantine(quarantine)
    , m_updateTimer(makeSenderTimer(this, "update"))
    , m_checkTimer(makeSenderTimer(this, "check"))
{
    connect(m_updateTimer, &QTimer::timeout, this, &Sandbox::startUpdate_slot);
    connect(m_checkTimer, &QTimer::timeout, this, &Sandbox::checkQuarantine_slot);
    connect(this, &Sandbox::newConfiguration_signal, this, &Sandbox::newConfiguration_slot);
}

// Stops the thread while the members its slots use still exist.
Sandbox::~Sandbox()
{
    if (isRunning())
        stop();
}

void Sandbox::configurationChanged(const QString &path, const QVariantMap &document)
{
    // Documents of other paths are ignored, and no signal is emitted for them.
    if (path != kSettingsPath)
        return;
    {
        QMutexLocker lock(&m_settingsMutex);
        // Missing keys give sending off and 60-second intervals.
        m_enabled = document.value(QStringLiteral("sandbox_quarantine_files"), false).toBool();
        m_sendInterval = document.value(QStringLiteral("sandbox_quarantine_send_freq"), 60).toLongLong();
        m_queryInterval = document.value(QStringLiteral("sandbox_query_freq"), 60).toLongLong();
    }
    emit newConfiguration_signal();
}

QStringList Sandbox::watchedPaths()
{
    return {kSettingsPath};
}

void Sandbox::newConfiguration_slot()
{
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
    } else {
        m_checkTimer->stop();
    }
    // The update timer runs whatever the switch and restarts at each new configuration.
    m_updateTimer->setInterval(senderIntervalMs(queryInterval));
    m_updateTimer->start();
}

void Sandbox::checkQuarantine_slot()
{
    // Cleared first, so a check that finds sending off reports 0.
    m_handedOut.store(0);
    {
        QMutexLocker lock(&m_settingsMutex);
        // The lock is released before the reads, so configurationChanged is not held up by a long
        // check.
        if (!m_enabled)
            return;
    }
    // A count of 2,500 gives reads (0, 1000), (1000, 1000) and (2000, 500); a count of 0 reads
    // nothing.
    const quint64 count = m_quarantine->countFiles(QString(), QString());
    quint64 handedOut = 0;
    // Pages by position, as the count saw the files: one deleted meanwhile
    // only shortens the last pages.
    for (quint64 offset = 0; offset < count; offset += kPageSize) {
        const QVector<QuarantinedFile> page =
            m_quarantine->getFiles(qint64(offset), qint64(qMin<quint64>(kPageSize, count - offset)), QString(),
                                   QString());
        for (const QuarantinedFile &file : page) {
            if (sendQuarantinedFile(file))
                ++handedOut;
        }
    }
    m_handedOut.store(handedOut);
    // Restarting the repeating timer counts the next interval from the end of this check.
    if (handedOut == 0)
        m_checkTimer->start();
}

bool Sandbox::sendQuarantinedFile(const QuarantinedFile &file)
{
    for (const QString &id : file.sandboxIds) {
        if (isOpen(m_sandboxDb->getRequest(id).state))
            return false;
    }
    // A file with three or more requests, none of them open, stays held back.
    if (file.sandboxIds.size() >= kMaxSandboxRequests)
        return false;
    VRK_LOG(Log::LevelInfo, 3192, "core.sandbox", "Sending quarantined file to sandbox", logField("id", file.fileId));
    VRKEvent::post(this, m_eventReceiver,
                   new VRKEvent(EVENT_SANDBOX_QUARANTINED_FILE, {{QStringLiteral("fileId"), file.fileId}}));
    return true;
}

void Sandbox::startUpdate_slot()
{
    VRKEvent::post(this, m_eventReceiver, new VRKEvent(EVENT_UPDATE_SANDBOX_PROCESSES, QVariantMap()));
}

void Sandbox::cleanup()
{
    // Timers can only be stopped on their own thread, which ends here.
    m_updateTimer->stop();
    m_checkTimer->stop();
}

} // namespace vrk::core
