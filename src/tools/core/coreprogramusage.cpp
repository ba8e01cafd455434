/*
 * Turns the command line into one CoreArguments action and supplies the help text. The argv
 * overload decodes each argument after the program's name and hands the list to the QStringList
 * parser, which accepts at most one option, and only as the first argument. stopsWhatACoreLeft
 * runs the same parser on a full command line, program's name included.
 */
#include "tools/core/coreprogramusage.h"

#include <QFile>

namespace vrk::tools {

CoreArguments parseCoreArguments(int argc, char **argv)
{
    QStringList arguments;
    // Starting at 1 skips argv[0], the program's name; decodeName uses the local file-name
    // encoding.
    for (int i = 1; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    return parseCoreArguments(arguments);
}

bool stopsWhatACoreLeft(const QStringList &arguments)
{
    // mid(1) drops the program's name; on an empty list it yields an empty list, which parses as
    // Run. For {"quorvex-core", "--stop"} the action is Stop and the result true.
    const CoreArguments::Action action = parseCoreArguments(arguments.mid(1)).action;
    return !arguments.isEmpty() && (action == CoreArguments::Stop || action == CoreArguments::StopLeftovers);
}

CoreArguments parseCoreArguments(const QStringList &arguments)
{
    CoreArguments result;
    // Counting from 1 lets i == 1 mean the first argument. With no arguments the loop never runs
    // and the action stays Run. For "-h x", -h sets Help, then x makes the line Invalid with x as
    // offending.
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
        // Reached by an unknown argument and also by a known option in any position after the
        // first, so "--stop --stop" is Invalid with "--stop" offending; only the first such
        // argument is kept.
        result.action = CoreArguments::Invalid;
        result.offending = argument;
        break;
    }
    return result;
}

// Exit codes 3 and 4 in this text must stay equal to kExitInstallationInUse and
// kExitInstallationUnknown in the header.
QString coreProgramUsage()
{
    // One raw literal, so the text reads here as it prints.
    return QStringLiteral(R"(Usage: quorvex-core [-h | --help | --stop | --stop-leftovers]

Runs the quorvex core service in the foreground, in its installation
folder, until SIGTERM, SIGINT or SIGHUP (SIGHUP not when it was started with
it ignored, as under nohup). It takes no other arguments; everything comes
from its settings.

  --stop             stops the core that runs on this installation, or the
                     run of scripts/start-core.sh that holds it, through
                     their locks (never a pid read from a file); waits as
                     long as the core's stop may take with these settings
                     (it says how long) and says how the core ended
  --stop-leftovers   stops what a core that ended without its own stop
                     (SIGKILL, a crash) left running: its nginx, its
                     cluster's server or a start or making of it, each only
                     when proven this installation's; as root, also every
                     process of the account nginx's workers run as

Settings: the file named HKEY_LOCAL_MACHINE\Software\Korvan\Velmora in the
working directory, else /etc/xdg/Korvan/Velmora.conf (the first folder of
XDG_CONFIG_DIRS in place of /etc/xdg). Required:
  global/restaddress, global/restport   where nginx serves the REST API
InstallationFolder defaults to this program's folder. The installation
folder holds extensions/libdbpg.so, quorvex_postgres.dat (written by
quorvex-postgres-info; the core waits for it) and ignition.ini;
quorvex-migrate-db and quorvex-upgrade-db-v2 lie beside this program.

Environment, as root: VRK_PG_ACCOUNT, the account PostgreSQL's tools run as
(default postgres); VRK_NGINX_ACCOUNT, the account nginx's workers run as
(default quorvex-nginx-<10 hex of the SHA-256 of nginx's prefix>, one per
installation, made when missing).

Exit codes:
  0   stopped by a signal, or --help; --stop, --stop-leftovers: nothing of
      what they stop runs any more
  1   a failure, the reason in one line on standard error starting "ERROR: "
  2   an argument it does not know
  3   another quorvex-core runs on this installation; nothing was touched
  4   whether another quorvex-core runs cannot be told (its lock's holder
      may not be looked into); nothing was touched

More in the source tree: docs/configuration.md ("Settings keys", "The
installation", "Stops", "Exit codes"); docs/operations.md for running,
stopping, backups and updates.
)");
}

} // namespace vrk::tools
