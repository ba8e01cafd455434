#pragma once
// What `quorvex-core --help` prints: what to run (its options, where it
// reads its settings, the keys it needs, its environment), its exit codes,
// and which pages of docs/ say the rest. Kept beside the program rather
// than in a manual, so that the text a newcomer reads first is the one that
// ships with the build; short, as the manual holds the detail.
//
//   const vrk::tools::CoreArguments args = vrk::tools::parseCoreArguments(argc, argv);
//   if (args.action == vrk::tools::CoreArguments::Help) { puts(coreProgramUsage()); return 0; }
//
// Thread safety: both functions are pure.

#include <QString>
#include <QStringList>

namespace vrk::tools {

// The file in each folder of the installation whose lock the running core
// holds.
inline const char kInstallationLockName[] = "quorvex-core.lock";
// The file in the run-time folder where a core that ended says how: its
// pid and exit code, then its reason, for --stop to read.
inline const char kCoreEndName[] = "quorvex-core.ended";
// The exit code of a start refused because a core runs on the installation.
constexpr int kExitInstallationInUse = 3;
// The exit code of a start refused because whether one runs cannot be told:
// the lock's holder runs as this account but may not be looked into.
constexpr int kExitInstallationUnknown = 4;

struct CoreArguments
{
    enum Action { Run, Help, Stop, StopLeftovers, Invalid };
    Action action = Run;
    // The argument that made the line invalid.
    QString offending;
};

// "-h" or "--help" alone asks for the usage, "--stop" alone stops the
// running core, "--stop-leftovers" alone stops what a core that ended
// without its stop left running; no argument runs the core; anything else
// is invalid. Read before the application object exists,
// so that no settings are needed to ask for help.
CoreArguments parseCoreArguments(int argc, char **argv);
// The same for the arguments after the program's name.
CoreArguments parseCoreArguments(const QStringList &arguments);

// Whether a process of this program run with these arguments (its
// program's name first) is a stop of what a core left when it holds the
// installation's lock: --stop-leftovers, or --stop finishing what a core it
// saw end had left. Such a process takes no stop signal; it is waited for.
bool stopsWhatACoreLeft(const QStringList &arguments);

// The usage text, ending with a new line.
QString coreProgramUsage();

} // namespace vrk::tools
