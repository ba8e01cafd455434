#include "tools/core/coreprogramusage.h"

#include <QFile>

namespace vrk::tools {

CoreArguments parseCoreArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    return parseCoreArguments(arguments);
}

bool stopsWhatACoreLeft(const QStringList &arguments)
{
    const CoreArguments::Action action = parseCoreArguments(arguments.mid(1)).action;
    return !arguments.isEmpty() && (action == CoreArguments::Stop || action == CoreArguments::StopLeftovers);
}

CoreArguments parseCoreArguments(const QStringList &arguments)
{
    CoreArguments result;
    for (int i = 1; i <= arguments.size(); ++i) {
        const QString argument = arguments.at(i - 1);
        const bool help = argument == QLatin1String("-h") || argument == QLatin1String("--help");
        if (help && i == 1) {
            result.action = CoreArguments::Help;
            continue;
        }
        if (argument == QLatin1String("--stop") && i == 1) {
            result.action = CoreArguments::Stop;
            continue;
        }
        if (argument == QLatin1String("--stop-leftovers") && i == 1) {
            result.action = CoreArguments::StopLeftovers;
            continue;
        }
        result.action = CoreArguments::Invalid;
        result.offending = argument;
        break;
    }
    return result;
}

QString coreProgramUsage()
{
    // One raw literal, so the text reads here as it prints.
    return QStringLiteral(R"(Usage: quorvex-core [-h | --help | --stop | --stop-leftovers]

Runs the quorvex core service in the foreground until SIGTERM or SIGINT.
It takes no other arguments; everything comes from its settings.

  --stop   stops the core that runs on the installation of these settings
           (run it where the core runs, in the installation folder): it
           sends SIGTERM to the process that holds the run-time folder's
           quorvex-core.lock, a quorvex-core of this account, never to a
           pid read from a file, and waits up to 120 s for it to end. A
           core that ended without saying how (killed in its stop, say)
           may have left nginx and its cluster running: those are stopped
           as --stop-leftovers stops them, and the core is said stopped
           only once none of it runs. A holder that is itself a stop of
           what a core left takes no signal: --stop names it, waits for it
           and says how it ended.
           While none holds it but a start of it is under way (a run of
           scripts/start-core.sh holds <InstallationFolder>/start-core.lock),
           it leaves that run a stop request, <run-time folder>/start-core.stop,
           and waits up to 120 s for the run to let go of its hold; it
           says the start has stopped only when the run took the request.
           The hold counts only as a regular file of one name, of this
           account, that no other account may open: anything else there
           proves nothing, whoever locks it. When nothing runs it says so
           and signals nothing. When the lock's holder runs as this
           account but may not be looked into (a stop with fewer rights
           than the core, such as root without CAP_SYS_PTRACE), it says
           so, signals nothing and ends with 1, unless such a run holds
           the installation: then it stops through the run, and says that
           the core and the run have stopped.
  --stop-leftovers
           stops what a core of these settings that ended without its own
           stop (SIGKILL, a crash) left running: this installation's nginx
           a first start's making of its cluster (known by the folder
           initdb works in) and its cluster's server (data
           folder/pg_data), each only when proven this installation's,
           the server by a fast shutdown
           (forced after 60 s), never through a pid read from a file.
           nginx is known by its account (this one; its workers' when
           root: nobody), its program (the file <nginx library
           folder>/nginx leads to, or the one the last start ran) and
           nginx's pid file or its prefix folder, never by its title: any
           other account's process under that title is left alone. One it
           cannot look at (root without CAP_SYS_PTRACE, /proc hiding it)
           is named, never signalled, and ends it with 1. It takes the
           installation's lock first, so while a core runs it ends with 3
           and touches nothing, and with 4 when whether one runs cannot be
           told; while another such stop holds it, it waits for that one.
           It says what it found and stopped, and how it ended in the
           run-time folder's quorvex-core.ended. It takes no SIGPIPE, and
           no stop signal once it holds the lock: it finishes within its
           own bounds whatever becomes of whoever started it and of its
           output.
           scripts/start-core.sh runs it when its core was ended by a
           signal.

