#include "platform/system/accountprocesses.h"

#include <QDeadlineTimer>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrk::platform::accountprocesses {

namespace {

// Far above any pid_max: beyond it a count is not asked further.
constexpr rlim_t kCountCeiling = rlim_t(1) << 23;
constexpr char kCount = 'c';
constexpr char kEnd = 'k';

enum Stage : int {
    Done = 0,
    Parent,
    Groups,
    GroupIds,
    UserIds,
    Dumpable,
    Verify,
    Probe,
};

struct Reply
{
    int stage = -1;
    int error = 0;
    qint64 count = -1;
};

const char *stageText(int stage)
{
    switch (stage) {
    case Parent:
        return "its starter ended first";
    case Groups:
        return "setgroups failed";
    case GroupIds:
        return "setresgid failed";
    case UserIds:
        return "setresuid failed";
    case Dumpable:
        return "it could not be made undumpable";
    case Verify:
        return "it kept an id, a group, a capability or its dumpability, which it must have given up";
    case Probe:
        return "the kernel's count of the account's processes could not be asked";
    default:
        return "it ended before it reported";
    }
}

bool capabilities(__user_cap_data_struct data[2], pid_t pid = 0)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, pid};
    return ::syscall(SYS_capget, &header, data) == 0;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// In the forked child: system calls only, as another thread of the parent
// may have held any lock at the fork.

void send(int channel, const Reply &reply)
{
    if (::send(channel, &reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply))
        ::_exit(1);
}

// Whether a fork fits under a soft limit of `limit` tasks for the account:
// the kernel refuses it (EAGAIN) once the account's tasks, this one
// included, reach the limit. False with errno for any other refusal.
bool fits(rlim_t limit, bool *fit)
{
    rlimit bounds{};
    if (::getrlimit(RLIMIT_NPROC, &bounds) != 0)
        return false;
    bounds.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NPROC, &bounds) != 0)
        return false;
    const pid_t probe = ::fork();
    if (probe == 0)
        ::_exit(0);
    if (probe < 0) {
        if (errno != EAGAIN)
            return false;
        *fit = false;
        return true;
    }
    int status = 0;
    while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
    }
    *fit = true;
    return true;
}

// The account's tasks but this one: the smallest limit a fork fits under,
// less this task and the fork. -1 with errno when the kernel would not say.
// Only the soft limit moves: raising the hard one takes CAP_SYS_RESOURCE.
qint64 countOthers()
{
    rlimit bounds{};
    if (::getrlimit(RLIMIT_NPROC, &bounds) != 0)
        return -1;
    const rlim_t ceiling = qMin<rlim_t>(bounds.rlim_max, kCountCeiling);
    bool fit = false;
    if (!fits(2, &fit))
        return -1;
    if (fit)
        return 0;
    // A fork refused even at the ceiling is refused for another reason (a
    // control group's pids limit), or the account has more tasks than the
    // limit lets this one count.
    if (!fits(ceiling, &fit))
        return -1;
    if (!fit) {
        errno = EAGAIN;
        return -1;
    }
    rlim_t low = 2;
    rlim_t high = 4;
    for (;;) {
        high = qMin(high, ceiling);
        if (!fits(high, &fit))
            return -1;
        if (fit)
            break;
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const rlim_t middle = low + (high - low) / 2;
        if (!fits(middle, &fit))
            return -1;
        (fit ? high : low) = middle;
    }
    return qint64(high) - 2;
}

