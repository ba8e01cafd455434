#pragma once
// The base of every QProcess subclass: its child ends with a parent killed
// while it was being started, instead of waiting for it forever.
//
// Qt 5 starts the child of a subclass (one that may override
// setupChildProcess()) with fork(), and the child first waits until the
// parent has noted it. A parent killed in between leaves the child waiting
// with a copy of every descriptor the parent had: the installation's lock,
// listening sockets. So a fork started by this class sets, in the child
// before that wait, a parent-death SIGKILL, or ends at once when the parent
// is already gone; setupChildProcess() takes the signal off again before the
// program runs.
//
//   class ToolProcess : public vrk::platform::GuardedProcess {
//   protected:
//       void setupChildProcess() override { GuardedProcess::setupChildProcess(); ... }
//   };
//
// Thread safety: as QProcess; start() runs on one thread at a time per
// object, and each thread's forks are told apart.

#include <QProcess>

namespace vrk::platform {

class GuardedProcess : public QProcess
{
public:
    explicit GuardedProcess(QObject *parent = nullptr);
    ~GuardedProcess() override;

protected:
    // In the child, after the wait and before exec: a subclass that
    // overrides it calls this first.
    void setupChildProcess() override;
};

} // namespace vrk::platform
