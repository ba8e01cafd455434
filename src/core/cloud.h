#pragma once
// The cloud sender: hands quarantined files over for upload to the cloud
// analysis service, one vrk::VRKEvent "EVENT_CLOUD_QUARANTINED_FILE"
// ({"fileId"}) per file at every check, and asks at its own interval for the
// uploads' states to be brought up to date ("EVENT_UPDATE_CLOUD_PROCESSES").
// Whoever receives the events uploads and reports each upload's start and
// end through CloudDb's signals; those keep the quarantine's cloud-send
// cache in step. A file is given up after its third failed upload.
//
//   vrk::core::Cloud cloud(&uploader, &cloudDb, &quarantine);
//   configDb.addListener(&cloud);     // "/admin/config/cloud"
//   cloud.start();                    // timers and slots run on its thread
//   ...
//   cloud.stop();
//
// The cache is loaded from the database at the first check after each new
// configuration with sending on, and emptied when sending is switched off.
// Intervals are held between 1 s and the largest a QTimer takes.
//
// Thread safety: the object lives on its own thread, where its timers, its
// slots and the database reads they make run; signals from other threads
// reach it queued. configurationChanged may run on any thread. The
// receiver, the database part and the quarantine must outlive it.

#include "common/base/basethread.h"
#include "common/rest/config/configdb.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QTimer;

namespace vrk::core {

class CloudDb;
class Quarantine;

class Cloud : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    Cloud(QObject *eventReceiver, CloudDb *cloudDb, Quarantine *quarantine);
    ~Cloud() override;

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // Files handed out by the last check.
    quint64 handedOut() const { return m_handedOut.load(); }

signals:
    void newConfiguration_signal();

public slots:
    void insertCloudRequest_slot(QString fileId);
    void finishCloudRequest_slot(QString fileId, QString state);
    void startUpdate_slot();
    void checkQuarantine_slot();
    void newConfiguration_slot();

protected:
    void cleanup() override;

private:
    void initCacheQuarantine();

    QObject *m_eventReceiver;
    CloudDb *m_cloudDb;
    Quarantine *m_quarantine;
    QTimer *m_updateTimer;
    QTimer *m_checkTimer;
    // Written by the settings side, read on this thread.
    mutable QMutex m_settingsMutex;
    qint64 m_queryInterval = 60;
    bool m_enabled = false;
    qint64 m_sendInterval = 60;
    std::atomic<quint64> m_handedOut{0};
    bool m_cacheLoadPending = false;
};

} // namespace vrk::core
