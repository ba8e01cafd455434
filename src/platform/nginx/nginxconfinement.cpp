#include "platform/nginx/nginxconfinement.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

// Newer than the headers of some systems we build on; the same number on
// every architecture.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

namespace vrk::platform {

namespace {

// The kernel reads these arguments as int or umode_t: a caller may put
// anything in the upper half of the register, so only the lower half is
// compared. A plain comparison of 64 bits would let such a caller past.
scmp_arg_cmp lowEquals(unsigned int argument, scmp_datum_t value)
{
    return SCMP_CMP64(argument, SCMP_CMP_MASKED_EQ, 0xffffffffu, value);
}

scmp_arg_cmp hasBits(unsigned int argument, scmp_datum_t bits)
{
    return SCMP_CMP64(argument, SCMP_CMP_MASKED_EQ, bits, bits);
}

class Rules
{
public:
    explicit Rules(scmp_filter_ctx context) : m_context(context) {}

    void add(const char *name, int number, uint32_t action, std::initializer_list<scmp_arg_cmp> arguments = {})
    {
        if (!m_failed.isEmpty())
            return;
        // Exact: a rule libseccomp would have to rewrite is no rule we wrote.
        const int rc = ::seccomp_rule_add_exact_array(m_context, action, number, unsigned(arguments.size()),
                                                      arguments.begin());
        if (rc != 0)
            m_failed = QStringLiteral("the rule for %1: %2")
                           .arg(QLatin1String(name), QString::fromLocal8Bit(std::strerror(-rc)));
    }

    // Refused where mode, argument modeArgument, asks for a set-id bit;
    // with flagsArgument, only where the call creates a file.
    void refuseSetId(const char *name, int number, unsigned int modeArgument, int flagsArgument = -1)
    {
        const int creating[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};
        for (const mode_t bit : {mode_t(S_ISUID), mode_t(S_ISGID)}) {
            if (flagsArgument < 0) {
                add(name, number, SCMP_ACT_ERRNO(EPERM), {hasBits(modeArgument, bit)});
                continue;
            }
            for (const int flag : creating)
                add(name, number, SCMP_ACT_ERRNO(EPERM),
                    {hasBits(unsigned(flagsArgument), scmp_datum_t(flag)), hasBits(modeArgument, bit)});
        }
    }

