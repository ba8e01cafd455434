// Runs a program where it can install no seccomp filter of its own, as in a
// container whose own filter refuses one: for tests of what a program does
// when its filter cannot be built or installed. Everything else passes.
//
//   refuse_seccomp filters <program> [arguments...]
//       seccomp(SECCOMP_SET_MODE_FILTER) and prctl(PR_SET_SECCOMP) answer
//       EACCES; the kernel's other answers (which actions it knows, say)
//       stay;
//   refuse_seccomp all <program> [arguments...]
//       every seccomp(2) call answers EACCES too.
//
// Exits 126 when its own filter cannot be set, 127 when the program cannot
// run.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const bool all = argc >= 3 && std::strcmp(argv[1], "all") == 0;
    if (argc < 3 || (!all && std::strcmp(argv[1], "filters") != 0)) {
        std::fprintf(stderr, "usage: refuse_seccomp filters|all <program> [arguments...]\n");
        return 2;
    }
    constexpr unsigned int kArch = offsetof(seccomp_data, arch);
    constexpr unsigned int kNumber = offsetof(seccomp_data, nr);
    // Its lower half, on this little-endian architecture.
    constexpr unsigned int kFirstArgument = offsetof(seccomp_data, args);
    // Jumps count the instructions they skip.
    sock_filter program[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 1, 0),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 2, 4),
        /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SECCOMP_SET_MODE_FILTER, 3, static_cast<__u8>(all ? 3 : 2)),
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 1, 0),
        /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        std::fprintf(stderr, "refuse_seccomp: no filter: %s\n", std::strerror(errno));
        return 126;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "refuse_seccomp: %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
