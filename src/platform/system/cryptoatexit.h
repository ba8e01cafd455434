#pragma once
// Leaves OpenSSL's state to the end of the process: the first call of every
// program's main(), before any thread exists.
//
//   int main(int argc, char **argv)
//   {
//       vrk::platform::keepCryptoStateAtExit();
//       ...
//
// OpenSSL frees its state, every thread's share included, from an exit
// handler and without a lock. A QThread is detached: wait() returns once
// run() is over, and the thread's own exit destructors, OpenSSL's among
// them, may still be freeing that share while exit() runs the handler, so
// the same block is freed twice. OPENSSL_INIT_NO_ATEXIT is the library's
// answer for a program that cannot join every thread; the process's end
// gives the memory back. Qt loads libssl at run time, but it shares the
// libcrypto linked here, and only the first initialisation of the process
// decides whether the handler is registered, hence "first".
//
// Thread safety: call before starting any thread; later calls do nothing.

namespace vrk::platform {

void keepCryptoStateAtExit();

} // namespace vrk::platform
