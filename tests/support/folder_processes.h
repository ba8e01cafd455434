#pragma once
// The processes that belong to a folder a test made for its servers: those
// that run in it (their working folder is in it), run a program in it, or
// were given a path in it as one whole argument ("-D <folder>/data").
// Nothing else counts, however its command line reads: a path inside a
// longer argument ("--note=<folder>/x") or inside a script's text could be
// any account's process, and the stops run as root. Each process is held
// from the moment it was found (process_handle.h), so that a stop that
// waits reaches it or nobody.
//
//   const test::FolderProcesses folder(path);
//   folder.end(10000);      // asked to stop, then killed
//
// Thread safety: none needed; a value that is only read.

#include "support/process_handle.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace test {

class FolderProcesses
{
public:
    // Called with each signal and the processes it is about to go to, for a
    // test that changes the world between the finding and the signal.
    using BeforeSignal = std::function<void(int signal, const QList<ProcessHandle> &processes)>;

    explicit FolderProcesses(const QString &folder);

    // The folder itself or a path in it, as given or with links resolved.
    bool holds(const QString &path) const;
    bool belongs(const ProcessHandle &process) const;
    // The running processes that belong to it, but this one and its parent
    // (the watchdog that runs a stop names the folder too).
    QList<ProcessHandle> find() const;
    // Ends what find() finds, twice, so that what a process started while
    // it ended is caught too.
    void end(int stopMs, const BeforeSignal &beforeSignal = {}) const;

    // Asked to stop with SIGTERM, then killed when they have not ended
    // within stopMs.
    static void endAll(const QList<ProcessHandle> &processes, int stopMs, const BeforeSignal &beforeSignal = {});

private:
    QStringList m_roots;
};

} // namespace test
