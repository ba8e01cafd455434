#pragma once
// How the process's heap hands memory back to the system.
//
//   vrk::platform::boundHeapArenas(2);     // first thing in main, before any thread
//   vrk::platform::keepHeapForReuse(4 << 20, 8 << 20);
//   ...
//   vrk::platform::releaseFreeHeapMemory(); // once a burst of work is over
//
// glibc gives every thread that allocates while others do an arena of its
// own, up to eight per core, and keeps whatever an arena once held: a core
// that runs each REST request on a thread of its own grows by the peak of
// every arena after a load and never shrinks back. Few arenas and a trim
// once the requests are over bring it back near its idle size.
//
// Left alone, glibc also maps each block above a threshold (128 KiB at
// first) and hands the heap's free top back at every free beyond another:
// a request that builds a few megabytes of answer (a list of thousands of
// items) then takes every page of them from the system anew, one page
// fault at a time, on every call. Higher, fixed thresholds keep that
// memory for the next request. The trim after the burst returns the free
// pages of every arena but the free top of a thread's arena, which glibc
// trims only on a free: that top keeps up to the trim threshold.
//
// Thread safety: boundHeapArenas and keepHeapForReuse before threads start;
// releaseFreeHeapMemory from any thread.

namespace vrk::platform {

// Caps the heap's arenas at count, unless MALLOC_ARENA_MAX in the
// environment has set them already (an operator's choice wins).
void boundHeapArenas(int count);

// Blocks below mmapBytes come from the heap, and the heap keeps up to
// trimBytes of free memory at its top after a free instead of returning
// it at once. Each threshold the environment sets already
// (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or the matching
// GLIBC_TUNABLES entry) is left as the operator chose.
void keepHeapForReuse(int mmapBytes, int trimBytes);

// Returns the heap's free pages to the system. Takes each arena's lock in
// turn: call it when no burst of allocations runs, not on a hot path.
void releaseFreeHeapMemory();

} // namespace vrk::platform
