#pragma once
// The running server of a cluster folder, known by proof before anything is
// signalled or removed on its account.
//
// The server's lock file ("postmaster.pid") names its process id, its start
// time and its shared memory segment. After a SIGKILL, a crash or a power
// cut the file stays, and its process id may since have been given to any
// process: another cluster's server of the same account, say. So a pid is
// taken for the folder's server only on proof, and the witnesses are asked
// in this order:
// - the account: a process of another account than the cluster folder's
//   owner is never the server, whatever else it shows;
// - the working folder: the server works in its folder for its whole life
//   (it moves there before it writes the file), so a process working
//   elsewhere is never the server either;
// - the start: it began when the file says its server did
//   (/proc/<pid>/stat, which any account may read);
// - the folder the file names: where the working folder could not be read,
//   the start and the shared memory below prove the server only of a file
//   written for this folder. A copy of another cluster's folder taken while
//   its server ran carries that server's file, whose start and segment are
//   that server's, whatever pid it names;
// - the program: one in the folder that runs "postgres" (a replaced
//   program reads "postgres (deleted)") is the server. Another program's
//   name there proves nothing either way: the server's program may have
//   been renamed while it runs;
// - the shared memory segment the file names: it was made by the process
//   and is attached, and the process did not begin after it was made (a
//   segment outlives its maker while any process keeps it attached, and
//   the maker's pid may be given again meanwhile). A segment that is gone,
//   unused or made by another process proves the process is not the one
//   that wrote the file.
// A look that could not see is Unknown, never Gone: a pid the kernel still
// runs (its pidfd opens) that /proc hides (hidepid) or whose working folder
// is unreadable (another account's, without CAP_SYS_PTRACE) and that no
// witness proves either way. Nothing is removed or signalled then, and
// PostgreSQL's own start refuses a folder in use.
//
//   const vrk::platform::ClusterServer::Look look = vrk::platform::ClusterServer::look(clusterFolder);
//   if (look.proof == vrk::platform::ClusterServer::Proof::Server) ...;       // look.pid runs the cluster
//   else if (look.isStale()) ...;                                           // the lock files are left over
//
// Signalling goes through a pidfd opened before the proof (ProvenServer), so
// the descriptor is the process proven and no other; where root may not
// signal the account's processes (no CAP_KILL), a child that becomes the
// tools' account signals through the same descriptor.
//
// Thread safety: the functions read /proc and the folder and keep no state.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <vector>

#include <sys/types.h>

namespace vrk::platform {

class ClusterServer
{
public:
    enum class Proof {
        // The process the lock file names is the folder's server.
        Server,
        // It is not: another process has the pid, or none has.
        NotServer,
        // The lock file names no process that runs.
        Gone,
        // Nothing seen tells either way.
        Unknown,
    };

    // What the lock file holds.
    struct Record
    {
        qint64 pid = 0;
        // Seconds since the epoch; -1 when the file has no such line.
        qint64 startTime = -1;
        // The SysV segment's key, as the kernel shows it (a signed 32-bit
        // number), and id; id -1 and key 0 when the file has none.
        qint64 shmemKey = 0;
        qint64 shmemId = -1;
        // The cluster folder the server wrote it for; empty when the file
        // names none.
        QString dataFolder;
    };

    struct Look
    {
        Proof proof = Proof::Unknown;
        // The lock file is not there (proof Gone then).
        bool recordMissing = false;
        // It is there but cannot be read, or names no process id (proof
        // Unknown, why the reason).
        bool recordUnreadable = false;
        qint64 pid = 0;
        // Why, in words, for the log: "its start time matches the file's".
        QString why;

        // Whatever the lock files say, no server of the folder runs.
        bool isStale() const { return proof == Proof::NotServer || proof == Proof::Gone; }
    };

    // Reads the folder's lock file; false with error set (missing set too
    // when there is none) when it cannot be read or names no process id.
    static bool readRecord(const QString &clusterFolder, Record &record, QString *error, bool *missing = nullptr);

    // The lock file's shared memory line ("key id"): the key as the kernel
    // shows it and the id; false when the line names none.
    static bool parseSegmentLine(const QByteArray &line, qint64 &key, qint64 &id);

    // Reads the lock file and looks at the process it names.
    static Look look(const QString &clusterFolder);
    // Looks at pid for the folder's server, with the record read from it.
    static Look lookAt(qint64 pid, const Record &record, const QString &clusterFolder);
};

// A process held by a pidfd, opened before it was proven the folder's server
// so that the proof holds for the descriptor; and the server's own children,
// held the same way, which outlive it a moment (its logger) and keep its
// shared memory in use.
class ProvenServer
{
public:
    // Opens the pid the lock file names and proves it; look() tells what
    // was seen. isHeld() only for Proof::Server.
    explicit ProvenServer(const QString &clusterFolder);
    ~ProvenServer();
    ProvenServer(const ProvenServer &) = delete;
    ProvenServer &operator=(const ProvenServer &) = delete;

    const ClusterServer::Look &look() const { return m_look; }
    bool isHeld() const { return m_pidfd >= 0; }
    qint64 pid() const { return m_look.pid; }

    // Sends signo to the server, and to its children with it when
    // withChildren; as the tools' account where root may not. False with
    // errnoOut set when the server's signal fails.
    bool signal(int signo, bool withChildren, int *errnoOut = nullptr);
    // Sends signo to the children taken that still run.
    void signalChildren(int signo);
    // Whether the server has ended within msecs.
    bool waitForEnd(int msecs);
    // Once the server has ended: takes as its children too the processes of
    // its account that run its program in its folder and began after it.
    // Those it forked after the proof (its logger, which a server just
    // launched forks after it has written its file) outlive it a moment, as
    // orphans no parent names; unseen without CAP_SYS_PTRACE.
    void takeLateChildren();
    // Whether every child taken has ended within msecs.
    bool waitForChildren(int msecs);
    // The pids of the children taken that still run.
    QList<qint64> runningChildren() const;

private:
    ClusterServer::Look m_look;
    int m_pidfd = -1;
    // Of the server as proven, for takeLateChildren; m_exeKnown false where
    // its program could not be looked at.
    QString m_folder;
    quint64 m_startTicks = 0;
    uid_t m_uid = 0;
    bool m_exeKnown = false;
    dev_t m_exeDevice = 0;
    ino_t m_exeInode = 0;
    std::vector<int> m_children;
    std::vector<qint64> m_childPids;
};

} // namespace vrk::platform
