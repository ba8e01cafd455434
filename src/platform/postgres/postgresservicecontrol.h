#pragma once
// Control of the local PostgreSQL server as a named service.
//
// Linux has no service registry of the kind the product expects, so a
// registration is a small record file, "<service name>.registration" in a
// folder the owner chooses, naming the cluster folder and the server port.
// Starting, stopping and asking for the status go through pg_ctl, run as
// the tools' account (see PostgresAccount). The cluster folder reaches
// pg_ctl through its environment (PGDATA), so no path from the settings
// ever appears on the shell line pg_ctl builds to launch the server.
//
//   vrk::platform::PostgresServiceControl service("quorvex-postgresql", dataDir, postgresDir);
//   service.registerService(clusterFolder, 5433, &error);
//   vrk::platform::ToolRun run = service.start(60);
//   ...
//   service.stop(60);
//   service.unregisterService();
//
// Thread safety: an object is used by one thread; the record file is not
// locked, so one process owns a registration at a time.

#include "platform/files/filehandle.h"
#include "platform/postgres/clustermaking.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vrk::platform {

// What one run of a tool gave.
struct ToolRun
{
    bool started = false;   // the program could be run at all
    bool finished = false;  // it ended within the wait
    int exitCode = -1;      // meaningful when finished
    QString output;         // standard output (and standard error where merged)
    QString errorOutput;    // standard error, or why the tool did not run

    bool succeeded() const { return started && finished && exitCode == 0; }
};

struct ServiceRegistration
{
    QString serviceName;
    QString clusterFolder;
    int port = -1;
    QString description;
    QString displayName;
    // Restart policy after a failure, kept with the registration.
    int restartDelayMs = 0;
    int restartCount = 0;
    int failureResetSeconds = 0;
};

class PostgresServiceControl
{
public:
    PostgresServiceControl(const QString &serviceName, const QString &recordFolder,
                           const QString &postgresDirectory);

    QString serviceName() const { return m_serviceName; }
    QString recordPath() const;

    bool isRegistered() const;
    std::optional<ServiceRegistration> registration() const;

    // Records the service for the cluster folder and port, replacing an
    // earlier registration of the same name.
    bool registerService(const QString &clusterFolder, int port, QString *error);
    bool setFailureActions(int restartDelayMs, int restartCount, int resetSeconds);
    bool setDescription(const QString &description);
    bool setDisplayName(const QString &displayName);
    // 0 when the registration was removed, 1 when there was none or it
    // could not be removed.
    int unregisterService();

    // Starts the registered cluster's server and waits until it accepts
    // connections or waitSeconds have passed. Not started when unregistered.
    // pg_ctl's output is caught in a private folder "quorvex-pgctl-XXXXXX"
    // beside the registration, removed once read; a start first removes
    // those an earlier one was killed before it could. pg_ctl works in that
    // folder, and so does the server it launches until it moves into its
    // cluster folder and writes its process id file: a start cut short is
    // known by that folder (findStarts), which only the start makes, with a
    // mark of when it was made.
    ToolRun start(int waitSeconds);
    // The folders of starts cut short in recordFolder (the registration's):
    // a folder of this account at a start folder's name, never a link.
    static QStringList startFolders(const QString &recordFolder);
    // What of those starts still runs: pg_ctl, or the server it launched
    // before that server could be known by its process id file. Any process
    // of the tools' account may enter such a folder, so working there is not
    // all the proof: a start's process runs the tools' pg_ctl or postgres
    // (the installation's in postgresDirectory, or the system's), or is the
    // child of one that does (the shell pg_ctl launches the server through),
    // and did not begin before the folder was made (its mark says when). One
    // whose working folder cannot be read is undecided, unless it began
    // before every folder was made.
    static ClusterMaking::Found findStarts(const QString &recordFolder, const QString &postgresDirectory);
    // Removes the start folders in recordFolder with what they hold, each
    // only as a start made it (ours, not a link, nothing in it but what a
    // start puts there); whatever else is there stays.
    // removed names those removed; error, those kept and why. True once
    // none is left. Only for folders no start runs in any more.
    static bool removeStartFolders(const QString &recordFolder, QStringList *removed, QString *error);
    // Stops the registered cluster's server (fast shutdown).
    ToolRun stop(int waitSeconds);
    // Stops the server of the cluster folder, registered or not, whoever
    // started it (fast shutdown), and waits at most waitSeconds for it and
    // then for its processes to end; a child of the server that outlives
    // that wait (at least 10 s, or waitSeconds when shorter) gets SIGKILL.
    // Succeeds (exit code 0) only once every one was seen to end, or when
    // none runs. Only a server proven the folder's (ClusterServer) is
    // signalled, through its pidfd, as the tools' account where root may
    // not (no CAP_KILL): a process id file that names another process is
    // left over, and the stop succeeds with nothing signalled; one whose
    // process cannot be told from another fails, signalling nothing. The
    // output names the server's pid and what did not end. postgresDirectory
    // is not needed any more.
    static ToolRun stopCluster(const QString &postgresDirectory, const QString &clusterFolder, int waitSeconds);
    // The most stopCluster(waitSeconds) takes: the server's end, its
    // processes' (kChildrenWaitMs, or waitSeconds when shorter), then their
    // kill (kChildrenKillWaitMs).
    static qint64 stopClusterLongestMs(int waitSeconds);
    static constexpr int kChildrenWaitMs = 10000;
    static constexpr int kChildrenKillWaitMs = 5000;

    // pg_ctl status: exit code 0 while a server runs on the folder, 3 when
    // none does. Waits at most timeoutMs.
    static ToolRun status(const QString &postgresDirectory, const QString &clusterFolder, int timeoutMs);

    // Ends process pid at once (SIGKILL, as the tools' account where root
    // may not), but only when the cluster folder's process id file names it
    // and it is proven that folder's server (ClusterServer). Its child
    // processes go with it. Any other process is left alone. Exit code 0 once
    // all were seen to end (within kForceKillWaitMs); the output tells what
    // happened.
    static ToolRun forceKill(qint64 pid, const QString &clusterFolder);
    static constexpr int kForceKillWaitMs = 10000;

    // Creates the cluster folder when missing, closes it to others and gives
    // it to the tools' account, through its handle once made (see
    // ClusterFiles::prepareFolder): a link at its name is refused. The
    // folders above it are made as needed. opened (when given) receives the
    // folder's handle, for making what goes in it without a path the
    // account could have changed meanwhile.
    static bool prepareClusterFolder(const QString &clusterFolder, QString *error, FileHandle *opened = nullptr);

private:
    bool writeRegistration(const ServiceRegistration &registration, QString *error) const;
    // With ready given, the run counts as done once ready(the tool's process
    // id) says so, even while the tool still runs; it ends on its own then.
    ToolRun runPgCtl(const QString &clusterFolder, const QStringList &arguments, int timeoutMs,
                     bool outputToFile, const std::function<bool(qint64)> &ready = {}) const;

    QString m_serviceName;
    QString m_recordFolder;
    QString m_postgresDirectory;
};

} // namespace vrk::platform
