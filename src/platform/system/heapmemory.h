#pragma once
// How the process's heap hands memory back to the system.
//
//   vrk::platform::boundHeapArenas(2);     // first thing in main, before any thread
//   ...
//   vrk::platform::releaseFreeHeapMemory(); // once a burst of work is over
//
// glibc gives every thread that allocates while others do an arena of its
// own, up to eight per core, and keeps whatever an arena once held: a core
// that runs each REST request on a thread of its own grows by the peak of
// every arena after a load and never shrinks back. Few arenas and a trim
// once the requests are over bring it back near its idle size.
//
// Thread safety: boundHeapArenas before threads start; releaseFreeHeapMemory
// from any thread.

namespace vrk::platform {

// Caps the heap's arenas at count, unless MALLOC_ARENA_MAX in the
// environment has set them already (an operator's choice wins).
void boundHeapArenas(int count);

// Returns the heap's free pages to the system. Takes each arena's lock in
// turn: call it when no burst of allocations runs, not on a hot path.
void releaseFreeHeapMemory();

} // namespace vrk::platform
