#pragma once
// Runs workers_stray (workers_stray.cpp) as an account, orphaned at once as
// what a compromised worker leaves is, and tells when every process it made
// has ended: each holds the write end of a pipe whose read end only this
// object holds, so the end of the pipe is the kernel's word, whatever pids
// the processes had. Also asks the kernel whether any process of an account
// is left at all.
//
//   test::WorkersStray stray(WORKERS_STRAY, uid, gid, "leader");
//   ASSERT_TRUE(stray.start()) << stray.why();
//   ...
//   EXPECT_TRUE(stray.endedWithin(10000));
//   EXPECT_TRUE(test::accountHasNoProcess(uid, gid, 10000));
//
// Thread safety: none; use it from the test's thread. A stray still running
// when the object goes is ended with every process of its account.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test {

// Whether the kernel counts no task of uid (by its real uid, as it judges
// RLIMIT_NPROC): a child that became the account, with a limit of two, can
// fork only when it is the account's only one. Killed processes count until
// their parent took their end, so it is asked again until waitMs passed.
inline bool accountHasNoProcess(uid_t uid, gid_t gid, int waitMs, bool killFirst = false)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            if (killFirst)
                ::kill(-1, SIGKILL);
            const rlimit limit{2, 2};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
                ::_exit(2);
            const pid_t probe = ::fork();
            if (probe == 0)
                ::_exit(0);
            if (probe < 0)
                ::_exit(errno == EAGAIN ? 1 : 2);
            ::waitpid(probe, nullptr, 0);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
            return false;
        if (WEXITSTATUS(status) == 0)
            return true;
        if (timer.elapsed() >= waitMs)
            return false;
        ::usleep(20000);
    }
}

class WorkersStray
{
public:
    WorkersStray(const char *program, uid_t uid, gid_t gid, const char *way)
        : m_program(program), m_uid(uid), m_gid(gid), m_way(way)
    {
    }
    ~WorkersStray()
    {
        if (m_fd >= 0 && !endedWithin(0))
            accountHasNoProcess(m_uid, m_gid, 10000, true);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WorkersStray(const WorkersStray &) = delete;
    WorkersStray &operator=(const WorkersStray &) = delete;

    // Runs it; true once it said it runs as the account.
    bool start(int waitMs = 30000)
    {
        int channel[2];
        if (::pipe2(channel, O_CLOEXEC) != 0)
            return fail("harness: no pipe");
        const std::string uid = std::to_string(m_uid);
        const std::string gid = std::to_string(m_gid);
        const pid_t between = ::fork();
        if (between == 0) {
            // Orphaned: its parent is gone before it runs as the account.
            if (::fork() != 0)
                ::_exit(0);
            ::dup2(channel[1], STDOUT_FILENO);
            ::execl(m_program, m_program, uid.c_str(), gid.c_str(), m_way, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(channel[1]);
        m_fd = channel[0];
        if (between < 0)
            return fail("harness: cannot fork");
        ::waitpid(between, nullptr, 0);
        QByteArray line;
        QElapsedTimer timer;
        timer.start();
        while (!line.endsWith('\n')) {
            pollfd readable{m_fd, POLLIN, 0};
            if (::poll(&readable, 1, int(qMax<qint64>(waitMs - timer.elapsed(), 0))) <= 0)
                return fail("harness: the stray did not say it runs");
            char c = 0;
            if (::read(m_fd, &c, 1) != 1)
                return fail("harness: the stray ended before it ran as the account");
            line += c;
        }
        if (!line.startsWith("ready "))
            return fail("harness: the stray said " + line.toStdString());
        m_pid = line.mid(6).trimmed().toLongLong();
        return true;
    }

    // The pid it said it runs as (a chain's first link).
    qint64 pid() const { return m_pid; }

    // Every process it made has ended: the pipe's end.
    bool endedWithin(int waitMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            pollfd readable{m_fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, int(qMax<qint64>(waitMs - timer.elapsed(), 0)));
            if (ready <= 0)
                return false;
            char buffer[64];
            if (::read(m_fd, buffer, sizeof buffer) == 0)
                return true;
        }
    }

    std::string why() const { return m_why; }

private:
    bool fail(const std::string &why)
    {
        m_why = why;
        return false;
    }

    const char *m_program;
    uid_t m_uid;
    gid_t m_gid;
    const char *m_way;
    int m_fd = -1;
    qint64 m_pid = 0;
    std::string m_why;
};

} // namespace test
