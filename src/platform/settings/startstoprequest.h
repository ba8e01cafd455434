#pragma once
// A stop asked of a run that prepares an installation before its program
// holds the installation's lock: scripts/start-core.sh holds a flock on the
// installation folder itself from its first step until it has ended, and
// takes a file left in the private run-time folder as a stop. Nothing is
// signalled from here, so no process needs proving: the run, which holds
// the core through a pidfd, hands the stop on.
//
//   vrk::platform::StartStopRequest request;
//   if (vrk::platform::StartStopRequest::folderLocked(installationFolder)
//       && request.leave(runtimeFolder, QStringLiteral("start-core.stop"), &error)) {
//       if (!request.waitForRelease(installationFolder, 120000)) request.withdraw();
//   }
//
// Thread safety: an object is used by one thread.

#include <QString>

namespace vrk::platform {

class StartStopRequest
{
public:
    // Whether a process holds a flock on the folder itself: a non-blocking
    // flock on a fresh open of it fails. A free folder is locked and let go
    // at once, so a run that locks it at that very moment finds it taken for
    // as long and tries again. False for a folder that cannot be opened.
    static bool folderLocked(const QString &folder);

    // Leaves the request as the file name in folder, which must not be a
    // link. One already there is the same request. False, with the reason,
    // when it cannot be made.
    bool leave(const QString &folder, const QString &name, QString *error);
    // The request left.
    QString path() const { return m_path; }

    // Whether the folder's lock was let go within msecs.
    bool waitForRelease(const QString &folder, int msecs) const;

    // Removes the request when it is still there: no run took it.
    void withdraw();

private:
    QString m_folder;
    QString m_name;
    QString m_path;
};

} // namespace vrk::platform
