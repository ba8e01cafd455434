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

#include "core/quarantine/quarantinesender.h"

#include <QObject>
#include <QString>

namespace vrk::core {

class CloudDb;
class Quarantine;

class Cloud : public QuarantineSender
{
    Q_OBJECT

public:
    Cloud(QObject *eventReceiver, CloudDb *cloudDb, Quarantine *quarantine);
    ~Cloud() override;

public slots:
    void insertCloudRequest_slot(QString fileId);
    void finishCloudRequest_slot(QString fileId, QString state);

protected:
    quint64 handOut() override;
    void sendingSwitched(bool enabled) override;

private:
    void initCacheQuarantine();

    CloudDb *m_cloudDb;
    bool m_cacheLoadPending = false;
};

} // namespace vrk::core
