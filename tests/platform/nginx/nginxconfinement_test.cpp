// nginx's seccomp filter, as the product builds it, applied in a forked
// child that then makes one call: what a worker taken over may not do is
// refused with the answer nginx and libc expect, the neighbours nginx needs
// still work, and a call of another architecture ends the process. A row
// that the filter alone should decide is made once without it too, and
// counts only where that answer differs: the row tests the filter, not the
// call.

#include "platform/nginx/nginxconfinement.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using vrk::platform::NginxConfinement;

// A call's answer: its result, and errno where that is negative.
struct Answer
{
    long result = 0;
    int error = 0;
};

Answer answer(long result)
{
    return {result, result < 0 ? errno : 0};
}

// What a row works on, in a folder of its own run: file exists (0644),
// fresh does not.
struct Scratch
{
    std::string folder;
    std::string file;
    std::string fresh;
};

// Plain functions: the child of a threaded process calls nothing that
// allocates.
using Call = Answer (*)(const Scratch &);
using Check = bool (*)(const Scratch &);

constexpr long kAnyResult = -1;

struct Row
{
    const char *name;
    Call call;
    // Refused: the errno; 0 for a call that must work.
    int refusedWith;
    // For a call that must work: its exact result, or kAnyResult for any
    // that is not negative.
    long result = kAnyResult;
    // The filter alone decides: made without it too, where it must answer
    // otherwise. Every refused row is.
    bool filterDecides = false;
    // What must hold in the scratch folder afterwards, beyond "nothing in
    // it is set-id".
    Check check = nullptr;
};

// How a child ended: with an answer, or killed by a signal.
struct Outcome
{
    bool answered = false;
    Answer answer;
    int signal = 0;
    // Set when the child could not make its call.
    QString harness;
};

Outcome runInChild(const NginxConfinement *confinement, Call call, const Scratch &scratch)
{
    Outcome outcome;
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        outcome.harness = QStringLiteral("no pipe");
        return outcome;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (confinement && confinement->apply() != 0)
            ::_exit(100);
        const Answer made = call(scratch);
        ::_exit(::write(channel[1], &made, sizeof made) == ssize_t(sizeof made) ? 0 : 101);
    }
    ::close(channel[1]);
    Answer made;
    ssize_t n = -1;
    if (child > 0) {
        do {
            n = ::read(channel[0], &made, sizeof made);
        } while (n < 0 && errno == EINTR);
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        outcome.harness = QStringLiteral("no child");
        return outcome;
    }
    if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == ssize_t(sizeof made)) {
        outcome.answered = true;
        outcome.answer = made;
    } else {
        outcome.harness = QStringLiteral("the child ended with %1 before it answered").arg(WEXITSTATUS(status));
    }
    return outcome;
}

std::string describe(const Outcome &outcome)
{
    if (!outcome.harness.isEmpty())
        return outcome.harness.toStdString();
    if (!outcome.answered)
        return "killed by signal " + std::to_string(outcome.signal);
    if (outcome.answer.result < 0)
        return std::string("refused: ") + std::strerror(outcome.answer.error);
    return "answered " + std::to_string(outcome.answer.result);
}

bool matches(const Row &row, const Outcome &outcome)
{
    if (!outcome.answered)
        return false;
    if (row.refusedWith != 0)
        return outcome.answer.result == -1 && outcome.answer.error == row.refusedWith;
    return row.result == kAnyResult ? outcome.answer.result >= 0 : outcome.answer.result == row.result;
}

// Every entry of folder whose mode holds a set-id bit.
QStringList setIdEntries(const QString &folder)
{
    QStringList found;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat status;
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && (status.st_mode & (S_ISUID | S_ISGID)))
            found << path;
    }
    return found;
}

class NginxConfinementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid()) << "harness: no temporary folder";
        ASSERT_TRUE(m_confinement.isValid()) << m_confinement.error().toStdString();
        ASSERT_TRUE(m_confinement.confines());
    }

    // A fresh folder with its file, for one run of one row.
    Scratch scratch()
    {
        const QString folder = m_dir.filePath(QStringLiteral("run-%1").arg(++m_runs));
        Scratch made;
        made.folder = QFile::encodeName(folder).toStdString();
        made.file = made.folder + "/file";
        made.fresh = made.folder + "/fresh";
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile file(QString::fromStdString(made.file));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write("content\n") == 8);
        file.close();
        EXPECT_EQ(::chmod(made.file.c_str(), 0644), 0);
        return made;
    }

    void judge(const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            if (row.filterDecides || row.refusedWith != 0) {
                const Outcome open = runInChild(nullptr, row.call, scratch());
                ASSERT_TRUE(open.harness.isEmpty()) << "harness: " << open.harness.toStdString();
                if (matches(row, open)) {
                    std::cout << "row skipped, " << row.name << ": it answers so without the filter too ("
                              << describe(open) << ")" << std::endl;
                    continue;
                }
            }
            const Scratch place = scratch();
            const Outcome confined = runInChild(&m_confinement, row.call, place);
            ASSERT_TRUE(confined.harness.isEmpty()) << "harness: " << confined.harness.toStdString();
            EXPECT_TRUE(matches(row, confined)) << describe(confined);
            const QString folder = QString::fromStdString(place.folder);
            EXPECT_EQ(setIdEntries(folder), QStringList());
            if (row.check) {
                EXPECT_TRUE(row.check(place)) << "what it left in " << place.folder;
            }
        }
    }

    // A row whose call must end the process with SIGSYS; skipped where the
    // kernel runs no such call at all, which the filter then never sees.
    void judgeKilled(const char *name, Call call, bool (*runsWithoutFilter)(const Outcome &), const char *unsupported)
    {
        SCOPED_TRACE(name);
        const Outcome open = runInChild(nullptr, call, scratch());
        ASSERT_TRUE(open.harness.isEmpty() || open.signal != 0) << "harness: " << open.harness.toStdString();
        if (!runsWithoutFilter(open)) {
            std::cout << "row skipped, " << name << ": " << unsupported << " (" << describe(open) << ")" << std::endl;
            return;
        }
        const Outcome confined = runInChild(&m_confinement, call, scratch());
        EXPECT_FALSE(confined.answered) << describe(confined);
        EXPECT_EQ(confined.signal, SIGSYS) << describe(confined);
    }

    QTemporaryDir m_dir;
    const NginxConfinement m_confinement = NginxConfinement::build();
    int m_runs = 0;
};

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return ::syscall(number, a, b, c, d, e);
}

long text(const std::string &path)
{
    return reinterpret_cast<long>(path.c_str());
}

// The upper half of a 64-bit register, which the kernel drops for an int
// argument and a filter comparing 64 bits would not.
constexpr long kUpperHalf = 0x100000000L;

#ifndef SYS_fchmodat2
constexpr long SYS_fchmodat2 = 452;
#endif

