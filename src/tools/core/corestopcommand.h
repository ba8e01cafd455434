#pragma once
// `quorvex-core --stop`: stops the core that runs on the installation whose
// settings this run reads, through the installation's lock rather than a pid
// from a file (platform/settings/installationowner.h says why).
//
//   return vrk::tools::stopRunningCore(config->runtimeDirectory(), vrk::tools::kStopWaitMs);
//
// Thread safety: one call at a time; it prints to standard output and error.

#include <QString>

namespace vrk::tools {

// How long --stop waits for the core to end after its signal: the core
// stops nginx and its cluster first.
constexpr int kStopWaitMs = 120000;

// Sends SIGTERM to the core that holds the lock in the run-time folder and
// waits up to waitMs for it to end. Returns the exit code: 0 once it has
// ended, or when no core runs (said, nothing signalled); 1, with one
// "ERROR: " line, when it cannot be signalled or still runs after the wait.
int stopRunningCore(const QString &runtimeFolder, int waitMs);

} // namespace vrk::tools
