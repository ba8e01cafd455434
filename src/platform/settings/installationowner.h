#pragma once
// The running owner of an installation, reached for a stop: the process that
// holds the installation's lock now, never a pid read from a file.
//
// A lock file keeps the last owner's pid after that owner has ended; pids
// come round again (every hour or so where pid_max is 32768, and low again
// after a reboot), so a stop sent to that number may reach anyone, as root.
// The lock itself cannot outlive its holder. So the owner is the process
// the kernel's lock table names as holding the file, seen with the file
// open with the lock on it, running this program as this user; it is opened
// as a pidfd, and found holding the lock once more after that, so the
// descriptor is that process and no other: the signal goes through the
// descriptor, and an owner that ends meanwhile is simply no longer there to
// be signalled.
//
//   vrk::platform::InstallationOwner owner;
//   QString error;
//   switch (owner.find(runtimeFolder, QStringLiteral("quorvex-core.lock"), &error)) {
//   case vrk::platform::InstallationOwner::Result::Found:
//       if (owner.terminate(&error)) owner.waitForEnd(120000);
//       break;
//   case vrk::platform::InstallationOwner::Result::None: say(owner.otherHolder()); break;
//   case vrk::platform::InstallationOwner::Result::Unseen: refuse(owner.otherHolder()); break;
//   case vrk::platform::InstallationOwner::Result::Failed: fail(error); break;
//   }
//
// Thread safety: an object is used by one thread.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vrk::platform {

class InstallationOwner
{
public:
    enum class Result {
        // A run of this program as this user holds the lock; pid() names it.
        Found,
        // None does: no folder, no file, nobody holds it, only a process
        // that is not this program (otherHolder()), or no process seen
        // (staleHolder()).
        None,
        // A process holds it that runs as this user but whose program or
        // open files this process may not read (otherHolder()): one with
        // rights this one lacks, such as a root process seen from a root
        // process without CAP_SYS_PTRACE. It may be the owner; nothing can
        // be proven, so nothing may be signalled.
        Unseen,
        // The folder or the file cannot be used, or the owner cannot be held
        // (a kernel without pidfds); the error says why.
        Failed,
    };

    InstallationOwner() = default;
    ~InstallationOwner();

    InstallationOwner(const InstallationOwner &) = delete;
    InstallationOwner &operator=(const InstallationOwner &) = delete;

    // Looks for the owner of the lock file name in folder, a private folder
    // that must not be a link, as InstallationLock takes it. Makes nothing.
    Result find(const QString &folder, const QString &name, QString *error);

    // After Found: the owner's pid, for people.
    qint64 pid() const { return m_pid; }
    // After Found: the owner's arguments, read once it was proven the owner
    // and while it still ran; empty when it ended first (waitForEnd() then
    // answers at once).
    QStringList arguments() const { return m_arguments; }
    // After None: a process that holds the lock without being this program
    // run by this user, 0 when nothing holds it. After Unseen: the holder
    // that could not be seen into.
    qint64 otherHolder() const { return m_otherHolder; }
    // After None with no otherHolder(): the process the lock table names
    // that holds it no more (it has ended, or handed its descriptor on),
    // while no process seen holds it now; else 0.
    qint64 staleHolder() const { return m_staleHolder; }
    // The words for a staleHolder(), as a refused lock says them: "the
    // kernel names no live holder of it (...)".
    QString staleHolderWords() const;
    // The lock file looked at.
    QString path() const { return m_path; }

    // SIGTERM to the owner found. True when it was sent or the owner had
    // ended already; false with the reason otherwise.
    bool terminate(QString *error);
    // Whether the owner has ended within msecs.
    bool waitForEnd(int msecs);

private:
    void release();

    int m_pidfd = -1;
    qint64 m_pid = 0;
    qint64 m_otherHolder = 0;
    qint64 m_staleHolder = 0;
    QStringList m_arguments;
    QString m_path;
};

} // namespace vrk::platform
