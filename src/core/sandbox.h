#pragma once
// The sandbox sender: at every check hands each quarantined file of the
// instance over for submission to the sandbox analysis service, one
// vrk::VRKEvent "EVENT_SANDBOX_QUARANTINED_FILE" ({"fileId"}) per file,
// and asks at its own interval for the submissions' states to be brought up
// to date ("EVENT_UPDATE_SANDBOX_PROCESSES"). A file is held back while one
// of its sandbox requests is open (state 0, 1 or 2) or once it has three.
//
//   vrk::core::Sandbox sandbox(&submitter, &sandboxDb, &quarantine);
//   configDb.addListener(&sandbox);   // "/admin/config/sandbox"
//   sandbox.start();
//   ...
//   sandbox.stop();
//
// A check reads the quarantine in pages of up to 1,000 files, in file-id
// order, after one count. Intervals are held between 1 s and the largest a
// QTimer takes.
//
// Thread safety: the object lives on its own thread, where its timers, its
// slots and the reads they make run. configurationChanged may run on any
// thread. The receiver, the database part and the quarantine must outlive
// it.

#include "common/base/basethread.h"
#include "common/rest/config/configdb.h"
#include "core/quarantinedfile.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QTimer;

namespace vrk::core {

class Quarantine;
class SandboxDb;

class Sandbox : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    Sandbox(QObject *eventReceiver, SandboxDb *sandboxDb, Quarantine *quarantine);
    ~Sandbox() override;

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // Posts the file's event unless one of its sandbox requests is open or
    // it has three; true when posted.
    bool sendQuarantinedFile(const QuarantinedFile &file);

    // Files handed out by the last check.
    quint64 handedOut() const { return m_handedOut.load(); }

    static constexpr qint64 kPageSize = 1000;

signals:
    void newConfiguration_signal();

public slots:
    void startUpdate_slot();
    void checkQuarantine_slot();
    void newConfiguration_slot();

protected:
    void cleanup() override;

private:
    QObject *m_eventReceiver;
    SandboxDb *m_sandboxDb;
    Quarantine *m_quarantine;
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
