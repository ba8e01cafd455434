// Package validation and extraction against the command-line tools, all
// figures from one run on the same files:
//  - 64 files of 4 MiB (half random, half text) in a package folder:
//    UpdatePackage::validateFiles against sha256sum and openssl dgst -sha256;
//  - their zip: the full UpdatePackage::validateArchive against sha256sum of
//    the zip plus unzip -p | sha256sum;
//  - extraction of that zip by PackageExtracter against unzip -q and 7z x;
//  - extraction of a zip of 20,000 entries of 4 KiB against unzip -q.
//
//   update_compare_bench [--runs 5]
//
// Each figure is the median of the runs. Validation reads warm files;
// before each extraction the previous one is removed and sync(2) run, so no
// writeback of an earlier run lands in a timed one.

#include "common/update/packageextracter.h"
#include "common/update/packagestate.h"
#include "common/update/updatepackage.h"
#include "platform/system/cryptoatexit.h"
#include "support/percentiles.h"
#include "support/smoke.h"
#include "update_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using vrk::bench::kPackageFiles;
using vrk::bench::kPackageFileSize;
using vrk::bench::PackageSource;
using vrk::bench::runTool;
using vrk::bench::sha256Hex;
using vrk::bench::textBytes;
using vrk::bench::writeZip;
using vrk::update::PackageExtracter;
using vrk::update::UpdatePackage;

// This is the number of small entries, chosen by vrk::bench::rounds from 20000 and 1000. Both the
// zip and the summary line use it.
const int kSmallEntries = vrk::bench::rounds(20000, 1000);
// At 4096 bytes each, 20000 entries come to 81,920,000 bytes, about 78 MiB before compression.
constexpr int kSmallSize = 4 * 1024;

// The result is true only when the file opens and every byte is written, so a short write counts
// as failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A package of single files, read without its signature.
bool writeDescriptor(const QString &path, const std::vector<PackageSource> &sources, const QString &archiveName,
                     const QString &archivePath)
{
    QByteArray archiveHash(64, '0');
    qint64 archiveSize = 0;
    // With an archive path, the real hash and size of the zip are used: the file is streamed
    // through the hash without being read whole.
    if (!archivePath.isEmpty()) {
        QFile archive(archivePath);
        if (!archive.open(QIODevice::ReadOnly))
            return false;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&archive);
        archiveHash = hash.result().toHex();
        archiveSize = archive.size();
    }
    // The text is a single YAML document closed by "..." with nothing after it.
    QByteArray d = "---\narchive:\n";
    d += "  hash: \"" + archiveHash + "\"\n";
    d += "  name: \"" + archiveName.toUtf8() + "\"\n";
    d += "  size: " + QByteArray::number(archiveSize) + "\n";
    d += "  url: \"https://updates.invalid/package.zip\"\n";
    d += "content_type: \"database\"\nupdate_method: \"file\"\ndb_api: 1\npackage_version: \"1\"\n";
    d += "engine:\n  name: \"Bench\"\n  id: \"bench_1_linux\"\n  type: \"scanner\"\nfiles:\n";
    for (const PackageSource &source : sources) {
        // Each file's hash gives its entry name and URL. On disk in filesFolder the file is stored
        // under the bare hash.
        d += "  - hash: \"" + source.hash.toLatin1() + "\"\n";
        d += "    name: \"" + source.hash.toLatin1() + ".dat\"\n";
        d += "    size: " + QByteArray::number(source.data.size()) + "\n";
        d += "    url: \"https://updates.invalid/" + source.hash.toLatin1() + "\"\n";
    }
    d += "...\n";
    return writeFile(path, d);
}

// -1 marks failure, the same convention as runTool's results below, so callers treat any negative
// value as a failed run.
double seconds(const std::function<bool()> &work)
{
    QElapsedTimer timer;
    timer.start();
    if (!work())
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

// Median of runs samples of measure; -1 as soon as one run fails.
double median(int runs, const std::function<double()> &measure)
{
    // One failed run gives up the whole figure instead of taking a median of fewer samples.
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const double s = measure();
        if (s < 0)
            return -1;
        samples.push_back(s);
    }
    return vrk::bench::percentiles(samples).p50;
}

// goal 0: a figure for reading only.
void printLine(const char *what, double ours, double theirs, double goal)
{
    // The ratio is tool time over our time, so above 1 means ours is faster: a tool at 1.2 s
    // against ours at 0.8 s gives 1.50x.
    std::printf("  %-42s %7.3f s  ours %7.3f s  speed ratio %5.2fx", what, theirs, ours, theirs / ours);
    if (goal > 0)
        std::printf(" (goal >= %.2fx)", goal);
    std::printf("\n");
}