[[noreturn]] void become(uid_t uid, gid_t gid, bool endAtOnce, pid_t parent, int channel)
{
    Reply reply;
    const auto fail = [&](int stage) {
        reply.stage = stage;
        reply.error = errno;
        send(channel, reply);
        ::_exit(1);
    };
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        fail(Parent);
    // What the parent holds (the REST port's socket among it) is nothing the
    // account's processes may meet in this one.
    if (channel > 3)
        ::close_range(3, unsigned(channel) - 1, 0);
    ::close_range(unsigned(channel) + 1, ~0u, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::setgroups(1, &gid) != 0)
        fail(Groups);
    if (::setresgid(gid, gid, gid) != 0)
        fail(GroupIds);
    // The saved id stays root's until this is undumpable: until then no
    // process of the account may trace it (ptrace wants all three ids), and
    // the change of the effective id made it as dumpable as
    // fs.suid_dumpable says. Its memory is the core's, secrets and all.
    if (::setresuid(uid, uid, 0) != 0)
        fail(UserIds);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        fail(Dumpable);
    if (::setresuid(uid, uid, uid) != 0)
        fail(UserIds);
    // The id change cleared the parent-death signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        fail(Parent);
    // Proven, not assumed: a capability left would reach other accounts'
    // processes too, a group left what that group may.
    uid_t ids[3];
    gid_t groupIds[3];
    gid_t groups[2] = {};
    __user_cap_data_struct data[2] = {};
    if (::getresuid(&ids[0], &ids[1], &ids[2]) != 0 || ids[0] != uid || ids[1] != uid || ids[2] != uid
        || ::getresgid(&groupIds[0], &groupIds[1], &groupIds[2]) != 0 || groupIds[0] != gid || groupIds[1] != gid
        || groupIds[2] != gid || ::getgroups(2, groups) != 1 || groups[0] != gid || !capabilities(data)
        || data[0].effective || data[1].effective || data[0].permitted || data[1].permitted
        || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
        errno = EPERM;
        fail(Verify);
    }
    reply.count = countOthers();
    if (reply.count < 0)
        fail(Probe);
    if (endAtOnce)
        ::kill(-1, SIGKILL);
    reply.stage = Done;
    send(channel, reply);
    for (;;) {
        char command = 0;
        const ssize_t got = ::recv(channel, &command, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The parent let go, or ended.
        if (got != 1)
            ::_exit(0);
        if (command == kEnd)
            ::kill(-1, SIGKILL);
        reply.count = countOthers();
        reply.stage = reply.count < 0 ? Probe : Done;
        reply.error = reply.count < 0 ? errno : 0;
        send(channel, reply);
    }
}

// A whole reply within the deadline, or false.
bool receive(int channel, Reply *reply, const QDeadlineTimer &deadline)
{
    size_t got = 0;
    while (got < sizeof *reply) {
        pollfd readable{channel, POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(qMax<qint64>(deadline.remainingTime(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(channel, reinterpret_cast<char *>(reply) + got, sizeof *reply - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

} // namespace

QString missingMeans()
{
    __user_cap_data_struct data[2] = {};
    // A set that cannot be read is not known to lack anything.
    if (!capabilities(data))
        return QString();
    QStringList missing;
    const struct
    {
        int capability;
        const char *name;
    } needed[] = {{CAP_SETUID, "CAP_SETUID"}, {CAP_SETGID, "CAP_SETGID"}};
    for (const auto &one : needed) {
        if ((data[one.capability / 32].effective & (__u32(1) << (one.capability % 32))) == 0)
            missing << QLatin1String(one.name);
    }
    return missing.join(QStringLiteral(" and "));
}

Ender::~Ender()
{
    finish();
}

Ender::Ender(Ender &&other) noexcept
    : m_pid(other.m_pid), m_commands(other.m_commands), m_replies(other.m_replies), m_uid(other.m_uid),
      m_first(other.m_first), m_wasEnded(other.m_wasEnded)
{
    other.m_pid = -1;
    other.m_commands = other.m_replies = -1;
}

Ender &Ender::operator=(Ender &&other) noexcept
{
    if (this != &other) {
        finish();
        m_pid = other.m_pid;
        m_commands = other.m_commands;
        m_replies = other.m_replies;
        m_uid = other.m_uid;
        m_first = other.m_first;
        m_wasEnded = other.m_wasEnded;
        other.m_pid = -1;
        other.m_commands = other.m_replies = -1;
    }
    return *this;
}

bool Ender::start(uid_t uid, gid_t gid, Begin begin, int waitMs, QString *error)
{
    finish();
    m_first = -1;
    m_wasEnded = false;
    if (uid == 0) {
        *error = QStringLiteral("root's processes are never ended as an account's");
        return false;
    }
    // A socket, not a pipe: a write to a child that has ended fails rather
    // than raising SIGPIPE.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        *error = QStringLiteral("no channel to the process that ends them: %1").arg(systemError(errno));
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        become(uid, gid, begin == Begin::CountAndEnd, parent, channel[1]);
    }
    const int forkError = errno;
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        *error = QStringLiteral("the process that ends them could not be started: %1").arg(systemError(forkError));
        return false;
    }
    m_pid = child;
    m_commands = m_replies = channel[0];
    m_uid = uid;
    Reply reply;
    if (!receive(m_replies, &reply, QDeadlineTimer(waitMs))) {
        int status = 0;
        // Reaped here, it is not signalled again: its pid may be anyone's.
        const bool reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
        m_wasEnded = reaped && WIFSIGNALED(status);
        if (reaped)
            m_pid = -1;
        finish();
        *error = m_wasEnded ? QStringLiteral("the process that ends them was ended by signal %1 as it became the "
                                             "account (uid %2)")
                                  .arg(WTERMSIG(status))
                                  .arg(uid)
                            : QStringLiteral("the process that ends them did not become the account (uid %1) within %2 s")
                                  .arg(uid)
                                  .arg(waitMs / 1000.0);
        return false;
    }
    if (reply.stage != Done) {
        finish();
        *error = QStringLiteral("the process that ends them could not become the account (uid %1): %2 (%3)")
                     .arg(uid)
                     .arg(QLatin1String(stageText(reply.stage)), systemError(reply.error));
        return false;
    }
    m_first = reply.count;
    return true;
}

qint64 Ender::count(int waitMs, QString *error)
{
    return ask(kCount, waitMs, error);
}

qint64 Ender::endAll(int waitMs, QString *error)
{
    return ask(kEnd, waitMs, error);
}

qint64 Ender::ask(char command, int waitMs, QString *error)
{
    if (m_pid <= 0) {
        *error = QStringLiteral("no process has become the account");
        return -1;
    }
    Reply reply;
    if (::send(m_commands, &command, 1, MSG_NOSIGNAL) != 1 || !receive(m_replies, &reply, QDeadlineTimer(waitMs))) {
        // A process of the account may end or stop it: it is the account's.
        const pid_t pid = m_pid;
        int status = 0;
        pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
        const bool endedItself = reaped == m_pid;
        if (!endedItself) {
            ::kill(m_pid, SIGKILL);
            while ((reaped = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
        m_wasEnded = endedItself && WIFSIGNALED(status);
        finish();
        if (!endedItself)
            *error = QStringLiteral("the process %1 that ends them, the account's, did not answer within %2 s")
                         .arg(pid)
                         .arg(waitMs / 1000.0);
        else if (WIFSIGNALED(status))
            *error = QStringLiteral("the process %1 that ends them, the account's, was ended by signal %2")
                         .arg(pid)
                         .arg(WTERMSIG(status));
        else
            *error = QStringLiteral("the process %1 that ends them, the account's, ended before it answered").arg(pid);
        return -1;
    }
    if (reply.stage != Done) {
        *error = QStringLiteral("the kernel's count of the processes of uid %1 could not be asked: %2")
                     .arg(m_uid)
                     .arg(systemError(reply.error));
        return -1;
    }
    return reply.count;
}

void Ender::finish()
{
    if (m_commands >= 0)
        ::close(m_commands);
    m_commands = m_replies = -1;
    if (m_pid > 0) {
        // Whatever it does now, it is the account's and must not outlive this.
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

} // namespace vrk::platform::accountprocesses
