#pragma once
// The nginx processes of one installation that an earlier run left running,
// known by proof, never by a title or a name.
//
// A program killed with SIGKILL leaves its nginx master holding the REST
// port; a master killed that way leaves its workers holding it. Either stops
// the next start. Any account can start a process with nginx's title, even
// the real nginx program under that title, so a process is taken only when
// what no other account can make holds:
// - a master: its title ends in " -p <prefix> -c <configuration file>"; it
//   runs as the installation's account (the effective user of the process
//   that looks: the core, or an administrator's stop run as that account);
//   it runs the installation's nginx program, the file itself (device and
//   inode) or the one the core recorded when it started nginx, which a
//   package update may since have replaced; and nginx's pid file names it
//   or it works in the prefix folder, where NginxProcess starts it. A
//   master whose parent is a running copy of this program is that copy's
//   (the same file, or one started from the path this program's file now
//   has, as a new build copied over a running one leaves it);
// - a child of such a master: only that master can have forked it, and
//   workers run as an account of their own (root's master switches them to
//   the one our configuration names, NginxWorkerAccount);
// - a worker whose master is gone: it runs the installation's program, in
//   the prefix folder, as the workers' account, in the process group that
//   NginxProcess made the master lead and that nginx's pid file names. A
//   process cannot join another session's group, and the kernel gives no
//   pid out again while a group of that number has a member.
// Neither the environment (nginx writes its title over it) nor the
// listening socket (any program may hold the port) says whose it is, and
// the pid file alone proves nothing: a killed master leaves it naming a pid
// that may since belong to anything. The pid file and the recorded program
// count only as a regular file of the installation's account that no other
// account may change.
//
// A look that could not see is undecided, never "not ours": a candidate
// whose program or working folder may not be read (another account's
// process, or a root one with more capabilities, looked at without
// CAP_SYS_PTRACE), or the pid the pid file names when it runs and /proc
// does not show it (hidepid). Such a process is named, never signalled.
//
//   const vrk::platform::NginxLeftovers leftovers(paths);
//   const vrk::platform::NginxLeftovers::Found found = leftovers.find();
//   if (!found.ours.isEmpty() && !leftovers.stop(found.ours, 5000, 5000))
//       fail("still running");
//   for (const auto &process : found.undecided) warn(process.pid, process.why);
//
// Thread safety: an object holds only its paths; any thread may call.

#include <QByteArray>
#include <QList>
#include <QString>

namespace vrk::platform {

class NginxLeftovers
{
public:
    // What an installation's nginx is started with and writes.
    struct Paths
    {
        // As they are given to nginx with "-p" and "-c".
        QString prefix;
        QString configFile;
        // The installation's nginx program; a link is followed.
        QString program;
        // The pid file the configuration names.
        QString pidFile;
        // Where recordProgram() keeps the program the core started.
        QString programRecord;
    };

    struct Process
    {
        qint64 pid = 0;
        bool master = false;
        // As /proc shows it, e.g. "nginx: worker process"; empty when it
        // could not be read.
        QString title;
        // In clock ticks since boot: a pid that was reused meanwhile shows
        // another one.
        quint64 startTime = 0;
        // For an undecided one: what could not be seen.
        QString why;
    };

    struct Found
    {
        // Masters first.
        QList<Process> ours;
        QList<Process> undecided;
    };

    explicit NginxLeftovers(const Paths &paths);

    Found find() const;

    // Asks each process to quit (SIGQUIT), waits up to quitWaitMs, kills the
    // ones left and waits up to killWaitMs more. A process that is no longer
    // the one found is left alone. True when none of them runs any more.
    bool stop(const QList<Process> &processes, int quitWaitMs, int killWaitMs) const;

    // Records the program the master pid runs (just started, so its file is
    // the one it was started from) in file, private to this account and
    // replaced whole, so that the master stays known as ours after an update
    // replaced the program under it. False with error set when it could not,
    // and with error left empty when the process has ended already.
    static bool recordProgram(qint64 pid, const QString &file, QString *error);

private:
    Paths m_paths;
    QByteArray m_masterArguments;
};

} // namespace vrk::platform
