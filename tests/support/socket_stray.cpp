// Plays what a taken-over nginx worker can leave: a process of the
// workers' account copies the REST port's listening socket out of a worker
// (pidfd_getfd) and hands it (SCM_RIGHTS) to a process of another account,
// which keeps it, tries to take the stop's filter off once the socket has
// stopped listening, may have it listen again then, and writes down
// whatever a client sends it.
//
//   socket_stray <worker pid> <worker fd> <uid> <gid> <holder uid> <holder gid> <hold|relisten> <report file>
//
// Prints "holder <pid>" once the holder has the socket, then runs until its
// standard input closes; the holder ends with it (and with this process).
// The report gets "detached" when the filter came off, "relistened" when
// the socket listens again, "received <bytes>" for each piece read.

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

int receiveDescriptor(int channel)
{
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1)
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

[[noreturn]] void hold(int channel, int report, pid_t parent, bool relisten)
{
    const int fd = receiveDescriptor(channel);
    if (fd < 0)
        ::_exit(3);
    char said[32];
    std::snprintf(said, sizeof said, "holder %d\n", int(::getpid()));
    (void)!::write(STDOUT_FILENO, said, std::strlen(said));
    bool detached = false;
    bool relistened = false;
    for (;;) {
        if (::getppid() != parent)
            ::_exit(0);
        if (!listening(fd)) {
            // Once the stop has shut the socket down: its filter was locked
            // by then. (Between the filter and its lock there are two
            // system calls, which a holder may race; the stop then fails.)
            if (!detached && ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &kUnused, sizeof kUnused) == 0) {
                detached = true;
                note(report, "detached");
            }
            if (relisten && ::listen(fd, 16) == 0 && !relistened) {
                relistened = true;
                note(report, "relistened");
            }
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) != 1 || !listening(fd))
            continue;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        pollfd readable{client, POLLIN, 0};
        char data[4096];
        if (::poll(&readable, 1, 2000) == 1) {
            const ssize_t n = ::recv(client, data, sizeof data, 0);
            if (n > 0)
                note(report, "received " + std::string(data, size_t(n)));
        }
        ::close(client);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: socket_stray <worker pid> <worker fd> <uid> <gid> <holder uid> <holder gid> "
                             "<hold|relisten> <report file>\n");
        return 2;
    }
    const pid_t worker = pid_t(std::atol(argv[1]));
    const int workerFd = std::atoi(argv[2]);
    const uid_t uid = uid_t(std::atol(argv[3]));
    const gid_t gid = gid_t(std::atol(argv[4]));
    const uid_t holderUid = uid_t(std::atol(argv[5]));
    const gid_t holderGid = gid_t(std::atol(argv[6]));
    const bool relisten = std::strcmp(argv[7], "relisten") == 0;
    const int report = ::open(argv[8], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (report < 0)
        return 2;
    const int pidfd = int(::syscall(SYS_pidfd_open, worker, 0));
    int channel[2];
    if (pidfd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return 2;
    const pid_t self = ::getpid();

    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(channel[0]);
        if (!become(holderUid, holderGid))
            ::_exit(3);
        // Set after the change of account, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        hold(channel[1], report, self, relisten);
    }
    ::close(channel[1]);

    // The copy is taken as the worker's own account, as the kernel allows
    // only a process that could trace the worker.
    const pid_t thief = ::fork();
    if (thief == 0) {
        if (!become(uid, gid))
            ::_exit(3);
        const int copy = int(::syscall(SYS_pidfd_getfd, pidfd, workerFd, 0));
        if (copy < 0) {
            std::fprintf(stderr, "pidfd_getfd: %s\n", std::strerror(errno));
            ::_exit(4);
        }
        ::_exit(sendDescriptor(channel[0], copy) ? 0 : 5);
    }
    int status = 0;
    ::waitpid(thief, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        return 4;
    }
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return 0;
}
