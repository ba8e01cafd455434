#pragma once
// A process held from the moment it was found, by a pidfd: a signal sent
// through the handle reaches that process or none, never one that took its
// pid after it ended, however long the holder waited in between (CI runs
// as root, and pids come round again). What identifies the process, its
// program, working folder, arguments and parent, is read while it is held
// and kept only when the process still ran afterwards, so it is that
// process's and not a successor's.
//
//   const test::ProcessHandle server = test::ProcessHandle::open(pid);
//   if (server.isValid() && server.folder() == data) {
//       server.signal(SIGTERM);
//       if (!test::ProcessHandle::waitUntilEnded({server}, 10000))
//           server.signal(SIGKILL);
//   }
//
// Thread safety: a handle may be copied and read from several threads; the
// copies share the one pidfd.

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace test {

class ProcessHandle
{
public:
    // Invalid: holds nothing.
    ProcessHandle() = default;

    // Invalid when no process runs with pid, or it ended while it was read.
    static ProcessHandle open(qint64 pid);
    // The pids /proc lists now; each still needs open() to be trusted.
    static QList<qint64> listedPids();

    bool isValid() const { return m_fd != nullptr; }
    qint64 pid() const { return m_pid; }
    qint64 parent() const { return m_parent; }
    // Links resolved as the kernel names them, " (deleted)" left off; empty
    // where this account may not look.
    QString program() const { return m_program; }
    QString folder() const { return m_folder; }
    QList<QByteArray> arguments() const { return m_arguments; }

    // Ended: gone or a zombie.
    bool hasEnded() const;
    // False when it has ended, or is not this account's to signal.
    bool signal(int signal) const;
    // Its children that run now, each held.
    QList<ProcessHandle> children() const;

    // Waits until every one has ended or msecs have passed.
    static bool waitUntilEnded(const QList<ProcessHandle> &processes, int msecs);

private:
    struct Descriptor;

    std::shared_ptr<const Descriptor> m_fd;
    qint64 m_pid = 0;
    qint64 m_parent = 0;
    QString m_program;
    QString m_folder;
    QList<QByteArray> m_arguments;
};

} // namespace test
