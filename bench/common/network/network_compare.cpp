// Side-by-side figures from one run:
//  - downloading one large file from a local nginx over HTTPS with
//    vrk::HttpDownloader against `curl -o`: MB/s and peak memory;
//  - vrk::FileHasher computing md5, sha1 and sha256 of one file in one pass
//    against md5sum, sha1sum and sha256sum run one after another.
//
//   network_compare_bench [--size-mib 256] [--runs 3]
//
// Each side runs --runs times, alternating; the best time of each is shown.
// The file is in the page cache for every run, so both sides read the same.
#include "common/base/coreapplication.h"
#include "common/network/filehasher.h"
#include "common/network/httpdownloader.h"
#include "platform/system/cryptoatexit.h"
#include "support/nginx_https_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ok is true only when the child exited normally with status 0.
struct ChildRun
{
    bool ok = false;
    double seconds = 0;
    long maxRssKiB = 0;
};

// fork/exec/wait4, so the child's own peak memory is known.
ChildRun runChild(const std::vector<std::string> &argv, const std::string &stdoutPath)
{
    // args points into the caller's strings, which stay alive until wait4 returns; execvp needs
    // non-const char pointers. The timer starts before fork, so process start-up is part of the
    // child's time.
    ChildRun run;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    // In the child, stdout goes to stdoutPath, and execvp searches PATH. If exec fails, the child
    // exits with 127, which makes ok false.
    if (pid == 0) {
        const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // A failed fork or wait4 returns ok = false with zero seconds.
    if (pid < 0)
        return run;
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    if (::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // On Linux, ru_maxrss is in KiB and is the child's own peak, unaffected by this process.
    run.maxRssKiB = usage.ru_maxrss;
    return run;
}

// A high-water mark for this whole process; it never goes down between calls.
long selfMaxRssKiB()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fills 256 KiB blocks with a shift-and-xor generator whose state carries across blocks, so no
// block repeats the one before. Because size is a whole number of MiB, every write is a full
// block, for example 1024 blocks for 256 MiB.
bool writeLargeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(256 * 1024, Qt::Uninitialized);
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (qint64 written = 0; written < size; written += block.size()) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (int i = 0; i < block.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

double mbPerSecond(qint64 bytes, double seconds)
{
    // Decimal megabytes, while sizes are in MiB. 256 MiB is 268.4 MB, so 2 s reads as 134.2 MB/s.
    return seconds > 0 ? bytes / 1e6 / seconds : 0;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    vrk::CoreApplication app(argc, argv);
    int sizeMiB = 256;
    int runs = 3;
    // Options are read in pairs. Unknown names and a trailing lone argument are ignored; atoi of
    // bad text gives 0, which the qMax below raises to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMiB = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    sizeMiB = qMax(1, sizeMiB);
    runs = qMax(1, runs);
    const qint64 size = qint64(sizeMiB) * 1024 * 1024;

    // Before anything large is allocated, so the figure is the downloader's.
    const long baselineRss = selfMaxRssKiB();

    test::NginxHttpsServer nginx;
    QString error;
    if (!nginx.start(&error)) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(error));
        return 1;
    }
    const QString source = nginx.documentRoot() + "/large.bin";
    if (!writeLargeFile(source, size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    QTemporaryDir work;
    // curl gets the CA through --cacert. The downloader gets it through the default TLS
    // configuration set below, before the downloader is constructed.
    const QString caPath = work.filePath("ca.pem");
    {
        QFile ca(caPath);
        ca.open(QIODevice::WriteOnly);
        ca.write(nginx.caCertificate().toPem());
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(nginx.caCertificate());
    QSslConfiguration::setDefaultConfiguration(tls);

    vrk::HttpDownloader downloader;
    downloader.start();
    const QUrl url = nginx.url("/large.bin");
    const QString oursPath = work.filePath("ours.bin");
    const QString curlPath = work.filePath("curl.bin");

    double oursBest = 0;
    double curlBest = 0;
    long curlRss = 0;
    // Each run downloads with ours and then with curl, keeping the minimum time per side. The
    // output size is checked every time, so a truncated download ends the program.
    for (int run = 0; run < runs; ++run) {
        QFile target(oursPath);
        if (!target.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot open %s\n", qPrintable(oursPath));
            return 1;
        }
        vrk::DownloadRequest request;
        QElapsedTimer timer;
        timer.start();
        const bool ok = downloader.downloadAndWait(url, &target, &request);
        const double seconds = timer.nsecsElapsed() / 1e9;
        target.close();
        if (!ok || QFileInfo(oursPath).size() != size) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        oursBest = run == 0 ? seconds : qMin(oursBest, seconds);

        const ChildRun curl = runChild({"curl", "-s", "-S", "--cacert", caPath.toStdString(), "-o",
                                        curlPath.toStdString(), url.toString().toStdString()},
                                       "/dev/null");
        if (!curl.ok || QFileInfo(curlPath).size() != size) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curlBest = run == 0 ? curl.seconds : qMin(curlBest, curl.seconds);
        // curl's peak is the largest over all runs.
        curlRss = qMax(curlRss, curl.maxRssKiB);
    }
    // Read after every run; subtracting baselineRss below removes what start-up had already used.
    const long oursRss = selfMaxRssKiB();
    downloader.stop();
    QFile::remove(curlPath);

    std::printf("Download of %d MiB over HTTPS from local nginx (best of %d)\n", sizeMiB, runs);
    std::printf("  %-22s %10s %14s\n", "", "MB/s", "peak RSS MiB");
    std::printf("  %-22s %10.1f %14.1f  (growth over start-up: %.1f MiB)\n", "vrk::HttpDownloader",
                mbPerSecond(size, oursBest), oursRss / 1024.0, (oursRss - baselineRss) / 1024.0);
    std::printf("  %-22s %10.1f %14.1f\n", "curl -o", mbPerSecond(size, curlBest), curlRss / 1024.0);
    // With equal sizes, curlBest / oursBest equals ours MB/s over curl MB/s. For example, 1.0 s
    // for ours and 0.9 s for curl gives 0.90x.
    std::printf("  throughput ratio ours/curl: %.2fx (goal >= 0.90x)\n\n", curlBest / oursBest);

    // Hashing: the same file, warm in the page cache for both sides.
    readAll(oursPath).size();
    const QSet<QCryptographicHash::Algorithm> algorithms = {QCryptographicHash::Md5, QCryptographicHash::Sha1,
                                                            QCryptographicHash::Sha256};
    double hasherBest = 0;
    double toolsBest = 0;
    QMap<QString, QByteArray> ours;
    QMap<QString, QByteArray> tools;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        // The hasher's time includes opening the file and reading it in 1 MiB chunks; the chunk is
        // shrunk to n for a short final read.
        vrk::FileHasher hasher(algorithms);
        QFile input(oursPath);
        if (!input.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(oursPath));
            return 1;
        }
        std::string chunk;
        for (;;) {
            chunk.resize(1024 * 1024);
            const qint64 n = input.read(&chunk[0], qint64(chunk.size()));
            if (n <= 0)
                break;
            chunk.resize(size_t(n));
            hasher.addData(chunk);
        }
        ours = hasher.result();
        const double seconds = timer.nsecsElapsed() / 1e9;
        hasherBest = run == 0 ? seconds : qMin(hasherBest, seconds);

        // The tools' time is the sum of three separate child runs, each reading the whole file.
        double total = 0;
        for (const char *tool : {"md5sum", "sha1sum", "sha256sum"}) {
            const QString out = work.filePath(QString::fromLatin1(tool) + ".out");
            const ChildRun child = runChild({tool, oursPath.toStdString()}, out.toStdString());
            if (!child.ok) {
                std::fprintf(stderr, "%s failed\n", tool);
                return 1;
            }
            total += child.seconds;
            // The digest is the first space-separated field of the tool output, keyed by the tool
            // name without "sum", for example md5. The map comparison below requires FileHasher's
            // keys and hex form to match these.
            tools.insert(QString::fromLatin1(tool).remove("sum"), readAll(out).split(' ').value(0));
        }
        toolsBest = run == 0 ? total : qMin(toolsBest, total);
    }
    // ours and tools hold the last run's digests; earlier runs are overwritten.
    if (ours != tools) {
        std::fprintf(stderr, "digests differ from the tools'\n");
        return 1;
    }
    std::printf("md5 + sha1 + sha256 of %d MiB (best of %d)\n", sizeMiB, runs);
    std::printf("  %-34s %8.3f s %10.1f MB/s\n", "vrk::FileHasher (one pass)", hasherBest, mbPerSecond(size, hasherBest));
    std::printf("  %-34s %8.3f s %10.1f MB/s\n", "md5sum; sha1sum; sha256sum", toolsBest, mbPerSecond(size, toolsBest));
    // Like the download ratio, tools time over ours, so 2.00x means one pass is twice as fast as
    // the three tools together.
    std::printf("  speed ratio ours/tools: %.2fx (goal >= 2.00x)\n", toolsBest / hasherBest);
    return 0;
}
