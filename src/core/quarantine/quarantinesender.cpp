#include "core/quarantine/quarantinesender.h"

#include "common/base/vrkevent.h"

#include <QMutexLocker>
#include <QTimer>

#include <limits>
#include <utility>

namespace vrk::core {

namespace {

// A repeating timer owned by sender, which already lives on its own thread
// (a child must be made on its parent's thread, so it is moved there
// first). Named, so that it can be found among the sender's children.
QTimer *makeSenderTimer(QObject *sender, const char *name)
{
    auto *timer = new QTimer;
    timer->setObjectName(QLatin1String(name));
    timer->moveToThread(sender->thread());
    timer->setParent(sender);
    return timer;
}

// An interval in seconds as timer milliseconds: at least 1 s, since a 0 ms
// timer would spin and flood the receiver, and at most what QTimer takes.
int senderIntervalMs(qint64 seconds)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    if (seconds <= 1)
        return 1000;
    if (seconds > kMax / 1000)
        return kMax;
    return int(seconds * 1000);
}

} // namespace

QuarantineSender::QuarantineSender(Settings settings, QObject *eventReceiver, Quarantine *quarantine)
    : m_eventReceiver(eventReceiver)
    , m_quarantine(quarantine)
    , m_settings(std::move(settings))
    , m_updateTimer(makeSenderTimer(this, "update"))
    , m_checkTimer(makeSenderTimer(this, "check"))
{
    connect(m_updateTimer, &QTimer::timeout, this, &QuarantineSender::startUpdate_slot);
    connect(m_checkTimer, &QTimer::timeout, this, &QuarantineSender::checkQuarantine_slot);
    connect(this, &QuarantineSender::newConfiguration_signal, this, &QuarantineSender::newConfiguration_slot);
}

void QuarantineSender::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != m_settings.path)
        return;
    {
        QMutexLocker lock(&m_settingsMutex);
        m_enabled = document.value(m_settings.enabledKey, false).toBool();
        m_sendInterval = document.value(m_settings.sendIntervalKey, 60).toLongLong();
        m_queryInterval = document.value(m_settings.queryIntervalKey, 60).toLongLong();
    }
    emit newConfiguration_signal();
}

QStringList QuarantineSender::watchedPaths()
{
    return {m_settings.path};
}

void QuarantineSender::newConfiguration_slot()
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
    sendingSwitched(enabled);
    m_updateTimer->setInterval(senderIntervalMs(queryInterval));
    m_updateTimer->start();
}

void QuarantineSender::sendingSwitched(bool) {}

void QuarantineSender::checkQuarantine_slot()
{
    m_handedOut.store(0);
    if (!sendingEnabled())
        return;
    const quint64 handedOut = handOut();
    m_handedOut.store(handedOut);
    if (handedOut == 0)
        m_checkTimer->start();
}

void QuarantineSender::startUpdate_slot()
{
    VRKEvent::post(this, m_eventReceiver, new VRKEvent(m_settings.updateEvent, QVariantMap()));
}

bool QuarantineSender::sendingEnabled() const
{
    QMutexLocker lock(&m_settingsMutex);
    return m_enabled;
}

void QuarantineSender::cleanup()
{
    // Timers can only be stopped on their own thread, which ends here.
    m_updateTimer->stop();
    m_checkTimer->stop();
}

} // namespace vrk::core
