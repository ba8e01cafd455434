// Refusing an unsigned descriptor of 16 MiB of small nodes, against
// sha256sum of the same file, both from one run:
//  - "no signature document": the signed part closed by "...", nothing after;
//  - "wrong signature": the same followed by a signature that does not hold,
//    the costlier case since the whole signed part is hashed first.
// Time is the median of the runs, ours in process beside sha256sum as a
// process; peak memory is ru_maxrss of a child that refuses the file once,
// over what it held before (sha256sum's whole peak beside it).
//
//   update_descriptor_refusal_bench [--runs 9]
//   update_descriptor_refusal_bench --refuse <file>   (the child: prints "ms before_kib after_kib")

#include "common/base/exception.h"
#include "common/update/packagedescriptor.h"
#include "support/percentiles.h"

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

// Runs argv with stderr discarded, its stdout kept when keepOutput is set.
ProcessRun runProcess(const std::vector<std::string> &argv, bool keepOutput)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (keepOutput && ::pipe(pipeFds) != 0)
        return {};
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(keepOutput ? pipeFds[1] : null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ProcessRun run;
    if (keepOutput) {
        ::close(pipeFds[1]);
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            run.output.append(buffer, size_t(n));
        ::close(pipeFds[0]);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    run.ms = double(timer.nsecsElapsed()) / 1e6;
    run.maxRssKiB = usage.ru_maxrss;
    return run;
}

long maxRssKiB()
{
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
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
    const long before = maxRssKiB();
    QElapsedTimer timer;
    timer.start();
    const bool refused = refuse(path);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!refused)
        return 1;
    std::printf("%.3f %ld %ld\n", ms, before, maxRssKiB());
    return 0;
}

// "---", then "  - a" items up to size bytes in all with tail after them.
QByteArray smallNodes(int size, const QByteArray &tail)
{
    QByteArray bytes = "---\nitems:\n";
    const QByteArray item = "  - a\n";
    bytes.reserve(size);
    while (bytes.size() + item.size() + tail.size() <= size)
        bytes += item;
    return bytes + tail;
}

struct Variant
{
    const char *name;
    QString path;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--refuse"))
        return childMain(args.at(2));
    int runs = 9;
    if (args.size() == 3 && args.at(1) == QLatin1String("--runs"))
        runs = qBound(1, args.at(2).toInt(), 101);

    QTemporaryDir dir;
    const int size = int(PackageDescriptor::maxContentSize);
    const QByteArray wrongSignature = "...\n---\nsignature: " + QByteArray(512, '0') + "\n";
    const Variant variants[] = {
        {"no signature document", dir.filePath(QStringLiteral("unsigned.yml"))},
        {"wrong signature", dir.filePath(QStringLiteral("wrongly-signed.yml"))},
    };
    const QByteArray contents[] = {smallNodes(size, "...\n"), smallNodes(size, wrongSignature)};
    for (int i = 0; i < 2; ++i) {
        QFile file(variants[i].path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents[i]) != contents[i].size()) {
            std::fprintf(stderr, "update_descriptor_refusal_bench: cannot write %s\n", qPrintable(variants[i].path));
            return 1;
        }
    }

    std::printf("Refusing an unsigned descriptor of %.1f MiB (%d small nodes) against sha256sum of the file;\n"
                "medians of %d alternating runs\n",
                contents[0].size() / 1048576.0, int(contents[0].count('\n')) - 3, runs);
    std::printf("  %-24s %12s %12s %7s\n", "", "ours", "sha256sum", "ratio");
    bool failed = false;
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

    std::printf("Peak memory (ru_maxrss of one child process each)\n");
    for (const Variant &variant : variants) {
        const ProcessRun child = runProcess(
            {QCoreApplication::applicationFilePath().toStdString(), "--refuse", variant.path.toStdString()}, true);
        const ProcessRun reference = runProcess({"sha256sum", variant.path.toStdString()}, false);
        double ms = 0;
        long before = 0;
        long after = 0;
        if (child.ms < 0 || reference.ms < 0 || std::sscanf(child.output.c_str(), "%lf %ld %ld", &ms, &before, &after) != 3) {
            failed = true;
            continue;
        }
        std::printf("  %-24s ours +%.1f MiB over its start (%.1f MiB in all, refusal %.2f ms in the child); "
                    "sha256sum %.1f MiB in all  (goal <= %ld MiB)\n",
                    variant.name, (after - before) / 1024.0, after / 1024.0, ms, reference.maxRssKiB / 1024.0,
                    kMemoryGoalMiB);
    }
    std::fflush(stdout);
    if (failed) {
        std::fprintf(stderr, "update_descriptor_refusal_bench: a run failed or a descriptor was not refused\n");
        return 1;
    }
    return 0;
}
