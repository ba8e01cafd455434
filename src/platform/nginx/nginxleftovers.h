#pragma once
// The nginx processes of one installation that an earlier run left running.
//
// A program killed with SIGKILL leaves its nginx master holding the REST
// port; a master killed that way leaves its worker holding it. Either stops
// the next start. Only processes whose executable is nginx count, and of
// those:
// - a master whose title ("nginx: master process <program> -p <prefix> -c
//   <file>") ends in this installation's prefix and configuration file,
//   unless its parent is a running copy of this program: the same file, or
//   one started from the path this program's file now has, as a new build
//   copied over a running one leaves it (a second start must not take the
//   front end of a running one);
// - any other nginx process (a worker, also one that still carries its
//   master's title) whose parent is such a master, or whose parent is no
//   nginx master at all (its master is gone) while its working folder is
//   the prefix, where NginxProcess starts the master and its workers stay. Neither the environment (nginx writes its title over it) nor the
//   listening socket (any program may hold the port) says whose it is.
// A pid file is not trusted: a killed master leaves it naming a pid that may
// since belong to anything, and the workers are named nowhere.
//
//   const vrk::platform::NginxLeftovers leftovers(prefix, configFile);
//   const QList<vrk::platform::NginxLeftovers::Process> found = leftovers.find();
//   if (!found.isEmpty() && !leftovers.stop(found, 5000, 5000))
//       fail("still running");
//
// Thread safety: an object holds only its two paths; any thread may call.

#include <QByteArray>
#include <QList>
#include <QString>

namespace vrk::platform {

class NginxLeftovers
{
public:
    struct Process
    {
        qint64 pid = 0;
        bool master = false;
        // As /proc shows it, e.g. "nginx: worker process".
        QString title;
        // In clock ticks since boot: a pid that was reused meanwhile shows
        // another one.
        quint64 startTime = 0;
    };

    // prefix and configFile as they were given to nginx with "-p" and "-c".
    NginxLeftovers(const QString &prefix, const QString &configFile);

    // Masters first.
    QList<Process> find() const;

    // Asks each process to quit (SIGQUIT), waits up to quitWaitMs, kills the
    // ones left and waits up to killWaitMs more. A process that is no longer
    // the one found is left alone. True when none of them runs any more.
    bool stop(const QList<Process> &processes, int quitWaitMs, int killWaitMs) const;

private:
    QByteArray m_masterArguments;
    QString m_prefix;
};

} // namespace vrk::platform
