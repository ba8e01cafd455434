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

#include "core/quarantine/quarantinedfile.h"
#include "core/quarantine/quarantinesender.h"

#include <QObject>

namespace vrk::core {

class Quarantine;
class SandboxDb;

class Sandbox : public QuarantineSender
{
    Q_OBJECT

public:
    Sandbox(QObject *eventReceiver, SandboxDb *sandboxDb, Quarantine *quarantine);
    ~Sandbox() override;

    // Posts the file's event unless one of its sandbox requests is open or
    // it has three; true when posted.
    bool sendQuarantinedFile(const QuarantinedFile &file);

    static constexpr qint64 kPageSize = 1000;

protected:
    quint64 handOut() override;

private:
    SandboxDb *m_sandboxDb;
};

} // namespace vrk::core
