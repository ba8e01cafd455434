#include "platform/system/accountprocesses.h"

#include <QDeadlineTimer>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrk::platform::accountprocesses {

namespace {

// Beyond the bound given to the child: what its own setup and report take.
constexpr int kReportMarginMs = 2000;
constexpr long kPassPauseNs = 2 * 1000 * 1000;

enum Stage : int {
    Done = 0,
    Parent,
    Groups,
    GroupIds,
    UserIds,
    Verify,
    Limit,
    Probe,
};

struct Report
{
    int stage = -1;
    int error = 0;
    int passes = 0;
    int clean = 0;
    int others = 0;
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
    case Verify:
        return "it kept an id or a capability it must have given up";
    case Limit:
        return "its process limit could not be set";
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

qint64 nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// In the forked child: system calls only, as another thread of the parent
// may have held any lock at the fork.
[[noreturn]] void becomeAndEnd(uid_t uid, gid_t gid, pid_t parent, int out, qint64 untilMs)
{
    Report report;
    const auto finish = [&](int stage) {
        report.stage = stage;
        report.error = stage == Done ? 0 : errno;
        const ssize_t written = ::write(out, &report, sizeof report);
        ::_exit(written == ssize_t(sizeof report) ? 0 : 1);
    };
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        finish(Parent);
    // What the parent holds (the REST port's socket among it) is nothing the
    // account's processes may meet in this one.
    if (out > 3)
        ::close_range(3, unsigned(out) - 1, 0);
    ::close_range(unsigned(out) + 1, ~0u, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::setgroups(1, &gid) != 0)
        finish(Groups);
    if (::setresgid(gid, gid, gid) != 0)
        finish(GroupIds);
    if (::setresuid(uid, uid, uid) != 0)
        finish(UserIds);
    // Leaving root's ids clears every capability; proven, not assumed: one
    // left would reach other accounts' processes too.
    uid_t ids[3];
    gid_t groups[3];
    __user_cap_data_struct data[2] = {};
    if (::getresuid(&ids[0], &ids[1], &ids[2]) != 0 || ids[0] != uid || ids[1] != uid || ids[2] != uid
        || ::getresgid(&groups[0], &groups[1], &groups[2]) != 0 || groups[0] != gid || groups[1] != gid
        || groups[2] != gid || !capabilities(data) || data[0].effective || data[1].effective || data[0].permitted
        || data[1].permitted) {
        errno = EPERM;
        finish(Verify);
    }
    // The kernel counts an account's tasks by its real user id and refuses
    // a fork beyond the limit: with two, a fork succeeds only where this
    // one is the account's last.
    const rlimit limit{2, 2};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
        finish(Limit);
    const auto onlyOne = [&] {
        const pid_t probe = ::fork();
        if (probe == 0)
            ::_exit(0);
        if (probe < 0)
            return false;
        int status = 0;
        while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    };
    if (!onlyOne()) {
        if (errno != EAGAIN)
            finish(Probe);
        report.others = 1;
    }
    for (;;) {
        ::kill(-1, SIGKILL);
        ++report.passes;
        if (onlyOne()) {
            report.clean = 1;
            finish(Done);
        }
        if (errno != EAGAIN)
            finish(Probe);
        // Killed ones are counted until their parent has taken their end.
        if (nowMs() >= untilMs)
            finish(Done);
        const timespec pause{0, kPassPauseNs};
        ::nanosleep(&pause, nullptr);
    }
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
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

Ending endAll(uid_t uid, gid_t gid, int waitMs)
{
    Ending ending;
    if (uid == 0) {
        ending.error = QStringLiteral("root's processes are never ended as an account's");
        return ending;
    }
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        ending.error = QStringLiteral("no pipe to the process that ends them: %1").arg(systemError(errno));
        return ending;
    }
    const pid_t parent = ::getpid();
    const qint64 untilMs = nowMs() + waitMs;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        becomeAndEnd(uid, gid, parent, channel[1], untilMs);
    }
    const int forkError = errno;
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        ending.error = QStringLiteral("the process that ends them could not be started: %1").arg(systemError(forkError));
        return ending;
    }
    Report report;
    size_t got = 0;
    const QDeadlineTimer reportBy(waitMs + kReportMarginMs);
    while (got < sizeof report) {
        pollfd readable{channel[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(qMax<qint64>(reportBy.remainingTime(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(channel[0], reinterpret_cast<char *>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(channel[0]);
    // Whatever it does now, it is the account's and must not outlive this.
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ending.passes = report.passes;
    ending.foundOthers = report.others != 0;
    if (got != sizeof report) {
        ending.error = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL
                           ? QStringLiteral("the process that ends them ended on signal %1").arg(WTERMSIG(status))
                           : QStringLiteral("the process that ends them did not report within %1 s")
                                 .arg((waitMs + kReportMarginMs) / 1000.0);
        return ending;
    }
    if (report.stage != Done) {
        ending.error = QStringLiteral("the process that ends them could not become the account (uid %1): %2 (%3)")
                           .arg(uid)
                           .arg(QLatin1String(stageText(report.stage)), systemError(report.error));
        return ending;
    }
    ending.allEnded = report.clean != 0;
    if (!ending.allEnded)
        ending.error = QStringLiteral("the kernel still counted processes of uid %1 after %2 s").arg(uid).arg(waitMs / 1000.0);
    return ending;
}

} // namespace vrk::platform::accountprocesses
