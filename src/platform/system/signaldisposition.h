#pragma once
// What a process that finishes a stop makes of the signals that would end
// it half way: a stop started on behalf of someone (the stop of what a
// killed core left, a --stop) finishes within its own bounds whatever
// becomes of whoever started it and of its output. A reader that went away
// turns a write into an error the writer passes over (EPIPE) instead of
// SIGPIPE ending it; a caller's Ctrl-C, hang-up or SIGTERM is not heard
// while the stop runs, since stopping is what it does.
//
//   vrk::platform::ignoreBrokenPipes();   // at the start of the program
//   vrk::platform::ignoreStopSignals();   // once it stops what it must finish
//
// Ignored, not caught: a blocking call is never cut short by them, and the
// programs run meanwhile (pg_ctl) ignore them as well. A SIGKILL still ends
// everything.
//
// Thread safety: call before other threads start, or from the main thread.

namespace vrk::platform {

// SIGPIPE ignored for the rest of the process.
void ignoreBrokenPipes();

// SIGTERM, SIGINT, SIGHUP and SIGQUIT ignored for the rest of the process.
void ignoreStopSignals();

} // namespace vrk::platform
