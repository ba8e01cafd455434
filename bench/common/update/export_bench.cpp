// A whole export run through the update pool, against the command-line
// tools doing the least the same job needs, all figures from one run:
//  - UpdateExporter (current form only) into an empty folder: 4 database
//    packages of 16 files of 4 MiB (half random, half text) and 8 engine
//    packages with an 11 MB zip each, all downloaded, in a running pool on
//    the real dbpg module;
//  - against zip -q -r -j of each database package folder plus cp -r of
//    the engine zips;
//  - and, for reading beside them, the shell doing the checks as well:
//    sha256sum of every source file, the zip and cp, sha256sum of the output.
//
//   update_export_bench [--runs 3]
//
// Real dbpg on a throwaway PostgreSQL. Each figure is the median of the
// runs; before each timed run the output folder is emptied and sync(2) run,
// and the two compared sides alternate which goes first.

#include "common/update/descriptor_signing.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagestate.h"
#include "common/update/updateexporter.h"
#include "common/update/updatepool.h"
#include "common/base/exception.h"
#include "platform/system/cryptoatexit.h"
#include "pool_fixture.h"
#include "support/percentiles.h"
#include "support/smoke.h"
#include "support/wait_until.h"
#include "update_fixture.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using vrk::bench::emptyFolder;
using vrk::bench::runTool;
using vrk::update::PackageDatabase;
using vrk::update::UpdatePool;

constexpr double kGoal = 1.15;
const int kDatabasePackages = vrk::bench::rounds(4, 2);
const int kDatabaseFiles = vrk::bench::rounds(16, 2);
const int kEnginePackages = vrk::bench::rounds(8, 2);
// Random entries, so the zip stays at about 11 MB.
const int kEngineEntries = vrk::bench::rounds(11, 2);
constexpr int kEngineEntrySize = 1000 * 1000;
constexpr qint64 kMaxAge = 7LL * 24 * 3600 * 1000;

const QString kDescriptor = QStringLiteral("packagedescriptor.yml");

int fail(const char *what)
{
    std::fprintf(stderr, "update_export_bench: %s\n", what);
    return 1;
}

bool writeEngineZip(const QString &path, QList<vrk::update::FileInfo> &entries)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (int i = 0; i < kEngineEntries; ++i) {
        const QByteArray data = vrk::bench::randomBytes(kEngineEntrySize);
        const QString name = QStringLiteral("module%1.bin").arg(i);
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name)) || entry.write(data) != data.size())
            return false;
        entry.close();
        if (entry.getZipError() != UNZ_OK)
            return false;
        entries.append({name, vrk::bench::sha256Hex(data), QString(), data.size(), QString()});
    }
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

// A signed package in a new folder of the store with its row downloaded.
// Engine packages hold their zip; database packages their files under
// their hashes. The source paths of the payload are appended to payload.
bool addPackage(PackageDatabase &store, int index, QStringList &payload)
{
    const bool engine = store.packageType() == 0;
    const QString engineId = QStringLiteral("%1%2_1_linux").arg(engine ? "benchengine" : "benchdb").arg(index);
    const QString path = store.insertPackage(store.baseFolder(), engineId, QStringLiteral("1.0"),
                                             vrk::update::PackageState::Downloaded);
    if (path.isEmpty())
        return false;
    const QDir folder(path);
    test::DescriptorText d;
    d.engineId = engineId;
    d.engineName = QStringLiteral("Bench");
    d.contentType = engine ? QStringLiteral("engine") : QStringLiteral("database");
    d.updateMethod = engine ? QStringLiteral("archive") : QStringLiteral("file");
    d.archive.name = QStringLiteral("%1%2.zip").arg(engine ? "engine" : "database").arg(index);
    if (engine) {
        const QString zip = folder.filePath(d.archive.name);
        if (!writeEngineZip(zip, d.files))
            return false;
        QFile file(zip);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        d.archive.hash = QString::fromLatin1(hash.result().toHex());
        d.archive.size = file.size();
        payload.append(zip);
    } else {
        qint64 total = 0;
        for (int i = 0; i < kDatabaseFiles; ++i) {
            const QByteArray data = i % 2 ? vrk::bench::textBytes(vrk::bench::kPackageFileSize, index * 100 + i)
                                          : vrk::bench::randomBytes(vrk::bench::kPackageFileSize);
            const QString hash = vrk::bench::sha256Hex(data);
            if (!test::writeBytes(folder.filePath(hash), data))
                return false;
            const QString url = QStringLiteral("https://updates.invalid/") + hash;
            d.files.append({QStringLiteral("part%1.dat").arg(i), hash, url, data.size(), QString()});
            payload.append(folder.filePath(hash));
            total += data.size();
        }
        // No zip of these files exists here; the exporter reads only the
        // size, for its free-space check.
        d.archive.hash = vrk::bench::sha256Hex(engineId.toUtf8());
        d.archive.size = total;
    }
    const QString descriptorPath = folder.filePath(kDescriptor);
    if (!test::writeSignedDescriptor(descriptorPath, d.document()))
        return false;
    vrk::update::PackageDescriptor descriptor(descriptorPath, false);
    try {
        descriptor.parse();
    } catch (const vrk::Exception &) {
        return false;
    }
    store.updateArchive(folder.dirName(), descriptor);
    return true;
}

