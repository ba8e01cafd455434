// Refusing an unsigned descriptor of 16 MiB of small nodes, against
// sha256sum of the same file, both from one run:
//  - "no signature document": the signed part closed by "...", nothing after;
//  - "wrong signature": the same followed by a signature that does not hold,
//    the costlier case since the whole signed part is hashed first.
// Time is the median of the runs, ours in process beside sha256sum as a
// process. Peak memory is measured first, while this process is still small
// (a child's ru_maxrss starts from its parent's): VmHWM of a child that
// refuses the file once, over what it held before, beside sha256sum's
// ru_maxrss.
//
//   update_descriptor_refusal_bench [--runs 9]
//   update_descriptor_refusal_bench --refuse <file>   (the child: prints "ms before_kib after_kib")

#include "common/base/exception.h"
#include "common/update/packagedescriptor.h"
#include "platform/system/cryptoatexit.h"
#include "support/percentiles.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::update::PackageDescriptor;

constexpr double kTimeGoal = 2.0;
constexpr long kMemoryGoalMiB = 64;

struct ProcessRun
{
    double ms = -1;
    long maxRssKiB = 0;
    std::string output;
};

enum class Spawn {
    // posix_spawn: after a fork every page this process writes would be
    // copied, and its own timed runs would pay for that.
    ForTime,
    // fork: a child spawned without one reports this process's peak as
    // its ru_maxrss.
    ForMemory,
};

// Runs argv with stderr discarded, its stdout kept when keepOutput is set.
ProcessRun runProcess(const std::vector<std::string> &argv, bool keepOutput, Spawn spawn = Spawn::ForTime)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (keepOutput && ::pipe(pipeFds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keepOutput) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = -1;
    int spawned = 0;
    if (spawn == Spawn::ForTime) {
        spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    } else if ((pid = ::fork()) == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(keepOutput ? pipeFds[1] : null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    } else if (pid < 0) {
        spawned = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ProcessRun run;
    if (keepOutput) {
        ::close(pipeFds[1]);
        char buffer[256];
        ssize_t n = 0;
        while (spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            run.output.append(buffer, size_t(n));
        ::close(pipeFds[0]);
    }
    int status = 0;
    struct rusage usage = {};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    run.ms = double(timer.nsecsElapsed()) / 1e6;
    run.maxRssKiB = usage.ru_maxrss;
    return run;
}

// This process's own peak, not counting what it inherited across exec.
long peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// True when the descriptor was refused, as it must be.
bool refuse(const QString &path)
{
    try {
        PackageDescriptor descriptor(path, false);
    } catch (const vrk::Exception &) {
        return true;
    }
    return false;
}

int childMain(const QString &path)
{
    const long before = peakKiB();
    QElapsedTimer timer;
    timer.start();
    const bool refused = refuse(path);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!refused)
        return 1;
    std::printf("%.3f %ld %ld\n", ms, before, peakKiB());
    return 0;
}

// "---", then "  - a" items up to size bytes in all with tail after them,
// written a block at a time so that this process stays small.
bool writeSmallNodes(const QString &path, qint64 size, const QByteArray &tail, qint64 &nodes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray head = "---\nitems:\n";
    const QByteArray item = "  - a\n";
    const qint64 count = (size - head.size() - tail.size()) / item.size();
    const QByteArray block = item.repeated(16384);
    if (file.write(head) != head.size())
        return false;
    for (qint64 left = count; left > 0;) {
        const QByteArray part = left >= 16384 ? block : item.repeated(int(left));
        if (file.write(part) != part.size())
            return false;
        left -= part.size() / item.size();
    }
    nodes = count;
    return file.write(tail) == tail.size();
}

struct Variant
{
    const char *name;
    QString path;
};

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--refuse"))
        return childMain(args.at(2));
    int runs = vrk::bench::rounds(9, 1);
    if (args.size() == 3 && args.at(1) == QLatin1String("--runs"))
        runs = qBound(1, args.at(2).toInt(), 101);

    QTemporaryDir dir;
    const int size = int(PackageDescriptor::maxContentSize);
    const QByteArray wrongSignature = "...\n---\nsignature: " + QByteArray(512, '0') + "\n";
    const Variant variants[] = {
        {"no signature document", dir.filePath(QStringLiteral("unsigned.yml"))},
        {"wrong signature", dir.filePath(QStringLiteral("wrongly-signed.yml"))},
    };
    qint64 nodes = 0;
    if (!writeSmallNodes(variants[0].path, size, "...\n", nodes)
        || !writeSmallNodes(variants[1].path, size, wrongSignature, nodes)) {
        std::fprintf(stderr, "update_descriptor_refusal_bench: cannot write the descriptors\n");
        return 1;
    }
    bool failed = false;

    vrk::bench::printSmokeNote();
    std::printf("Peak memory (goal <= %ld MiB)\n", kMemoryGoalMiB);
    for (const Variant &variant : variants) {
        const ProcessRun child = runProcess(
            {QCoreApplication::applicationFilePath().toStdString(), "--refuse", variant.path.toStdString()}, true,
            Spawn::ForMemory);
        const ProcessRun reference = runProcess({"sha256sum", variant.path.toStdString()}, false, Spawn::ForMemory);
        double ms = 0;
        long before = 0;
        long after = 0;
        if (child.ms < 0 || reference.ms < 0
            || std::sscanf(child.output.c_str(), "%lf %ld %ld", &ms, &before, &after) != 3 || before < 0) {
            failed = true;
            continue;
        }
        std::printf("  %-24s ours +%.1f MiB (VmHWM %.1f MiB, refusal %.1f ms in a fresh process); "
                    "sha256sum %.1f MiB (ru_maxrss)\n",
                    variant.name, (after - before) / 1024.0, after / 1024.0, ms, reference.maxRssKiB / 1024.0);
    }

    std::printf("Time: refusing an unsigned descriptor of %.1f MiB (%lld small nodes) against sha256sum of\n"
                "the file; medians of %d alternating runs\n",
                size / 1048576.0, nodes, runs);
    std::printf("  %-24s %12s %12s %7s\n", "", "ours", "sha256sum", "ratio");
    for (const Variant &variant : variants) {
        std::vector<double> ours;
        std::vector<double> reference;
        for (int run = 0; run < runs; ++run) {
            const auto timeOurs = [&] {
                QElapsedTimer timer;
                timer.start();
                failed |= !refuse(variant.path);
                ours.push_back(double(timer.nsecsElapsed()) / 1e6);
            };
            const auto timeReference = [&] {
                const ProcessRun r = runProcess({"sha256sum", variant.path.toStdString()}, false);
                failed |= r.ms < 0;
                reference.push_back(r.ms);
            };
            if (run % 2 == 0) {
                timeOurs();
                timeReference();
            } else {
                timeReference();
                timeOurs();
            }
        }
        const double a = vrk::bench::percentiles(ours).p50;
        const double b = vrk::bench::percentiles(reference).p50;
        std::printf("  %-24s %9.2f ms %9.2f ms %6.2fx  (goal <= %.2fx)\n", variant.name, a, b, b > 0 ? a / b : 0.0,
                    kTimeGoal);
    }

    std::fflush(stdout);
    if (failed) {
        std::fprintf(stderr, "update_descriptor_refusal_bench: a run failed or a descriptor was not refused\n");
        return 1;
    }
    return 0;
}