// fail returns false so that the extractionRuns lambda can return it directly. In main its result
// is ignored and return 1 follows.
bool fail(const char *what)
{
    std::fprintf(stderr, "update_compare_bench: %s\n", what);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    // The default comes from rounds(5, 1); the --runs option can replace it.
    const int runs = vrk::bench::runsOption(argc, argv, vrk::bench::rounds(5, 1));

    QTemporaryDir work;
    if (!work.isValid()) {
        fail("no temporary folder");
        return 1;
    }
    const QString filesFolder = work.filePath("files");
    const QString archiveFolder = work.filePath("archive");
    QDir().mkpath(filesFolder);
    QDir().mkpath(archiveFolder);

    // Every source is written to filesFolder under its hash, the name its descriptor entry refers
    // to.
    std::vector<PackageSource> sources = vrk::bench::packageSources();
    for (const PackageSource &source : sources) {
        if (!writeFile(filesFolder + "/" + source.hash, source.data)) {
            fail("cannot write the files");
            return 1;
        }
    }
    const QString zip = archiveFolder + "/package.zip";
    // The zip must be written before the archive folder's descriptor, which hashes it. The
    // descriptor in the files folder gets no archive name or path.
    if (!writeZip(zip, sources, true)
        || !writeDescriptor(filesFolder + "/packagedescriptor.yml", sources, QString(), QString())
        || !writeDescriptor(archiveFolder + "/packagedescriptor.yml", sources, "package.zip", zip)) {
        fail("cannot write the package");
        return 1;
    }
    // The argument list is built once and then shared by sha256sum and openssl dgst.
    std::vector<std::string> fileArgs;
    for (const PackageSource &source : sources)
        fileArgs.push_back((filesFolder + "/" + source.hash).toStdString());
    const std::string zipArg = zip.toStdString();

    std::vector<PackageSource> smallSources;
    for (int i = 0; i < kSmallEntries; ++i) {
        QByteArray data = textBytes(kSmallSize, 1000 + i);
        smallSources.push_back({sha256Hex(data), std::move(data)});
    }
    const QString smallZip = work.filePath("small.zip");
    if (!writeZip(smallZip, smallSources, true)) {
        fail("cannot write the zip of small entries");
        return 1;
    }
    // The in-memory contents are no longer needed once the files and zips are written, so they do
    // not stay resident during the timed runs.
    smallSources.clear();
    sources.clear();

    std::printf("%d files of %d MiB (half random, half text), zip of %.1f MiB; %d entries of %d KiB, zip of %.1f MiB\n",
                kPackageFiles, kPackageFileSize >> 20, QFileInfo(zip).size() / 1048576.0, kSmallEntries,
                kSmallSize >> 10, QFileInfo(smallZip).size() / 1048576.0);
    std::printf("medians of %d runs; figures: the tool, ours, tool time / our time\n", runs);
    vrk::bench::printSmokeNote();
    std::printf("\n");

    // Validation, warm files.
    UpdatePackage files(QDir(filesFolder), "packagedescriptor.yml", true);
    UpdatePackage archive(QDir(archiveFolder), "packagedescriptor.yml", true);
    // A null descriptor means the package descriptor could not be read, and nothing below could
    // validate.
    if (!files.descriptor() || !archive.descriptor()) {
        fail("descriptor not read");
        return 1;
    }
    // This reads the zip once, untimed, so that archive validation starts from a cached file like
    // the file validation does.
    runTool(std::vector<std::string>{"cat", zipArg});
    const double oursFiles = median(runs, [&] {
        return seconds([&] {
            // Only the Downloaded state counts as a successful validation.
            return files.validateFiles(UpdatePackage::byHash, true, true, true) == vrk::update::PackageState::Downloaded;
        });
    });
    std::vector<std::string> sha256sum{"sha256sum"};
    sha256sum.insert(sha256sum.end(), fileArgs.begin(), fileArgs.end());
    std::vector<std::string> dgst{"openssl", "dgst", "-sha256"};
    dgst.insert(dgst.end(), fileArgs.begin(), fileArgs.end());
    // Each tool gets every file in one process per run, so its start-up is paid once per sample,
    // as our side pays it only once per program.
    const double sha256sumFiles = median(runs, [&] { return runTool(sha256sum); });
    const double opensslFiles = median(runs, [&] { return runTool(dgst); });

    const double oursArchive = median(runs, [&] {
        return seconds([&] { return archive.validateArchive(false, QString()) == vrk::update::PackageState::Downloaded; });
    });
    const double toolsArchive = median(runs, [&] {
        const double whole = runTool({"sha256sum", zipArg});
        // "sh" fills $0, so $1 is the zip path, passed as an argument rather than spliced into the
        // script text.
        const double entries = runTool({"sh", "-c", "unzip -p \"$1\" | sha256sum", "sh", zipArg});
        // One sample is the sum of both tool runs. If either fails the sample is -1, and median
        // gives up.
        return whole < 0 || entries < 0 ? -1 : whole + entries;
    });
    // All five figures are checked before any validation line is printed.
    if (oursFiles < 0 || oursArchive < 0 || sha256sumFiles < 0 || opensslFiles < 0 || toolsArchive < 0) {
        fail("a validation run failed");
        return 1;
    }

    std::printf("validateFiles (existence, size and hash of each file)\n");
    printLine("sha256sum", oursFiles, sha256sumFiles, 0);
    // A goal of 0.8 allows ours to take up to 1/0.8 = 1.25 times the tool's time.
    printLine("openssl dgst -sha256", oursFiles, opensslFiles, 0.8);
    std::printf("validateArchive (the zip's size and hash, then each entry's)\n");
    printLine("sha256sum zip; unzip -p zip | sha256sum", oursArchive, toolsArchive, 1.5);

    // Extraction, each run into a fresh folder after sync.
    int round = 0;
    // The folder name carries the side and the current round, which is the shared counter driven
    // by extractionRuns' loop. Any leftover folder of that name is removed first.
    const auto fresh = [&](const char *side) {
        const QString folder = work.filePath(QStringLiteral("x-%1-%2").arg(side).arg(round));
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        return folder;
    };
    const auto extractionRuns = [&](const QString &source, bool withSevenZip, double *ours, double *unzip,
                                    double *sevenZip) {
        std::vector<double> o, u, s;
        for (round = 0; round < runs; ++round) {
            QString folder = fresh("ours");
            const QString archivePath = folder + "/package.zip";
            // Our side extracts a copy placed inside its own fresh folder. The copy is made before
            // sync and outside the timed part.
            if (!QFile::copy(source, archivePath))
                return fail("cannot copy the zip");
            // sync runs before the clock starts, so writeback of the copy or of an earlier round
            // is not counted.
            vrk::bench::syncDisks();
            int state = 0;
            const double t = seconds([&] {
                PackageExtracter extracter(new QFile(archivePath), &state);
                extracter.start();
                // A run succeeds only when the thread finishes waiting and the extracter reports
                // success.
                return extracter.wait() && extracter.succeeded();
            });
            // The output is removed right away, so the unzip and 7z runs that follow start from a
            // similar disk state.
            QDir(folder).removeRecursively();
            if (t < 0)
                return fail("PackageExtracter failed");
            o.push_back(t);

            folder = fresh("unzip");
            vrk::bench::syncDisks();
            // unzip reads the source zip directly, with no copy.
            const double tu = runTool({"unzip", "-q", source.toStdString(), "-d", folder.toStdString()});
            QDir(folder).removeRecursively();
            if (tu < 0)
                return fail("unzip failed");
            u.push_back(tu);

            if (withSevenZip) {
                folder = fresh("7z");
                vrk::bench::syncDisks();
                const double ts = runTool({"7z", "x", "-y", "-bd", "-o" + folder.toStdString(), source.toStdString()});
                QDir(folder).removeRecursively();
                if (ts < 0)
                    return fail("7z failed");
                s.push_back(ts);
            }
        }
        *ours = vrk::bench::percentiles(o).p50;
        *unzip = vrk::bench::percentiles(u).p50;
        // For the small zip sevenZip is null and s stays empty, so no 7z median is taken.
        if (sevenZip)
            *sevenZip = vrk::bench::percentiles(s).p50;
        return true;
    };

    // The same three result variables are reused by the second call.
    double ours = 0, unzip = 0, sevenZip = 0;
    if (!extractionRuns(zip, true, &ours, &unzip, &sevenZip))
        return 1;
    std::printf("extraction of the zip of %d files\n", kPackageFiles);
    printLine("unzip -q", ours, unzip, 1.5);
    printLine("7z x", ours, sevenZip, 1.0);

    // This call overwrites ours and unzip and leaves sevenZip untouched.
    if (!extractionRuns(smallZip, false, &ours, &unzip, nullptr))
        return 1;
    std::printf("extraction of the zip of %d entries of %d KiB\n", kSmallEntries, kSmallSize >> 10);
    // With 20000 small entries, the goal lets ours take up to 1.25 times unzip's time.
    printLine("unzip -q", ours, unzip, 0.8);
    return 0;
}
