// Runs a program where the kernel's socket diagnostics cannot be asked: a
// seccomp filter answers socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG) with
// EACCES, for the program and everything it starts, as a container's
// filter may. Every other socket, netlink's route family included, is
// made as usual.
//
//   without_sock_diag <program> [arguments...]

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The low half of a 64-bit argument, on a little-endian machine.
constexpr unsigned argument(int index)
{
    return unsigned(offsetof(seccomp_data, args) + index * sizeof(__u64));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_sock_diag <program> [arguments...]\n");
        return 2;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    // Root may set a filter without it; anyone else needs it.
    if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        std::fprintf(stderr, "without_sock_diag: PR_SET_NO_NEW_PRIVS: %s\n", std::strerror(errno));
        return 2;
    }
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::fprintf(stderr, "without_sock_diag: seccomp: %s\n", std::strerror(errno));
        return 2;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "without_sock_diag: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
