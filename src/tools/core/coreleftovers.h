#pragma once
// `quorvex-core --stop-leftovers`: stops what a core of this installation
// that ended without its own stop (SIGKILL, a crash, the OOM killer) left
// running: its nginx and its cluster's server. The core's stop ends both;
// a killed core's nginx goes on its own a moment later, its cluster runs on.
// Nothing is known by a pid kept from the core: nginx by what
// platform::NginxLeftovers proves, the server by the proof the core's stop
// uses (platform::PostgresServiceControl::stopCluster, ClusterServer), a
// making of the cluster by the folder only it works in
// (platform::ClusterMaking), a start of its server under way by the folder
// it works in and the program it runs (PostgresServiceControl::findStarts):
// a start is waited for until its server has written its process id file,
// and is then stopped as any other, and its folder goes once nothing of it
// runs. What a look could not see of either is waited for, within a bound,
// to end by itself, and named only when it still runs. The
// stop holds the installation's lock meanwhile, so no core starts on what
// is being stopped, and says how it ended in the run-time folder
// (coreend.h) before it lets go, for whoever waits for it. `--stop` runs the
// same stop once it saw a core end without saying how.
//
// What such a stop starts finishes within its own bounds whatever becomes
// of whoever started it: it takes no broken pipe (its reader gone) from the
// moment it begins, and no stop signal once it holds the lock, so a run
// killed meanwhile, or a terminal that went away, cannot leave a cluster
// half stopped.
//
//   const vrk::tools::LeftoverStop stop = vrk::tools::stopWhatACoreLeft(*config, vrk::tools::kStopWaitMs);
//   if (stop.exitCode != 0) print(stderr, "ERROR: " + stop.failure);
//
// Thread safety: one call at a time; it prints to standard output.

#include <QString>

namespace vrk::core {
class CoreConfigLoader;
} // namespace vrk::core

namespace vrk::tools {

// What a stop of what a core left came to.
struct LeftoverStop
{
    // 0 once nothing of the kind runs; 1 when something still runs or could
    // not be seen (named in failure); kExitInstallationInUse when a core
    // holds the installation (nothing was touched); kExitInstallationUnknown
    // when whether one does cannot be told (nothing was touched either).
    int exitCode = 0;
    // For an exit code other than 0: the reason, for one "ERROR: " line.
    QString failure;
};

// Takes the installation's lock and stops what a core left, as
// stopLeftovers does, then records this process's end. A holder of the
// lock that is itself such a stop (another --stop-leftovers, or a --stop
// finishing a core's end) is waited for, up to waitMs, and said; its
// recorded outcome is this one's, and one that ended without a record
// leaves the lock to be taken again. Says on standard output what it found
// and stopped.
LeftoverStop stopWhatACoreLeft(const core::CoreConfigLoader &config, int waitMs);

// The stop itself, under the lock the caller holds: empty once nothing of
// the kind runs, else the ERROR text naming what still runs (or could not
// be seen) and what to do.
QString stopLeftovers(const core::CoreConfigLoader &config);

} // namespace vrk::tools
