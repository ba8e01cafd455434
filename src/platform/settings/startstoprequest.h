#pragma once
// A stop asked of a run that prepares an installation before its program
// holds the installation's lock: scripts/start-core.sh holds an open file
// description lock (F_OFD_SETLK) on its hold file in the installation
// folder from its first step until it has ended, and takes a file left in
// the private run-time folder as a stop. Nothing is signalled from here, so
// no process needs proving: the run, which holds the core through a pidfd,
// hands the stop on.
//
// The hold is asked with F_OFD_GETLK, which takes nothing: a run never meets
// the question in its way. Only a lock on a file no other account can open
// proves a run: the hold file must be a regular file of one name, of this
// account, with no permission bit for its group or others. Anything else at
// its name proves nothing, whoever locks it.
//
//   vrk::platform::StartStopRequest request;
//   const auto hold = vrk::platform::StartStopRequest::hold(installationFolder, QStringLiteral("start-core.lock"));
//   if (hold.state == vrk::platform::StartStopRequest::Hold::Held
//       && request.leave(runtimeFolder, QStringLiteral("start-core.stop"), &error)) {
//       if (!request.waitForRelease(installationFolder, QStringLiteral("start-core.lock"), 120000)) ...;
//       const bool taken = !request.withdraw();
//   }
//
// Thread safety: an object is used by one thread.

#include <QString>

namespace vrk::platform {

class StartStopRequest
{
public:
    // What a run's hold file tells.
    struct Hold
    {
        enum State {
            // No run holds it: nothing at the name (a run makes it once its
            // folder checks are done), no folder, or nothing locks it.
            Free,
            // A run holds it.
            Held,
            // What is at the name is no private file of this account's
            // (why), which no run takes: a lock on it proves nothing.
            Unproven,
            // It could not be asked (why): neither free nor held.
            Unknown,
        };
        State state = Free;
        // The file asked.
        QString path;
        QString why;
    };

    // Asks the lock on the file name in folder (the folder may be reached
    // through links; the file may not be one). Takes no lock, makes nothing.
    static Hold hold(const QString &folder, const QString &name);

    // Leaves the request as the file name in folder, which must not be a
    // link. One already there is the same request. False, with the reason,
    // when it cannot be made.
    bool leave(const QString &folder, const QString &name, QString *error);
    // The request left.
    QString path() const { return m_path; }

    // Whether the hold file name in folder was seen free within msecs.
    bool waitForRelease(const QString &folder, const QString &name, int msecs) const;

    // Removes the request when it is still there: no run took it. Whether
    // it was still there.
    bool withdraw();

private:
    QString m_folder;
    QString m_name;
    QString m_path;
};

} // namespace vrk::platform
