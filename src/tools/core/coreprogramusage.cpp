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

Runs the quorvex core service in the foreground until SIGTERM, SIGINT or
SIGHUP.
It takes no other arguments; everything comes from its settings.

  --stop   stops the core that runs on the installation of these settings
           (run it in the installation folder): SIGTERM to the process
           that holds the run-time folder's quorvex-core.lock, never to a
           pid read from a file, or a stop request to the run of
           scripts/start-core.sh that holds the installation; it waits up
           to 120 s and says how the core ended.
  --stop-leftovers
           stops what a core that ended without its own stop (SIGKILL, a
           crash) left running: its nginx, its cluster's server, a start
           of that server under way and a first start's making of the
           cluster, each only when proven this installation's. It holds
           the installation's lock meanwhile and takes no stop signal.
           scripts/start-core.sh runs it when its core was ended by a
           signal.
  What each says, and when it cannot stop: docs/configuration.md, "Stops".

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
                                  data folders: held while a core runs; a
                                  second core stops at once
  docs/configuration.md, "The installation", lists every file.
  When run as root, PostgreSQL's tools run as the account "postgres" (or
  $VRK_PG_ACCOUNT), which must reach the data folder, and nginx's workers
  run as "quorvex-nginx" (or $VRK_NGINX_ACCOUNT; made when missing; never
  nobody, root or the cluster's account) and must reach the installation
  folder. docs/configuration.md, "Folders and accounts".

Signals:
  SIGTERM, SIGINT, SIGHUP   stop every component in reverse order, then
                    exit, at any moment, the start's waits for the database
                    included; SIGHUP not when the core was started with it
                    ignored (nohup). A core that serves first lets the
                    requests under way end (internal/db_stop_wait_ms) before
                    it cancels them, begins no write after that (503), and
                    stops nginx only once each request it took is answered
                    (at most 3 x that wait more).
                    docs/configuration.md, "A stop signal".

Exit codes: (docs/configuration.md, "Exit codes", says more)
  0   stopped by a signal, and every process it stopped was seen to end,
      or --help; --stop: the core or the start under way has ended (the
      core with 0), or none ran; --stop-leftovers: none of what it stops
      runs any more
  1   invalid settings, a failed start, a thread that ended on its own, or
      a stop that could not end or see the cluster's server: the reason in
      one line on standard error starting "ERROR: ", and once the log is
      open in its last line, "Core stopped"; --stop: the core could not be
      stopped, ended with another code, left something running, or could
      not be seen; --stop-leftovers: something still runs, or could not be
      told apart from another account's process
  2   an argument it does not know
  3   another quorvex-core runs on this installation (its pid on standard
      error); nothing was started, stopped or written (--stop-leftovers too)
  4   whether another quorvex-core runs cannot be told: its lock is held by
      a process of this account this one may not look into (it lacks
      CAP_SYS_PTRACE); nothing was touched (--stop-leftovers too)
)");
}

} // namespace vrk::tools
