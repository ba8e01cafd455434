#pragma once
// The lock that makes one process the owner of an installation.
//
// A second core on a running installation takes the first one's nginx, its
// database cluster and its files for leftovers of an earlier run and stops
// or rewrites them. So the owner holds an advisory flock(2) on a file in
// the installation's private run-time folder for as long as it runs, taken
// before it starts anything, and whoever finds it taken leaves everything
// alone. The kernel drops the lock when the process ends, however it ends:
// a killed owner leaves no stale lock behind. flock, not fcntl locks: those
// belong to the process and go with the first close of any descriptor of
// the file, which a library may do unseen. The descriptor is close-on-exec,
// so that nginx or a database server started meanwhile does not keep the
// installation locked after the owner is gone. The file holds the owner's
// pid for the message of whoever comes second; the lock is what counts.
// The file is never removed: one who opened it just before would lock a
// name nobody else sees.
//
//   vrk::platform::InstallationLock lock;
//   QString error;
//   switch (lock.acquire(runtimeFolder, QStringLiteral("quorvex-core.lock"), &error)) {
//   case vrk::platform::InstallationLock::Result::Held: break;                  // keep `lock` alive
//   case vrk::platform::InstallationLock::Result::HeldElsewhere: refuse(lock.holder()); break;
//   case vrk::platform::InstallationLock::Result::Failed: fail(error); break;
//   }
//
// Thread safety: an object is used by one thread; one per installation and
// process.

#include <QString>
#include <QtGlobal>

namespace vrk::platform {

class InstallationLock
{
public:
    enum class Result {
        // This object holds the lock until it goes.
        Held,
        // Another open of the file holds it, mostly another process;
        // holder() names it when it wrote its pid.
        HeldElsewhere,
        // The folder or the file cannot be used; the error says why.
        Failed,
    };

    InstallationLock() = default;
    // Releases the lock.
    ~InstallationLock();

    InstallationLock(const InstallationLock &) = delete;
    InstallationLock &operator=(const InstallationLock &) = delete;

    // Takes the lock on the file name (a single name) in folder without
    // waiting. The folder is created when missing and, like the file, must
    // belong to the effective user and be writable by nobody else; a link
    // at either is refused, and so is anything at the name that is not a
    // regular file.
    Result acquire(const QString &folder, const QString &name, QString *error);

    bool isHeld() const { return m_fd >= 0; }
    // After HeldElsewhere: the pid the holder wrote, 0 when it has not yet.
    qint64 holder() const { return m_holder; }
    // The lock file of the last acquire.
    QString path() const { return m_path; }

private:
    void release();

    int m_fd = -1;
    qint64 m_holder = 0;
    QString m_path;
};

} // namespace vrk::platform
