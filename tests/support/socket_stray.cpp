// Plays what a process that got hold of a copy of the REST port's
// listening socket can do with it: root copies the socket out of an nginx
// worker (pidfd_getfd, which root's CAP_SYS_PTRACE allows on a worker that
// is not dumpable) and hands it (SCM_RIGHTS) to a process of another
// account. That holder, by mode:
//   hold      takes it, and tries to take the stop's filter off once the
//             socket has stopped listening;
//   relisten  as hold, and has it listen again then;
//   lock      takes it and locks its still-empty filter at once, so that
//             no filter can be put on it any more;
//   inflight  never takes it: the copy stays in flight in a local socket
//             of the holder's, which no descriptor table shows;
//   inflight-relisten  as inflight, but peeks at the message (which hands
//             a copy of the descriptor out and leaves it in flight), has
//             the socket listen again once the stop shut it down, and
//             closes the peeked descriptor again.
// Each writes down whatever a client sends it.
//
//   socket_stray <worker pid> <worker fd> <holder uid> <holder gid> <mode> <report file>
//
// Prints "holder <pid>" once the holder has the copy as its mode says,
// then runs until its standard input closes; the holder ends with it (and
// with this process). The report gets "detached" when the filter came off,
// "relistened" when the socket listens again, "received <bytes>" for each
// piece read.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool become(uid_t uid, gid_t gid)
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

void note(int report, const std::string &line)
{
    const std::string text = line + "\n";
    (void)!::write(report, text.data(), text.size());
}

bool sendDescriptor(int channel, int fd)
{
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, 0) == 1;
}

int receiveDescriptor(int channel, int flags)
{
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT | flags) != 1)
        return -1;
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

const int kUnused = 0;

bool listening(int fd)
{
    int on = 0;
    socklen_t length = sizeof on;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &length) == 0 && on != 0;
}

void serveOnce(int fd, int report)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) != 1 || !listening(fd))
        return;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    pollfd readable{client, POLLIN, 0};
    char data[4096];
    if (::poll(&readable, 1, 2000) == 1) {
        const ssize_t n = ::recv(client, data, sizeof data, 0);
        if (n > 0)
            note(report, "received " + std::string(data, size_t(n)));
    }
    ::close(client);
}

void sayHolder()
{
    char said[32];
    std::snprintf(said, sizeof said, "holder %d\n", int(::getpid()));
    (void)!::write(STDOUT_FILENO, said, std::strlen(said));
}

[[noreturn]] void hold(int channel, int report, pid_t parent, const std::string &mode)
{
    const bool inFlight = mode == "inflight" || mode == "inflight-relisten";
    const bool relisten = mode == "relisten" || mode == "inflight-relisten";
    int fd = -1;
    if (!inFlight) {
        fd = receiveDescriptor(channel, 0);
        if (fd < 0)
            ::_exit(3);
        const int on = 1;
        if (mode == "lock" && ::setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &on, sizeof on) != 0)
            ::_exit(3);
        sayHolder();
    }
    bool detached = false;
    bool relistened = false;
    for (;;) {
        if (::getppid() != parent)
            ::_exit(0);
        if (mode == "inflight") {
            ::usleep(20000);
            continue;
        }
        // A peek hands out a copy and leaves the message, and the socket
        // in it, in flight.
        const int peeked = inFlight ? receiveDescriptor(channel, MSG_PEEK) : -1;
        const int held = inFlight ? peeked : fd;
        if (held < 0) {
            ::usleep(20000);
            continue;
        }
        if (!listening(held)) {
            // Once the stop has shut the socket down: its filter was locked
            // by then.
            if (!detached && ::setsockopt(held, SOL_SOCKET, SO_DETACH_FILTER, &kUnused, sizeof kUnused) == 0) {
                detached = true;
                note(report, "detached");
            }
            if (relisten && ::listen(held, 16) == 0 && !relistened) {
                relistened = true;
                note(report, "relistened");
            }
        }
        serveOnce(held, report);
        if (peeked >= 0)
            ::close(peeked);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: socket_stray <worker pid> <worker fd> <holder uid> <holder gid> "
                             "<hold|relisten|lock|inflight|inflight-relisten> <report file>\n");
        return 2;
    }
    const pid_t worker = pid_t(std::atol(argv[1]));
    const int workerFd = std::atoi(argv[2]);
    const uid_t holderUid = uid_t(std::atol(argv[3]));
    const gid_t holderGid = gid_t(std::atol(argv[4]));
    const std::string mode = argv[5];
    if (mode != "hold" && mode != "relisten" && mode != "lock" && mode != "inflight" && mode != "inflight-relisten")
        return 2;
    const bool inFlight = mode == "inflight" || mode == "inflight-relisten";
    const int report = ::open(argv[6], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (report < 0)
        return 2;
    const int pidfd = int(::syscall(SYS_pidfd_open, worker, 0));
    int channel[2];
    int ready[2];
    if (pidfd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0
        || ::pipe2(ready, O_CLOEXEC) != 0)
        return 2;
    const pid_t self = ::getpid();

    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(channel[0]);
        if (!become(holderUid, holderGid))
            ::_exit(3);
        // Set after the change of account, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self)
            ::_exit(0);
        // The copy is sent only to a holder of the other account.
        ::close(ready[0]);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(3);
        ::close(ready[1]);
        // A receiver waits for the copy; one in flight does not look.
        if (!inFlight) {
            pollfd ready{channel[1], POLLIN, 0};
            if (::poll(&ready, 1, 30000) != 1)
                ::_exit(3);
        }
        hold(channel[1], report, self, mode);
    }
    ::close(channel[1]);
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        return 3;
    }
    ::close(ready[0]);

    // As root: a worker that is not dumpable lets only a tracer with
    // CAP_SYS_PTRACE take its descriptors.
    const int copy = int(::syscall(SYS_pidfd_getfd, pidfd, workerFd, 0));
    const bool sent = copy >= 0 && sendDescriptor(channel[0], copy);
    if (copy < 0)
        std::fprintf(stderr, "pidfd_getfd: %s\n", std::strerror(errno));
    if (copy >= 0)
        ::close(copy);
    // From here on the holder's end of the pair alone holds what is in
    // flight.
    ::close(channel[0]);
    if (!sent) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        return 4;
    }
    if (inFlight) {
        char said[32];
        std::snprintf(said, sizeof said, "holder %d\n", int(holder));
        (void)!::write(STDOUT_FILENO, said, std::strlen(said));
    }
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return 0;
}
