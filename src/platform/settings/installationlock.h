#pragma once
// The lock that makes one process the owner of an installation.
//
// A second core on a running installation takes the first one's nginx, its
// database cluster and its files for leftovers of an earlier run and stops
// or rewrites them. So the owner holds an advisory flock(2) on a file in
// each folder that two cores of one installation would share (its private
// run-time folder, the installation folder with the connection record, the
// data folder with the cluster) for as long as it runs, taken before it
// starts anything, and whoever finds one of them taken leaves everything
// alone. A lock sits on the file, not on its name: settings that reach a
// folder through a link or by another spelling meet the same lock. The
// kernel drops the lock when the process ends, however it ends: a killed
// owner leaves no stale lock behind. flock, not fcntl locks: those belong to
// the process and go with the first close of any descriptor of the file,
// which a library may do unseen. The descriptors are close-on-exec, so that
// nginx or a database server started meanwhile does not keep the
// installation locked after the owner is gone. A lock file that another
// account could open is refused, not used: that account may hold it open
// already, from before any chmod, and lock it whenever it likes. Only a
// run of this program (an executable of the same file name) as this user
// is reported as the owner (HeldElsewhere), with the pid the kernel's lock
// table gives; a holder of this account that this process may not look
// into is neither (Unseen); a lock held by anything else is a failure that
// names the process. Each file also holds the owner's pid, for people. The files are
// never removed: one who opened a file just before would lock a name
// nobody else sees.
//
//   vrk::platform::InstallationLock lock;
//   QString error;
//   switch (lock.acquire({{runtimeFolder, Links::Refuse}, {dataFolder, Links::Follow}},
//                        QStringLiteral("quorvex-core.lock"), &error)) {
//   case vrk::platform::InstallationLock::Result::Held: break;                  // keep `lock` alive
//   case vrk::platform::InstallationLock::Result::HeldElsewhere: refuse(lock.holder(), lock.path()); break;
//   case vrk::platform::InstallationLock::Result::Unseen: cannotTell(error); break;
//   case vrk::platform::InstallationLock::Result::Failed: fail(error); break;
//   }
//
// Thread safety: an object is used by one thread; one per installation and
// process.

#include "platform/files/files.h"

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <vector>

namespace vrk::platform {

class InstallationLock
{
public:
    enum class Result {
        // This object holds the lock until it goes.
        Held,
        // Another run of this program as this user holds one of the files
        // (or another object of this process): holder() names it, path()
        // the file.
        HeldElsewhere,
        // A process of this account holds one of the files whose program or
        // open files this process may not read (one with rights this one
        // lacks, such as CAP_SYS_PTRACE): it may be the owner or not, so
        // neither is said. holder() names it; the error says so.
        Unseen,
        // A folder or a file cannot be used, or a process that is not this
        // program holds the lock; the error says why.
        Failed,
    };

    // A folder the lock covers.
    struct LockFolder
    {
        QString path;
        // Links::Refuse for a private folder that may sit in a shared one
        // such as /tmp: made alone when missing, refused when it is a link.
        // Links::Follow for a folder the settings may name through links:
        // made with its missing parents; the lock is in the folder reached.
        Links links = Links::Refuse;
    };

    InstallationLock() = default;
    // Releases the lock.
    ~InstallationLock();

    InstallationLock(const InstallationLock &) = delete;
    InstallationLock &operator=(const InstallationLock &) = delete;

    // Takes the lock on the file name (a single name) in every folder
    // without waiting: all of them or none. A folder reached twice is
    // locked once. Every folder must belong to the effective user and be
    // writable by nobody else; every file must belong to the effective user
    // and carry no permission bit for its group or others (the mode is
    // named when it does); anything at the name that is not a regular file
    // (a link included) is refused.
    Result acquire(const QVector<LockFolder> &folders, const QString &name, QString *error);
    // The same for a single private folder.
    Result acquire(const QString &folder, const QString &name, QString *error)
    {
        return acquire({{folder, Links::Refuse}}, name, error);
    }

    bool isHeld() const { return !m_fds.empty(); }
    // After HeldElsewhere or Unseen: the holder's pid.
    qint64 holder() const { return m_holder; }
    // After Held the lock file in the first folder; else the one that was
    // found held or could not be used.
    QString path() const { return m_path; }

private:
    void release();

    std::vector<int> m_fds;
    qint64 m_holder = 0;
    QString m_path;
};

} // namespace vrk::platform
