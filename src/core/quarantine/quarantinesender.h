#pragma once
// What the quarantine senders (vrk::core::Cloud, vrk::core::Sandbox) share:
// a settings document with the sending switch and two intervals in seconds,
// a repeating check timer whose every timeout hands files out while sending
// is on, and an update timer that posts the update event whatever the
// switch. A subclass says how a check hands files out (handOut) and what
// else follows the switch (sendingSwitched).
//
//   Cloud::Cloud(...)
//       : QuarantineSender({path, enabledKey, sendKey, queryKey, EVENT_UPDATE_CLOUD_PROCESSES},
//                          eventReceiver, quarantine)
//
// Intervals are held between 1 s and the largest a QTimer takes. A subclass
// stops the thread in its own destructor, while its hand-out still exists.
//
// Thread safety: the object lives on its own thread, where its timers and
// slots run. configurationChanged may run on any thread.

#include "common/base/basethread.h"
#include "common/rest/config/configdb.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QTimer;

namespace vrk::core {

class Quarantine;

class QuarantineSender : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The settings path, its keys, and the event the update timer posts.
    struct Settings
    {
        QString path;
        QString enabledKey;
        QString sendIntervalKey;
        QString queryIntervalKey;
        QString updateEvent;
    };

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // Files handed out by the last check.
    quint64 handedOut() const { return m_handedOut.load(); }

signals:
    void newConfiguration_signal();

public slots:
    void startUpdate_slot();
    void checkQuarantine_slot();
    void newConfiguration_slot();

protected:
    QuarantineSender(Settings settings, QObject *eventReceiver, Quarantine *quarantine);

    // Hands the files out and answers how many; runs on this thread, only
    // while sending is on.
    virtual quint64 handOut() = 0;
    // Runs on this thread after each new configuration, once the check
    // timer follows the switch.
    virtual void sendingSwitched(bool enabled);

    bool sendingEnabled() const;
    void cleanup() override;

    QObject *m_eventReceiver;
    Quarantine *m_quarantine;

private:
    const Settings m_settings;
    QTimer *m_updateTimer;
    QTimer *m_checkTimer;
    // Written by the settings side, read on this thread.
    mutable QMutex m_settingsMutex;
    qint64 m_queryInterval = 60;
    bool m_enabled = false;
    qint64 m_sendInterval = 60;
    std::atomic<quint64> m_handedOut{0};
};

} // namespace vrk::core
