#pragma once
// Runs system calls inside another running process, as that process makes
// them: under its credentials, its seccomp filter and with its descriptors.
// For tests that play a process taken over by an attacker.
//
//   test::SyscallInjector inside(workerPid);
//   ASSERT_TRUE(inside.attach()) << "harness: " << inside.why();
//   const long fd = inside.call(SYS_openat, AT_FDCWD, inside.place("/tmp/x"), O_CREAT | O_WRONLY, 0600);
//   // fd: the kernel's own answer, -errno on a failure
//   ASSERT_TRUE(inside.detach()) << "harness: " << inside.why();
//
// The process is stopped with PTRACE_INTERRUPT; each call runs a "syscall"
// instruction written over the one the process stopped at, followed by a
// breakpoint, and a page the process maps for the purpose holds what
// place() copies. detach() puts back the code, the page and the registers
// and lets the process go on where it was: a call it was waiting in
// answers as a signal would have made it answer. x86-64 only; the tracer
// must be allowed to trace the process (root, for another account's).
//
// Thread safety: none. ptrace ties the process to the thread that attached:
// use one thread from attach() to detach().

#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>

namespace test {

class SyscallInjector
{
public:
    // What call() answers when the call could not be run; why() says why.
    static constexpr long kNotRun = LONG_MIN;

    explicit SyscallInjector(pid_t pid) : m_pid(pid) {}
    ~SyscallInjector() { detach(); }
    SyscallInjector(const SyscallInjector &) = delete;
    SyscallInjector &operator=(const SyscallInjector &) = delete;

    bool attach()
    {
        if (::ptrace(PTRACE_SEIZE, m_pid, nullptr, nullptr) != 0)
            return failed(QStringLiteral("PTRACE_SEIZE"));
        m_attached = true;
        if (::ptrace(PTRACE_INTERRUPT, m_pid, nullptr, nullptr) != 0)
            return failed(QStringLiteral("PTRACE_INTERRUPT"));
        for (;;) {
            int status = 0;
            if (!waitStop(&status))
                return false;
            if (status >> 16 == PTRACE_EVENT_STOP)
                break;
            // A signal on its way: kept for the detach, the stop still comes.
            m_pendingSignal = WSTOPSIG(status);
            if (::ptrace(PTRACE_CONT, m_pid, nullptr, nullptr) != 0)
                return failed(QStringLiteral("PTRACE_CONT"));
        }
        if (::ptrace(PTRACE_GETREGS, m_pid, nullptr, &m_saved) != 0)
            return failed(QStringLiteral("PTRACE_GETREGS"));
        m_patchAt = m_saved.rip;
        errno = 0;
        m_savedWord = ::ptrace(PTRACE_PEEKTEXT, m_pid, reinterpret_cast<void *>(m_patchAt), nullptr);
        if (errno != 0)
            return failed(QStringLiteral("PTRACE_PEEKTEXT"));
        // syscall (0f 05), then int3 (cc), little-endian.
        const unsigned long patched = (m_savedWord & ~0xffffffUL) | 0xcc050fUL;
        if (::ptrace(PTRACE_POKETEXT, m_pid, reinterpret_cast<void *>(m_patchAt), reinterpret_cast<void *>(patched))
            != 0)
            return failed(QStringLiteral("PTRACE_POKETEXT"));
        m_patched = true;
        const long page = call(SYS_mmap, 0, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == kNotRun)
            return false;
        if (page < 0 && page > -4096) {
            m_why = QStringLiteral("the process could not map a page: ") + QString::fromLocal8Bit(std::strerror(int(-page)));
            return false;
        }
        m_page = static_cast<unsigned long>(page);
        return true;
    }

