#pragma once
// `quorvex-core --stop`: stops the core that runs on the installation whose
// settings this run reads, through the installation's lock rather than a pid
// from a file (platform/settings/installationowner.h says why), and a start
// of it still under way through the start's own request
// (platform/settings/startstoprequest.h).
//
//   return vrk::tools::stopRunningCore(*config, int(vrk::core::Core::longestStopMs(*config)));
//
// Thread safety: one call at a time; it prints to standard output and error.

#include <QString>

namespace vrk::core {
class CoreConfigLoader;
} // namespace vrk::core

namespace vrk::tools {

// How long --stop-leftovers waits for another such stop that holds the lock.
// --stop waits as long as the core's stop may take (Core::longestStopMs).
constexpr int kStopWaitMs = 120000;

// The file in the installation folder whose lock a run of
// scripts/start-core.sh holds from its first step until it has ended.
constexpr char kStartHoldName[] = "start-core.lock";

// The request scripts/start-core.sh takes as a stop while no core holds the
// installation's lock, in the run-time folder.
constexpr char kStartStopRequestName[] = "start-core.stop";

// Sends SIGTERM to the core that holds the lock in the run-time folder and
// waits up to waitMs for it to end, and says so. A core that ended without saying how
// (killed mid-stop, say) may have left its nginx and cluster running: those
// are stopped as --stop-leftovers stops them (coreleftovers.h), and the
// core said stopped only once none of it runs. A holder of the lock that is
// itself a stop of what a core left takes no signal: it is waited for and
// its outcome said. While none holds the lock but a run holds its hold
// file in the installation folder (scripts/start-core.sh starting the
// core), leaves that run the stop request and waits up to waitMs for it to
// let go of the hold; so too when the lock's holder cannot be seen into (a
// stop with fewer rights than the core) but such a run holds the
// installation. The hold counts only as a private file of this account's
// (platform/settings/startstoprequest.h). Says that a start stopped only
// when the run took the request and let go. Returns the exit code: 0 once
// the core, the stop of what one left or the start has ended and nothing
// of it runs, or when neither runs (said, nothing signalled); 1, with one
// "ERROR: " line, when it cannot be stopped, still runs after the wait,
// ended with another code than 0 (its reason, such as a cluster server it
// could not end or see, from the core's own account of its end,
// coreend.h), left what still runs, or whether it runs cannot be seen (a
// holder of the lock this process may not look into, a hold that cannot
// be asked).
int stopRunningCore(const core::CoreConfigLoader &config, int waitMs);

} // namespace vrk::tools