// Every package exported whole: its zip and descriptor, nothing left in
// progress, and each reported ready to the pool (posted to the pool's
// thread, so it may land after the run ends). Null, or what is missing.
const char *exportIncomplete(const QString &out, UpdatePool &pool)
{
    const QDir dir(out);
    const int zips = dir.entryList({QStringLiteral("*.zip")}, QDir::Files).size();
    const int descriptors = dir.entryList({QStringLiteral("*.yml")}, QDir::Files).size();
    const int total = kEnginePackages + kDatabasePackages;
    if (zips != total || descriptors != total)
        return "the export run left packages out";
    if (!dir.entryList({QStringLiteral("*.in_progress")}).isEmpty())
        return "the export run left files in progress";
    const auto allReady = [&](int contentType, int count) {
        const QMap<QString, int> map = pool.exportedPackages(contentType);
        const auto ready = [](int state) { return state == vrk::update::PackageState::Ready; };
        return map.size() == count && std::all_of(map.cbegin(), map.cend(), ready);
    };
    if (!test::waitUntil([&] { return allReady(0, kEnginePackages) && allReady(1, kDatabasePackages); }))
        return "the pool was not told every package is ready";
    return nullptr;
}

std::vector<std::string> command(std::initializer_list<QString> head, const QStringList &tail = {})
{
    std::vector<std::string> argv;
    for (const QString &a : head)
        argv.push_back(a.toStdString());
    for (const QString &a : tail)
        argv.push_back(a.toStdString());
    return argv;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    const int runs = vrk::bench::runsOption(argc, argv, vrk::bench::rounds(3, 1));
    if (test::signingKeyPath().isEmpty()) {
        std::printf("update_export_bench: skipped, the build's certificate came without its signing key\n");
        return 0;
    }

    QTemporaryDir work;
    if (!work.isValid())
        return fail("no temporary folder");
    const QString engines = work.filePath("engines");
    const QString databases = work.filePath("databases");
    const QString out = work.filePath("out");
    for (const QString &folder : {engines, databases, out})
        QDir().mkpath(folder);

    vrk::bench::PoolFixture<UpdatePool> bench(engines, databases);
    if (!bench.start(QStringLiteral("export_bench")))
        return fail("the pool on dbpg did not set up");
    UpdatePool &pool = bench.pool;

    QStringList engineZips;
    QStringList databaseFiles;
    for (int i = 0; i < kEnginePackages; ++i) {
        if (!addPackage(bench.engineStore, i, engineZips))
            return fail("cannot write an engine package");
    }
    for (int i = 0; i < kDatabasePackages; ++i) {
        if (!addPackage(bench.databaseStore, i, databaseFiles))
            return fail("cannot write a database package");
    }
    QStringList databaseFolders;
    for (const QFileInfo &info : QDir(databases).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        databaseFolders.append(info.absoluteFilePath());
    pool.start();

    const auto exportRun = [&] {
        emptyFolder(out);
        vrk::bench::syncDisks();
        QElapsedTimer timer;
        timer.start();
        vrk::update::UpdateExporter exporter(out, &pool, true, false, kMaxAge);
        exporter.start(QThread::InheritPriority);
        exporter.wait();
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (exporter.failure()) {
            std::fprintf(stderr, "update_export_bench: %s\n", qPrintable(exporter.failure()->message()));
            return -1.0;
        }
        if (const char *missing = exportIncomplete(out, pool)) {
            std::fprintf(stderr, "update_export_bench: %s\n", missing);
            return -1.0;
        }
        return seconds;
    };
    const auto zipAndCopy = [&] {
        double total = 0;
        for (int i = 0; i < databaseFolders.size(); ++i) {
            const QString zip = QDir(out).filePath(QStringLiteral("database%1.zip").arg(i));
            const double s = runTool(command({QStringLiteral("zip"), QStringLiteral("-q"), QStringLiteral("-r"),
                                              QStringLiteral("-j"), zip, databaseFolders[i]}));
            if (s < 0)
                return -1.0;
            total += s;
        }
        const double s = runTool(command({QStringLiteral("cp"), QStringLiteral("-r")}, engineZips + QStringList{out}));
        return s < 0 ? -1 : total + s;
    };
    const auto tools = [&] {
        emptyFolder(out);
        vrk::bench::syncDisks();
        return zipAndCopy();
    };
    const auto toolsWithChecks = [&] {
        emptyFolder(out);
        vrk::bench::syncDisks();
        const double before = runTool(command({QStringLiteral("sha256sum")}, databaseFiles + engineZips));
        const double work = before < 0 ? -1 : zipAndCopy();
        QStringList outputs;
        for (const QFileInfo &info : QDir(out).entryInfoList(QDir::Files))
            outputs.append(info.absoluteFilePath());
        const double after = work < 0 ? -1 : runTool(command({QStringLiteral("sha256sum")}, outputs));
        return after < 0 ? -1 : before + work + after;
    };

    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> checked;
    for (int run = 0; run < runs; ++run) {
        double o = 0;
        double t = 0;
        if (run % 2) {
            t = tools();
            o = exportRun();
        } else {
            o = exportRun();
            t = tools();
        }
        const double c = toolsWithChecks();
        if (o < 0 || t < 0 || c < 0) {
            pool.stop();
            return fail(o < 0 ? "the export run failed" : "a tool run failed");
        }
        ours.push_back(o);
        theirs.push_back(t);
        checked.push_back(c);
    }
    pool.stop();
    emptyFolder(out);

    qint64 engineBytes = 0;
    for (const QString &zip : engineZips)
        engineBytes += QFileInfo(zip).size();
    const double o = vrk::bench::percentiles(ours).p50;
    const double t = vrk::bench::percentiles(theirs).p50;
    const double c = vrk::bench::percentiles(checked).p50;
    std::printf("%d database packages of %d files of %d MiB (half random, half text), %d engine packages "
                "(zips of %.1f MB each); medians of %d runs%s\n",
                kDatabasePackages, kDatabaseFiles, vrk::bench::kPackageFileSize >> 20, kEnginePackages,
                engineBytes / 1e6 / kEnginePackages, runs, vrk::bench::smoke() ? "" : " after sync");
    vrk::bench::printSmokeNote();
    std::printf("\n");
    std::printf("  %-58s %7.3f s\n", "zip -q -r -j database folders + cp -r engine zips", t);
    std::printf("  %-58s %7.3f s  time ratio %5.2fx (goal <= %.2fx)\n", "UpdateExporter run into an empty folder", o,
                o / t, kGoal);
    std::printf("  %-58s %7.3f s  time ratio %5.2fx\n", "sha256sum sources + zip + cp + sha256sum outputs", c, c / t);
    return 0;
}
