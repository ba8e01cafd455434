#pragma once
// What initdb's making of a cluster left behind: the processes that still
// work in the folder it fills, and the shared memory its single-user
// server left when it was killed.
//
// A making works in a folder only it makes (".initdb-<token>" in the
// holder): initdb is moved into it, and the server it runs ("postgres
// --boot", "postgres --single") moves into it too. So a process of the
// tools' account whose working folder is that folder is the making's, and
// no other is; one whose working folder cannot be read is undecided.
//
// The single-user server names its SysV segment in the folder's
// "postmaster.pid" (its pid negated), and that segment's header holds the
// handle of its dynamic shared memory control segment
// (/dev/shm/PostgreSQL.<handle>), which lists the segments it made. A server
// killed leaves all of them. They are removed only along that chain, each
// link checked: the segment made by the process the file names, of the
// account, attached by nobody, its header PostgreSQL's and made for this
// folder; the control segment the account's with PostgreSQL's mark. Any
// other segment stays, whatever its name.
//
//   vrk::platform::ClusterMaking::Found found = vrk::platform::ClusterMaking::find({makingFolder});
//   if (!vrk::platform::ClusterMaking::waitForUndecided(found, 10000)) refuse(...);
//   vrk::platform::ClusterMaking::stop(found, 5000, &error);
//   vrk::platform::ClusterMaking::removeSharedMemory(makingFolder, &note);
//
// Thread safety: the functions keep no state.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vrk::platform {

class ClusterMaking
{
public:
    struct Process
    {
        qint64 pid = 0;
        QString title; // its command line, for the log
        QString why;   // for an undecided one: what could not be seen
        int pidfd = -1; // opened before the look, closed with Found
    };

    // The processes found; move-only, as it owns their descriptors.
    struct Found
    {
        Found() = default;
        ~Found();
        Found(const Found &) = delete;
        Found &operator=(const Found &) = delete;
        Found(Found &&other) noexcept;

        QList<Process> ours;
        QList<Process> undecided;
    };

    // What a process must show besides its account and working folder. A
    // making's folder is in the account's own, where nothing else works; a
    // folder that any process of the account may enter (a start's) proves
    // nothing alone, so its processes are known by their program too.
    struct Proof
    {
        // The programs, by path; empty: any. A process counts when it runs
        // one of them (the file itself, or one replaced since: "<path>
        // (deleted)"), or when a process that counts is its parent (the
        // shell pg_ctl launches the server through).
        QStringList programs;
        // Per folder, as given to find: when it was made, in clock ticks
        // since boot (/proc/<pid>/stat's start time). A process begun before
        // is not its; one begun before every folder was made, whatever its
        // working folder, is not undecided either.
        QHash<QString, quint64> madeAt;
    };

    // The making folders (".initdb-<32 hex digits>") in the holders a making
    // uses under dataFolder: "pg_data" and "pg_data.new".
    static QStringList foldersIn(const QString &dataFolder);

    // The processes of the tools' account that work in one of folders and
    // show what proof asks for.
    static Found find(const QStringList &folders, const Proof &proof = Proof());

    // Waits up to waitMs for the undecided processes of found to end, and
    // drops those that did: a making's processes end by themselves a moment
    // after the core that ran it, and a look that could not see them is
    // worth a word only for what still runs. True once none is left.
    static bool waitForUndecided(Found &found, int waitMs);

    // SIGTERM to each process of found.ours, then SIGKILL to those still
    // there after waitMs; true once all were seen to end (each within
    // waitMs of its SIGKILL), else error names those left.
    static bool stop(const Found &found, int waitMs, QString *error);

    enum class Removal {
        Removed, // the chain was followed and its segments removed
        None,    // the folder names no segment, or the one it names is gone
        Kept,    // what it names is in use or not proven the making's
    };
    // Removes the shared memory the making's server in makingFolder left;
    // note says what was removed or why nothing was.
    static Removal removeSharedMemory(const QString &makingFolder, QString *note);
};

} // namespace vrk::platform
