/*
 * Finds the processes tied to one folder by matching their working folder, program and absolute
 * arguments against the folder's paths, then ends them: SIGTERM first, then SIGKILL to whatever
 * outlives stopMs. The folder is matched both as given (cleaned) and with links resolved, so a
 * process that reached it through a symbolic link still matches. end() repeats the find-and-end
 * pass once more to catch processes started while the first pass ran.
 */
#include "support/folder_processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <unistd.h>

namespace test {

namespace {

// How long a killed process may take to be gone.
constexpr int kKilledMs = 10000;

void sendAll(const QList<ProcessHandle> &processes, int signal, const FolderProcesses::BeforeSignal &beforeSignal)
{
    // The hook sees the exact list about to be signalled, before any signal is sent.
    if (beforeSignal)
        beforeSignal(signal, processes);
    for (const ProcessHandle &process : processes)
        process.signal(signal);
}

} // namespace

FolderProcesses::FolderProcesses(const QString &folder)
{
    m_roots << QDir::cleanPath(folder);
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath is empty when the folder does not exist, so only the cleaned path is kept
    // then; an identical second root is not added.
    if (!canonical.isEmpty() && canonical != m_roots.first())
        m_roots << canonical;
}

bool FolderProcesses::holds(const QString &path) const
{
    for (const QString &root : m_roots) {
        // The slash keeps sibling names apart: root /tmp/a holds /tmp/a and /tmp/a/x but not
        // /tmp/ab.
        if (path == root || path.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

bool FolderProcesses::belongs(const ProcessHandle &process) const
{
    if (holds(process.folder()) || holds(process.program()))
        return true;
    for (const QByteArray &argument : process.arguments()) {
        const QString path = QFile::decodeName(argument);
        // Relative arguments are skipped, since nothing ties them to this folder.
        if (!path.startsWith(QLatin1Char('/')))
            continue;
        // Strictly inside: a watchdog is given the folder itself.
        const QString clean = QDir::cleanPath(path);
        for (const QString &root : m_roots) {
            if (clean.startsWith(root + QLatin1Char('/')))
                return true;
        }
    }
    return false;
}

QList<ProcessHandle> FolderProcesses::find() const
{
    QList<ProcessHandle> found;
    const qint64 self = ::getpid();
    const qint64 parent = ::getppid();
    for (qint64 pid : ProcessHandle::listedPids()) {
        if (pid == self || pid == parent)
            continue;
        const ProcessHandle process = ProcessHandle::open(pid);
        if (process.isValid() && belongs(process))
            found << process;
    }
    return found;
}

void FolderProcesses::end(int stopMs, const BeforeSignal &beforeSignal) const
{
    for (int pass = 0; pass < 2; ++pass) {
        const QList<ProcessHandle> processes = find();
        if (processes.isEmpty())
            return;
        endAll(processes, stopMs, beforeSignal);
    }
}

void FolderProcesses::endAll(const QList<ProcessHandle> &processes, int stopMs, const BeforeSignal &beforeSignal)
{
    if (processes.isEmpty())
        return;
    sendAll(processes, SIGTERM, beforeSignal);
    // Returns early when all ended within stopMs; otherwise only the survivors are killed, and
    // they get kKilledMs to be gone.
    if (ProcessHandle::waitUntilEnded(processes, stopMs))
        return;
    QList<ProcessHandle> left;
    for (const ProcessHandle &process : processes) {
        if (!process.hasEnded())
            left << process;
    }
    sendAll(left, SIGKILL, beforeSignal);
    ProcessHandle::waitUntilEnded(left, kKilledMs);
}

} // namespace test