Settings, the first source found:
  1. a file named  HKEY_LOCAL_MACHINE\Software\Korvan\Velmora  (backslashes
     and all) in the working directory, read as INI;
  2. /etc/xdg/Korvan/Velmora.conf (the first folder of XDG_CONFIG_DIRS in
     place of /etc/xdg) alone: /etc/xdg/Korvan.conf is not read.
  Unknown keys are refused. Required:
    global/restaddress, global/restport   where nginx serves the REST API
  Usually set as well:
    InstallationFolder            the installation folder (default: the
                                  program's folder)
    internal/data_directory       data folder (default: <InstallationFolder>/data)
    logger/logfile, logger/loglevel   the log file and its level (both or none;
                                  without them nothing is logged to a file)
    global/address, global/port   where agents connect (both or none)
    internal/runtime_directory    private run-time folder (sockets, the lock)
    internal/nginxprefix          nginx's prefix folder (default: <program folder>/nginx)
    internal/nginxlibrarypath     nginx's library folder (default: the same)
    internal/updateurl            the update source (else a built-in address)
    global/dbmode, global/instance_name   4 and a name each to share a database
    internal/db_stop_wait_ms      how long a stop lets requests under way end
                                  (ms, 1 to 30000; default 5000)
  docs/configuration.md in the source tree lists every key.

Installation:
  <program folder>/               this program, found through its own file
    quorvex-migrate-db, quorvex-upgrade-db-v2   the database's schema tools
    postgres/bin/                 PostgreSQL's tools (optional: else the system's)
  <InstallationFolder>/
    extensions/libdbpg.so, extensions/libauth.so   the extension modules
    quorvex_postgres.dat (+ .cat key)   the connection information, written by
                                  quorvex-postgres-info; without it the core
                                  waits until it appears
    ignition.ini                  the first administrator and the first-run
                                  answers, read once
  <data folder>/
    logs/, pg_data/ (a local cluster), updates/, ...
  <run-time folder>/              sockets, nginx's pid file, and
                                  quorvex-core.ended: how the last core (or
                                  stop of what one left) ended, for --stop
  quorvex-core.lock               in each of the run-time, installation and
                                  data folders: locked while a core runs on
                                  the installation; a second core whose
                                  settings reach any of them, by any path,
                                  finds it locked and stops at once, touching
                                  nothing
  When run as root, PostgreSQL's tools run as the account "postgres" (or
  $VRK_PG_ACCOUNT), which must reach the data folder, and nginx's workers
  must reach the installation folder.

Signals:
  SIGTERM, SIGINT   stop every component in reverse order, then exit; also
                    during the start, its waits for the database included.
                    A core that serves first answers new requests 503 and
                    lets those under way end, at most
                    internal/db_stop_wait_ms (5000), before it cancels
                    their statements; a write it cancels is answered as the
                    server says it ended.
                    A step the stop cuts short may fail; once a stop signal
                    has come, the run still ends as a stop (its error is
                    logged). A signal repeated during the stop changes
                    nothing.

Exit codes:
  0   stopped by a signal, and every process it stopped was seen to end,
      or --help; for --stop: the core or the start under way has ended
      (the core with 0), or none ran; for --stop-leftovers: none of what
      it stops runs any more
  1   unreadable or invalid settings, a failed start, one of its threads
      ended before any stop signal, or a stop that could not end or could
      not see the local cluster's server (its pid named, and what to do):
      the reason in one line on standard error, starting "ERROR: " and
      naming what to look at (the key and the settings file, a folder,
      nginx's log...), and once the log is open, in its last line, "Core
      stopped"; for --stop: the core could not be signalled or the request
      not left, it still runs after the wait, it ended with another code
      than 0 (its reason printed), what it left still runs, or whether it
      runs could not be seen; for --stop-leftovers: what still runs, or
      what it could not tell apart from another account's process, in its
      ERROR line
  2   an argument it does not know
  3   another quorvex-core runs on this installation (its pid on standard
      error); nothing was started, stopped or written (--stop-leftovers too)
  4   whether another quorvex-core runs on this installation cannot be
      told: its lock is held by a process of this account this one may not
      look into (it lacks CAP_SYS_PTRACE); nothing was started, stopped or
      written (--stop-leftovers too)
)");
}

} // namespace vrk::tools
