#pragma once
// `quorvex-core --stop-leftovers`: stops what a core of this installation
// that ended without its own stop (SIGKILL, a crash, the OOM killer) left
// running: its nginx and its cluster's server. The core's stop ends both;
// a killed core's nginx goes on its own a moment later, its cluster runs on.
// Nothing is known by a pid kept from the core: nginx by what
// platform::NginxLeftovers proves, the server by the proof the core's stop
// uses (platform::PostgresServiceControl::stopCluster, ClusterServer). The
// caller holds the installation's lock meanwhile, so no core starts on what
// is being stopped.
//
//   if (const int refused = lockInstallation(lock, *config)) return refused;
//   return vrk::tools::stopLeftovers(*config);
//
// Thread safety: one call at a time; it prints to standard output and error.

namespace vrk::core {
class CoreConfigLoader;
} // namespace vrk::core

namespace vrk::tools {

// Says on standard output what it found and stopped. Returns the exit
// code: 0 once nothing of the kind runs, 1 with one "ERROR: " line naming
// what still runs (or could not be seen) and what to do.
int stopLeftovers(const core::CoreConfigLoader &config);

} // namespace vrk::tools
