#pragma once
// For tests where a second, unprivileged account plants things in a folder
// it owns: a child process that drops to the account does the planting, and
// a watchdog frees a call that hangs on a planted FIFO, so a test reports a
// hang instead of hanging itself.
//
//   ASSERT_TRUE(test::runAs(uid, gid, [&] { return ::mkfifo(path, 0600) == 0; }));
//   EXPECT_TRUE(test::returnsWithin(10, path, [&] { service.stopService(); }));

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test {

// Runs step in a forked child as uid/gid (as the current user when uid is
// the effective one); true when it returned true. The step may only make
// async-signal-safe calls.
template <typename Step>
bool runAs(uid_t uid, gid_t gid, Step step)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (uid != ::geteuid()
            && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        ::_exit(step() ? 0 : 1);
    }
    // Qt's SIGCHLD handler is installed without SA_RESTART: the child's own
    // end may cut the wait short.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes a FIFO at path as uid/gid.
inline bool makeFifoAs(const QString &path, uid_t uid, gid_t gid)
{
    const QByteArray native = QFile::encodeName(path);
    return runAs(uid, gid, [&] { return ::mkfifo(native.constData(), 0600) == 0; });
}

inline bool isFifo(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// Runs call; true when it returned within seconds. When it has not, the
// FIFO at fifo is opened from both ends again and again until it returns,
// which frees an open or a read blocked on it.
template <typename Call>
bool returnsWithin(int seconds, const QString &fifo, Call call)
{
    // A writer freed this way may find its reader gone.
    ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> done{false};
    std::atomic<bool> hung{false};
    const QByteArray native = QFile::encodeName(fifo);
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!done) {
            hung = true;
            const int fd = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (fd >= 0)
                ::close(fd);
        }
    });
    call();
    done = true;
    watchdog.join();
    return !hung;
}

} // namespace test
