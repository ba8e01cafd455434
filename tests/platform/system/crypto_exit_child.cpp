// A program that ends the way a downloader's does: a vrk::BaseThread builds
// a request through TransferPolicy::enforce, stop() returns once the thread
// has finished, and main() returns while the detached thread still runs its
// exit destructors. Here the worker is held at the start of OpenSSL's
// destructor until the main thread's last exit handler, so every other exit
// handler (OpenSSL's own, unless told not to register it) runs in between.
// Run by crypto_exit_test.
//
//   crypto_exit_child [--without-keep] <url>
//
// --without-keep leaves out vrk::platform::keepCryptoStateAtExit().
//
// Standard output: "held" once the worker stops in OpenSSL's destructor,
// "ended" once its exit destructors are over. Exit code 0 for a clean end,
// 3 for a block OpenSSL freed twice, 4 for a worker that never ended, 2 for
// a usage or set-up error.
//
// OpenSSL allocates through this program (CRYPTO_set_mem_functions) and a
// freed block is never handed back, so a second free of it is seen for
// sure, whatever the allocator would have made of it.
#include "common/base/basethread.h"
#include "common/base/coreapplication.h"
#include "common/network/transferpolicy.h"
#include "platform/system/cryptoatexit.h"

#include <openssl/crypto.h>

#include <QNetworkRequest>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// A bound for a hung run only; every wait normally ends within milliseconds.
constexpr std::chrono::seconds kWaitLimit{60};

void say(const char *line)
{
    // write(2): the worker may say it while the process is in exit().
    const std::size_t n = std::strlen(line);
    if (::write(STDOUT_FILENO, line, n) != ssize_t(n) || ::write(STDOUT_FILENO, "\n", 1) != 1)
        ::_exit(2);
}

[[noreturn]] void die(const char *why, int code)
{
    const std::size_t n = std::strlen(why);
    if (::write(STDERR_FILENO, why, n) == ssize_t(n))
        (void)::write(STDERR_FILENO, "\n", 1);
    ::_exit(code);
}

// ---- OpenSSL's blocks ----------------------------------------------------------

// Never destroyed: a worker may free a block while exit() runs destructors.
struct Blocks
{
    std::mutex lock;
    std::unordered_map<void *, std::size_t> live;
    std::unordered_set<void *> freed;
};

Blocks &blocks()
{
    static Blocks *b = new Blocks;
    return *b;
}

void *trackedMalloc(std::size_t size, const char *, int)
{
    void *block = std::malloc(size ? size : 1);
    if (block) {
        Blocks &b = blocks();
        std::lock_guard<std::mutex> guard(b.lock);
        b.live.emplace(block, size);
    }
    return block;
}

void trackedFree(void *block, const char *, int)
{
    if (!block)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.live.erase(block) == 1) {
        b.freed.insert(block);
        return;
    }
    die(b.freed.count(block) ? "double free of a block OpenSSL had freed already"
                             : "free of a block OpenSSL never allocated",
        3);
}

void *trackedRealloc(void *block, std::size_t size, const char *file, int line)
{
    if (!block)
        return trackedMalloc(size, file, line);
    if (size == 0) {
        trackedFree(block, file, line);
        return nullptr;
    }
    std::size_t old = 0;
    {
        Blocks &b = blocks();
        std::lock_guard<std::mutex> guard(b.lock);
        const auto it = b.live.find(block);
        if (it != b.live.end())
            old = it->second;
    }
    void *grown = trackedMalloc(size, file, line);
    if (grown)
        std::memcpy(grown, block, old < size ? old : size);
    trackedFree(block, file, line);
    return grown;
}

// ---- the hold --------------------------------------------------------------------

struct Hold
{
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    bool ended = false;
};

Hold &hold()
{
    static Hold *h = new Hold;
    return *h;
}

// C++ thread_local destructors run before the POSIX thread-specific ones,
// OpenSSL's among them: from here on the worker is in its exit.
thread_local bool t_exiting = false;
struct ExitMark
{
    ~ExitMark() { t_exiting = true; }
};
thread_local ExitMark t_exitMark;

// Created on the worker after OpenSSL's own key, so its destructor runs
// after OpenSSL's: the worker's exit is over when it runs.
pthread_key_t g_endKey;

void markEnded(void *)
{
    Hold &h = hold();
    {
        // Said before the flag: the process may end as soon as it is set.
        std::lock_guard<std::mutex> guard(h.lock);
        say("ended");
        h.ended = true;
    }
    h.changed.notify_all();
}

// Runs last of the exit handlers: registered before any other.
void releaseWorker()
{
    Hold &h = hold();
    std::unique_lock<std::mutex> guard(h.lock);
    h.released = true;
    h.changed.notify_all();
    if (!h.changed.wait_for(guard, kWaitLimit, [&h] { return h.ended; }))
        die("the worker did not end its exit after the release", 4);
}

class Worker : public vrk::BaseThread
{
public:
    explicit Worker(QUrl url) : m_url(std::move(url)) {}

protected:
    void work() override
    {
        (void)&t_exitMark;
        QNetworkRequest request(m_url);
        vrk::TransferPolicy().enforce(request);
        if (pthread_key_create(&g_endKey, markEnded) != 0 || pthread_setspecific(g_endKey, this) != 0)
            die("no thread-specific key for the worker", 2);
    }

private:
    QUrl m_url;
};

} // namespace

// The first step of OpenSSL's thread destructor. Taking its place (a symbol
// of the program comes before libcrypto's) holds the worker there, before
// it has freed anything, until the release.
extern "C" int CRYPTO_THREAD_run_once(CRYPTO_ONCE *once, void (*init)(void))
{
    using RunOnce = int (*)(CRYPTO_ONCE *, void (*)(void));
    static const RunOnce real = reinterpret_cast<RunOnce>(::dlsym(RTLD_NEXT, "CRYPTO_THREAD_run_once"));
    if (!real)
        die("libcrypto's CRYPTO_THREAD_run_once not found", 2);
    if (t_exiting) {
        Hold &h = hold();
        std::unique_lock<std::mutex> guard(h.lock);
        if (!h.held) {
            h.held = true;
            h.changed.notify_all();
            say("held");
            if (!h.changed.wait_for(guard, kWaitLimit, [&h] { return h.released; }))
                die("the worker's hold was never released", 4);
        }
    }
    return real(once, init);
}

int main(int argc, char **argv)
{
    std::atexit(releaseWorker);
    if (!CRYPTO_set_mem_functions(trackedMalloc, trackedRealloc, trackedFree))
        die("OpenSSL allocated before main()", 2);
    const bool keep = !(argc == 3 && std::strcmp(argv[1], "--without-keep") == 0);
    if (argc != (keep ? 2 : 3))
        die("usage: crypto_exit_child [--without-keep] <url>", 2);
    if (keep)
        vrk::platform::keepCryptoStateAtExit();

    vrk::CoreApplication app(argc, argv);
    Worker worker(QUrl(QString::fromLocal8Bit(argv[argc - 1])));
    worker.start();
    worker.stop();

    // The worker has finished as QThread sees it; its exit goes on.
    Hold &h = hold();
    std::unique_lock<std::mutex> guard(h.lock);
    if (!h.changed.wait_for(guard, kWaitLimit, [&h] { return h.held || h.ended; }))
        die("the worker never reached its exit destructors", 4);
    return 0;
}