    // The system call number with its arguments, made by the process: its
    // answer, -errno on a failure, or kNotRun.
    long call(long number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
    {
        if (!m_attached || !m_patched) {
            m_why = QStringLiteral("not attached");
            return kNotRun;
        }
        user_regs_struct regs = m_saved;
        regs.rax = static_cast<unsigned long>(number);
        // No system call to restart on the way out of this stop.
        regs.orig_rax = static_cast<unsigned long>(-1L);
        regs.rdi = static_cast<unsigned long>(a0);
        regs.rsi = static_cast<unsigned long>(a1);
        regs.rdx = static_cast<unsigned long>(a2);
        regs.r10 = static_cast<unsigned long>(a3);
        regs.r8 = static_cast<unsigned long>(a4);
        regs.r9 = static_cast<unsigned long>(a5);
        regs.rip = m_patchAt;
        if (::ptrace(PTRACE_SETREGS, m_pid, nullptr, &regs) != 0) {
            failed(QStringLiteral("PTRACE_SETREGS"));
            return kNotRun;
        }
        if (!runToBreakpoint())
            return kNotRun;
        if (::ptrace(PTRACE_GETREGS, m_pid, nullptr, &regs) != 0) {
            failed(QStringLiteral("PTRACE_GETREGS"));
            return kNotRun;
        }
        if (regs.rip != m_patchAt + 3) {
            m_why = QStringLiteral("the process stopped elsewhere than after the call");
            return kNotRun;
        }
        return static_cast<long>(regs.rax);
    }

    // Copies size bytes into the process's page, each call after the last;
    // their address there, or 0 when they do not fit.
    unsigned long place(const void *data, size_t size)
    {
        const size_t words = (size + sizeof(long) - 1) / sizeof(long);
        if (m_page == 0 || m_used + words * sizeof(long) > kPage)
            return 0;
        const unsigned long at = m_page + m_used;
        for (size_t i = 0; i < words; ++i) {
            long word = 0;
            std::memcpy(&word, static_cast<const char *>(data) + i * sizeof(long),
                        std::min(sizeof(long), size - i * sizeof(long)));
            if (::ptrace(PTRACE_POKEDATA, m_pid, reinterpret_cast<void *>(at + i * sizeof(long)),
                         reinterpret_cast<void *>(word))
                != 0)
                return 0;
        }
        m_used += words * sizeof(long);
        return at;
    }
    unsigned long place(const char *text) { return place(text, std::strlen(text) + 1); }

    // Puts everything back and lets the process go on. False, with why,
    // when something could not be put back.
    bool detach()
    {
        if (!m_attached)
            return m_why.isEmpty();
        bool ok = true;
        if (m_page != 0) {
            const long unmapped = call(SYS_munmap, long(m_page), kPage);
            ok = unmapped == 0;
            m_page = 0;
        }
        if (m_patched) {
            ok = ::ptrace(PTRACE_POKETEXT, m_pid, reinterpret_cast<void *>(m_patchAt),
                          reinterpret_cast<void *>(m_savedWord))
                     == 0
                 && ok;
            m_patched = false;
        }
        ok = ::ptrace(PTRACE_SETREGS, m_pid, nullptr, &m_saved) == 0 && ok;
        ok = ::ptrace(PTRACE_DETACH, m_pid, nullptr, reinterpret_cast<void *>(long(m_pendingSignal))) == 0 && ok;
        m_attached = false;
        if (!ok && m_why.isEmpty())
            m_why = QStringLiteral("the process could not be put back as it was");
        return ok;
    }

    QString why() const { return m_why; }

private:
    static constexpr long kPage = 4096;

    bool failed(const QString &step)
    {
        m_why = step + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }

    // Waits for the process's next stop; false when it ended instead.
    bool waitStop(int *status)
    {
        pid_t waited = -1;
        do {
            waited = ::waitpid(m_pid, status, __WALL);
        } while (waited < 0 && errno == EINTR);
        if (waited != m_pid)
            return failed(QStringLiteral("waitpid"));
        if (WIFSTOPPED(*status))
            return true;
        m_attached = false;
        m_patched = false;
        m_page = 0;
        m_why = WIFSIGNALED(*status) ? QStringLiteral("the process was killed by signal %1").arg(WTERMSIG(*status))
                                     : QStringLiteral("the process exited with %1").arg(WEXITSTATUS(*status));
        return false;
    }

    bool runToBreakpoint()
    {
        if (::ptrace(PTRACE_CONT, m_pid, nullptr, nullptr) != 0)
            return failed(QStringLiteral("PTRACE_CONT"));
        for (;;) {
            int status = 0;
            if (!waitStop(&status))
                return false;
            if (WSTOPSIG(status) == SIGTRAP && status >> 16 == 0)
                return true;
            if (status >> 16 == 0)
                m_pendingSignal = WSTOPSIG(status);
            if (::ptrace(PTRACE_CONT, m_pid, nullptr, nullptr) != 0)
                return failed(QStringLiteral("PTRACE_CONT"));
        }
    }

    pid_t m_pid;
    bool m_attached = false;
    bool m_patched = false;
    user_regs_struct m_saved{};
    unsigned long m_patchAt = 0;
    unsigned long m_savedWord = 0;
    unsigned long m_page = 0;
    size_t m_used = 0;
    int m_pendingSignal = 0;
    QString m_why;
};

} // namespace test