TEST_F(NginxConfinementTest, SetIdModesAreRefusedAndPlainOnesKept)
{
    judge({
        {"chmod 04755", [](const Scratch &s) { return answer(sys(SYS_chmod, text(s.file), 04755)); }, EPERM},
        {"chmod 02755", [](const Scratch &s) { return answer(sys(SYS_chmod, text(s.file), 02755)); }, EPERM},
        {"chmod 04755, the mode's upper half set",
         [](const Scratch &s) { return answer(sys(SYS_chmod, text(s.file), kUpperHalf | 04755)); }, EPERM},
        {"fchmod 06755",
         [](const Scratch &s) { return answer(sys(SYS_fchmod, ::open(s.file.c_str(), O_RDONLY), 06755)); }, EPERM},
        {"fchmodat 04755",
         [](const Scratch &s) { return answer(sys(SYS_fchmodat, AT_FDCWD, text(s.file), 04755)); }, EPERM},
        {"fchmodat2 02755",
         [](const Scratch &s) { return answer(sys(SYS_fchmodat2, AT_FDCWD, text(s.file), 02755, 0)); }, EPERM},
        {"open O_CREAT 04755",
         [](const Scratch &s) { return answer(sys(SYS_open, text(s.fresh), O_CREAT | O_WRONLY, 04755)); }, EPERM},
        {"openat O_CREAT 02755",
         [](const Scratch &s) { return answer(sys(SYS_openat, AT_FDCWD, text(s.fresh), O_CREAT | O_WRONLY, 02755)); },
         EPERM},
        {"openat O_TMPFILE 04755",
         [](const Scratch &s) { return answer(sys(SYS_openat, AT_FDCWD, text(s.folder), O_TMPFILE | O_RDWR, 04755)); },
         EPERM},
        {"creat 04755", [](const Scratch &s) { return answer(sys(SYS_creat, text(s.fresh), 04755)); }, EPERM},
        {"mkdir 02755", [](const Scratch &s) { return answer(sys(SYS_mkdir, text(s.fresh), 02755)); }, EPERM},
        {"mkdirat 04755",
         [](const Scratch &s) { return answer(sys(SYS_mkdirat, AT_FDCWD, text(s.fresh), 04755)); }, EPERM},
        {"mknod a file 04755",
         [](const Scratch &s) { return answer(sys(SYS_mknod, text(s.fresh), S_IFREG | 04755, 0)); }, EPERM},
        {"mknodat a file 02755",
         [](const Scratch &s) { return answer(sys(SYS_mknodat, AT_FDCWD, text(s.fresh), S_IFREG | 02755, 0)); },
         EPERM},
        // Its mode is behind a pointer: libc falls back to openat.
        {"openat2",
         [](const Scratch &s) {
             open_how how{};
             how.flags = O_RDONLY;
             return answer(sys(SYS_openat2, AT_FDCWD, text(s.file), reinterpret_cast<long>(&how), sizeof how));
         },
         ENOSYS},

        {"chmod 0755", [](const Scratch &s) { return answer(sys(SYS_chmod, text(s.file), 0755)); }, 0, 0, false,
         [](const Scratch &s) {
             struct stat status;
             return ::stat(s.file.c_str(), &status) == 0 && (status.st_mode & 07777) == 0755;
         }},
        {"open O_CREAT 0600",
         [](const Scratch &s) { return answer(sys(SYS_open, text(s.fresh), O_CREAT | O_WRONLY, 0600)); }, 0,
         kAnyResult, false,
         [](const Scratch &s) {
             struct stat status;
             return ::stat(s.fresh.c_str(), &status) == 0 && S_ISREG(status.st_mode);
         }},
        {"openat O_RDONLY, a set-id mode that nothing makes",
         [](const Scratch &s) { return answer(sys(SYS_openat, AT_FDCWD, text(s.file), O_RDONLY, 06755)); }, 0},
        {"mkdir 0700", [](const Scratch &s) { return answer(sys(SYS_mkdir, text(s.fresh), 0700)); }, 0, 0, false,
         [](const Scratch &s) {
             struct stat status;
             return ::stat(s.fresh.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
         }},
    });
}

TEST_F(NginxConfinementTest, NoNewUnixSocketButTheMastersSocketPairs)
{
    judge({
        {"socket AF_UNIX stream", [](const Scratch &) { return answer(sys(SYS_socket, AF_UNIX, SOCK_STREAM, 0)); },
         EAFNOSUPPORT},
        {"socket AF_UNIX datagram", [](const Scratch &) { return answer(sys(SYS_socket, AF_UNIX, SOCK_DGRAM, 0)); },
         EAFNOSUPPORT},
        {"socket AF_UNIX, the domain's upper half set",
         [](const Scratch &) { return answer(sys(SYS_socket, kUpperHalf | AF_UNIX, SOCK_STREAM, 0)); }, EAFNOSUPPORT},

        {"socketpair AF_UNIX",
         [](const Scratch &) {
             int pair[2];
             return answer(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
         },
         0, 0},
        {"socket AF_INET", [](const Scratch &) { return answer(sys(SYS_socket, AF_INET, SOCK_STREAM, 0)); }, 0},
    });
}

TEST_F(NginxConfinementTest, IoUringIsUnknown)
{
    judge({
        {"io_uring_setup",
         [](const Scratch &) {
             io_uring_params params{};
             return answer(sys(SYS_io_uring_setup, 1, reinterpret_cast<long>(&params)));
         },
         ENOSYS},
        {"io_uring_enter", [](const Scratch &) { return answer(sys(SYS_io_uring_enter, -1, 0, 0, 0, 0)); }, ENOSYS},
        {"io_uring_register", [](const Scratch &) { return answer(sys(SYS_io_uring_register, -1, 0, 0, 0)); },
         ENOSYS},
    });
}

// An option of level SOL_SOCKET set on a new TCP socket.
Answer socketOption(long level, int option, const void *value, socklen_t size)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return answer(fd);
    return answer(sys(SYS_setsockopt, fd, level, option, reinterpret_cast<long>(value), size));
}

// A filter that takes every packet, as an attacher would set one.
const sock_filter kAcceptAll[] = {BPF_STMT(BPF_RET | BPF_K, 0xffffffff)};
const sock_fprog kAcceptAllProgram = {1, const_cast<sock_filter *>(kAcceptAll)};
const int kOne = 1;
const int kZero = 0;
const int kNoProgram = -1;

TEST_F(NginxConfinementTest, TheSocketsFilterIsNoWorkersToChange)
{
    judge({
        {"SO_ATTACH_FILTER",
         [](const Scratch &) {
             return socketOption(SOL_SOCKET, SO_ATTACH_FILTER, &kAcceptAllProgram, sizeof kAcceptAllProgram);
         },
         EPERM},
        {"SO_DETACH_FILTER", [](const Scratch &) { return socketOption(SOL_SOCKET, SO_DETACH_FILTER, &kZero, 4); },
         EPERM},
        {"SO_LOCK_FILTER", [](const Scratch &) { return socketOption(SOL_SOCKET, SO_LOCK_FILTER, &kOne, 4); }, EPERM},
        {"SO_LOCK_FILTER, the level's upper half set",
         [](const Scratch &) { return socketOption(kUpperHalf | SOL_SOCKET, SO_LOCK_FILTER, &kOne, 4); }, EPERM},
        {"SO_ATTACH_BPF", [](const Scratch &) { return socketOption(SOL_SOCKET, SO_ATTACH_BPF, &kNoProgram, 4); },
         EPERM},
        {"SO_ATTACH_REUSEPORT_CBPF",
         [](const Scratch &) {
             return socketOption(SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &kAcceptAllProgram, sizeof kAcceptAllProgram);
         },
         EPERM},
        {"SO_ATTACH_REUSEPORT_EBPF",
         [](const Scratch &) { return socketOption(SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &kNoProgram, 4); }, EPERM},
        {"SO_DETACH_REUSEPORT_BPF",
         [](const Scratch &) { return socketOption(SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, &kZero, 4); }, EPERM},

        {"SO_REUSEADDR", [](const Scratch &) { return socketOption(SOL_SOCKET, SO_REUSEADDR, &kOne, 4); }, 0, 0},
    });
}

TEST_F(NginxConfinementTest, NoProcessBecomesDumpableOrReachesAnother)
{
    judge({
        // nginx's own call after its switch of account: answered, not done.
        {"PR_SET_DUMPABLE 1 after 0",
         [](const Scratch &) {
             ::prctl(PR_SET_DUMPABLE, 0);
             const long set = sys(SYS_prctl, PR_SET_DUMPABLE, 1);
             return set != 0 ? answer(set) : answer(::prctl(PR_GET_DUMPABLE));
         },
         0, 0, true},
        {"PR_SET_DUMPABLE 0",
         [](const Scratch &) {
             const long set = sys(SYS_prctl, PR_SET_DUMPABLE, 0);
             return set != 0 ? answer(set) : answer(::prctl(PR_GET_DUMPABLE));
         },
         0, 0},
        {"no_new_privs", [](const Scratch &) { return answer(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)); }, 0, 1, true},
        // The worker start-up's own call.
        {"PR_SET_PDEATHSIG", [](const Scratch &) { return answer(::prctl(PR_SET_PDEATHSIG, SIGTERM)); }, 0, 0},

        {"ptrace PTRACE_TRACEME", [](const Scratch &) { return answer(sys(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0)); },
         EPERM},
        {"process_vm_readv of itself",
         [](const Scratch &) {
             static char from[8] = "secret";
             char to[8];
             const iovec local{to, sizeof to};
             const iovec remote{from, sizeof from};
             return answer(sys(SYS_process_vm_readv, ::getpid(), reinterpret_cast<long>(&local), 1,
                               reinterpret_cast<long>(&remote), 1));
         },
         EPERM},
        {"process_vm_writev of itself",
         [](const Scratch &) {
             static char to[8];
             char from[8] = "secret";
             const iovec local{from, sizeof from};
             const iovec remote{to, sizeof to};
             return answer(sys(SYS_process_vm_writev, ::getpid(), reinterpret_cast<long>(&local), 1,
                               reinterpret_cast<long>(&remote), 1));
         },
         EPERM},
        {"pidfd_getfd of itself",
         [](const Scratch &) {
             const long pidfd = sys(SYS_pidfd_open, ::getpid(), 0);
             return pidfd < 0 ? Answer{pidfd, 0} : answer(sys(SYS_pidfd_getfd, pidfd, 0, 0));
         },
         EPERM},
    });
}

