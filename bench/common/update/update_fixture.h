#pragma once
// Generated package files for the update benchmarks, their zip, and timed
// runs of the command-line tools they are set against.
//
//   const std::vector<vrk::bench::PackageSource> sources = vrk::bench::packageSources();
//   if (!vrk::bench::writeZip(zip, sources, true)) ...
//   const double s = vrk::bench::runTool({"unzip", "-q", zip.toStdString(), "-d", folder});

#include "support/smoke.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrk::bench {

inline const int kPackageFiles = rounds(64, 4);
inline const int kPackageFileSize = rounds(4, 1) * 1024 * 1024;

struct PackageSource
{
    QString hash;
    QByteArray data;
};

// One fixed sequence for the whole program, so every run of a benchmark
// writes the same bytes.
inline quint64 nextRandom()
{
    static quint64 state = 0x9e3779b97f4a7c15ull;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

inline QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint64 *>(data.data());
    for (int i = 0; i < size / 8; ++i)
        words[i] = nextRandom();
    return data;
}

// Lines of words from a small vocabulary: compresses about as well as logs
// or signature text.
inline QByteArray textBytes(int size, int seed)
{
    static const char *const words[] = {"scan",   "engine", "update", "package", "signature", "archive",
                                        "record", "folder", "result", "server",  "version",   "database",
                                        "file",   "hash",   "entry",  "state",   "content",   "threat"};
    QByteArray data;
    data.reserve(size + 64);
    data += "seed " + QByteArray::number(seed) + "\n";
    int word = 0;
    while (data.size() < size) {
        data += words[nextRandom() % (sizeof words / sizeof *words)];
        data += (++word % 12 == 0) ? '\n' : ' ';
        if (word % 97 == 0)
            data += QByteArray::number(qulonglong(nextRandom() % 100000));
    }
    data.truncate(size);
    return data;
}

inline QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The package's files, half random and half text, each under its hash.
inline std::vector<PackageSource> packageSources()
{
    std::vector<PackageSource> sources;
    for (int i = 0; i < kPackageFiles; ++i) {
        QByteArray data = i % 2 ? textBytes(kPackageFileSize, i) : randomBytes(kPackageFileSize);
        sources.push_back({sha256Hex(data), std::move(data)});
    }
    return sources;
}

// File packages keep each entry under its hash, archive packages under its
// name.
inline bool writeZip(const QString &path, const std::vector<PackageSource> &sources, bool byHash)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const PackageSource &source : sources) {
        QuaZipFile entry(&zip);
        const QString name = byHash ? source.hash : source.hash + QStringLiteral(".dat");
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name)) || entry.write(source.data) != source.data.size())
            return false;
        entry.close();
        if (entry.getZipError() != UNZ_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

// Runs argv with its output thrown away; seconds, or -1 when it failed.
inline double runTool(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

// The value of "--runs N" on the command line, at least 1.
inline int runsOption(int argc, char **argv, int fallback)
{
    int runs = fallback;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    return runs;
}

// sync(2) before a timed run, so that no writeback of an earlier one lands
// in it. Not in a smoke run: its figures are not read, and on a busy machine
// the sync waits for everybody's writes.
inline void syncDisks()
{
    if (!smoke())
        ::sync();
}

// What the previous run left in the folder goes, so each run writes anew.
inline void emptyFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

} // namespace vrk::bench