    QString failed() const { return m_failed; }

private:
    scmp_filter_ctx m_context;
    QString m_failed;
};

void addRules(Rules &rules)
{
    const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
    const uint32_t unknown = SCMP_ACT_ERRNO(ENOSYS);

    rules.refuseSetId("chmod", SCMP_SYS(chmod), 1);
    rules.refuseSetId("fchmod", SCMP_SYS(fchmod), 1);
    rules.refuseSetId("fchmodat", SCMP_SYS(fchmodat), 2);
    rules.refuseSetId("fchmodat2", __NR_fchmodat2, 2);
    rules.refuseSetId("creat", SCMP_SYS(creat), 1);
    rules.refuseSetId("open", SCMP_SYS(open), 2, 1);
    rules.refuseSetId("openat", SCMP_SYS(openat), 3, 2);
    rules.refuseSetId("mkdir", SCMP_SYS(mkdir), 1);
    rules.refuseSetId("mkdirat", SCMP_SYS(mkdirat), 2);
    rules.refuseSetId("mknod", SCMP_SYS(mknod), 1);
    rules.refuseSetId("mknodat", SCMP_SYS(mknodat), 2);
    rules.add("openat2", SCMP_SYS(openat2), unknown);

    rules.add("socket", SCMP_SYS(socket), SCMP_ACT_ERRNO(EAFNOSUPPORT), {lowEquals(0, AF_UNIX)});

    rules.add("io_uring_setup", SCMP_SYS(io_uring_setup), unknown);
    rules.add("io_uring_enter", SCMP_SYS(io_uring_enter), unknown);
    rules.add("io_uring_register", SCMP_SYS(io_uring_register), unknown);

    for (const int option : {SO_ATTACH_FILTER, SO_DETACH_FILTER, SO_LOCK_FILTER, SO_ATTACH_BPF,
                             SO_ATTACH_REUSEPORT_CBPF, SO_ATTACH_REUSEPORT_EBPF, SO_DETACH_REUSEPORT_BPF})
        rules.add("setsockopt", SCMP_SYS(setsockopt), refused,
                  {lowEquals(1, SOL_SOCKET), lowEquals(2, scmp_datum_t(option))});

    // Answered as done, so that nginx's own call neither takes effect nor
    // fills its log with an alert. The kernel reads all of arg2.
    rules.add("prctl", SCMP_SYS(prctl), SCMP_ACT_ERRNO(0),
              {lowEquals(0, PR_SET_DUMPABLE), SCMP_CMP64(1, SCMP_CMP_NE, 0)});

    rules.add("ptrace", SCMP_SYS(ptrace), refused);
    rules.add("process_vm_readv", SCMP_SYS(process_vm_readv), refused);
    rules.add("process_vm_writev", SCMP_SYS(process_vm_writev), refused);
    rules.add("pidfd_getfd", SCMP_SYS(pidfd_getfd), refused);
}

// The kernel's instructions of the filter libseccomp built, read back from
// a memory file: libseccomp 2.5 exports to a descriptor only.
bool exportProgram(scmp_filter_ctx context, QByteArray *program, QString *error)
{
    const int fd = ::memfd_create("nginx-seccomp", MFD_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("no memory file to export it to: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int rc = ::seccomp_export_bpf(context, fd);
    const off_t size = rc == 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    bool ok = rc == 0 && size > 0 && size % off_t(sizeof(sock_filter)) == 0
              && size / off_t(sizeof(sock_filter)) <= BPF_MAXINSNS;
    if (ok) {
        program->resize(int(size));
        ok = ::pread(fd, program->data(), size_t(size), 0) == size;
    }
    ::close(fd);
    if (!ok)
        *error = rc != 0 ? QStringLiteral("its export failed: ") + QString::fromLocal8Bit(std::strerror(-rc))
                         : QStringLiteral("its export is no whole program of at most %1 instructions")
                               .arg(BPF_MAXINSNS);
    return ok;
}

} // namespace

NginxConfinement NginxConfinement::build()
{
    NginxConfinement confinement;
    QString why;
    const scmp_filter_ctx context = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!context) {
        why = QStringLiteral("libseccomp could not start one");
    } else {
        // The rules name this architecture's numbers; a call of another
        // goes past them. libseccomp 2.5.4 sends x32's (this architecture
        // with bit 30 set in the number) to this action too, as it does
        // the calls of an architecture the filter does not name.
        const int rc = ::seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
        if (rc != 0)
            why = QStringLiteral("its action for other architectures: ") + QString::fromLocal8Bit(std::strerror(-rc));
        Rules rules(context);
        if (why.isEmpty()) {
            addRules(rules);
            why = rules.failed();
        }
        if (why.isEmpty())
            exportProgram(context, &confinement.m_program, &why);
        ::seccomp_release(context);
    }
    if (!why.isEmpty()) {
        confinement.m_program.clear();
        confinement.m_error = QStringLiteral("nginx's seccomp filter cannot be built: ") + why;
    }
    return confinement;
}

NginxConfinement NginxConfinement::none()
{
    NginxConfinement confinement;
    confinement.m_confines = false;
    return confinement;
}

int NginxConfinement::apply(Step *step) const
{
    Step failed = NoStep;
    int error = 0;
    if (!m_confines) {
        // Nothing to do.
    } else if (!isValid() || m_program.isEmpty()) {
        failed = NotBuilt;
        error = EINVAL;
    } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        failed = NoNewPrivileges;
        error = errno;
    } else {
        sock_fprog program{};
        program.len = static_cast<unsigned short>(size_t(m_program.size()) / sizeof(sock_filter));
        // constData() of a shared array copies nothing.
        program.filter = reinterpret_cast<sock_filter *>(const_cast<char *>(m_program.constData()));
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
            failed = Filter;
            error = errno;
        }
    }
    if (step)
        *step = failed;
    return error;
}

} // namespace vrk::platform