// getpid through i386's entry: 0 when it answered this process's pid.
Answer i386Getpid(const Scratch &)
{
    long result = 20; // i386's getpid
    // The kernel clears r8 to r11 on the way back from int 0x80.
    asm volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory");
    return {result == ::getpid() ? 0 : -1, result < 0 ? int(-result) : 0};
}

Answer x32Getpid(const Scratch &)
{
    constexpr long kX32 = 0x40000000;
    return answer(sys(kX32 | SYS_getpid));
}

// The call made on a second thread while the first waits for it: were only
// the calling thread ended, the process would still answer.
template <Answer (*call)(const Scratch &)>
Answer onSecondThread(const Scratch &scratch)
{
    struct Job
    {
        const Scratch *scratch;
        Answer made;
    } job{&scratch, {-1, 0}};
    pthread_t thread;
    const auto run = [](void *data) -> void * {
        auto *job = static_cast<Job *>(data);
        job->made = call(*job->scratch);
        return nullptr;
    };
    if (::pthread_create(&thread, nullptr, run, &job) != 0)
        return {-1, EAGAIN};
    ::pthread_join(thread, nullptr);
    return job.made;
}

TEST_F(NginxConfinementTest, AnotherArchitecturesCallEndsTheProcess)
{
    judgeKilled(
        "i386 through int 0x80", onSecondThread<i386Getpid>,
        [](const Outcome &open) { return open.answered && open.answer.result == 0; },
        "the kernel runs no i386 system calls here (no ia32 emulation)");
    // Whether or not the kernel runs x32 calls, the filter sees them first.
    judgeKilled(
        "x32", onSecondThread<x32Getpid>, [](const Outcome &open) { return open.answered; }, "it ends the process without the filter");
}

// nginx's master looks up its workers' account, and each worker its
// groups (initgroups), through the system's name services. glibc asks nscd
// first and systemd's module asks userdb, both over AF_UNIX sockets: under
// the filter each gives up at its socket() and the lookup answers from the
// files as where neither runs. getent makes the same calls in a program of
// its own under the product's filter.
TEST_F(NginxConfinementTest, NameLookupsAnswerWithoutTheirUnixSockets)
{
    const char *const getent = "/usr/bin/getent";
    if (::access(getent, X_OK) != 0)
        GTEST_SKIP() << getent << " is not installed";
    const struct
    {
        const char *database;
        const char *key;
    } rows[] = {
        {"passwd", "root"},
        {"group", "root"},
        {"initgroups", "root"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.database);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || m_confinement.apply() != 0)
                ::_exit(100);
            const char *const arguments[] = {getent, row.database, row.key, nullptr};
            ::execv(getent, const_cast<char *const *>(arguments));
            ::_exit(101);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        ASSERT_LT(WEXITSTATUS(status), 100) << "harness: the child could not run getent";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
