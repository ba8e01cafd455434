// An uploaded package through the update pool, against the command-line
// tools doing the least the same job needs, all figures from one run:
//  - a file-method package (64 files of 4 MiB, half random, half text, in a
//    zip under their hashes): applyUploadedPackage from another thread until
//    its row is downloaded (content check, copy, extraction, file check),
//    against sha256sum of the zip plus unzip -q of it;
//  - the same files as an archive-method package, for reading beside it.
//
//   update_upload_bench [--runs 5]
//
// Real dbpg on a throwaway PostgreSQL. Each figure is the median of the
// runs; before each timed run the previous output is removed and sync(2)
// run, and the two sides alternate which goes first.

#include "common/update/descriptor_signing.h"
#include "common/update/updatepool.h"
#include "platform/system/cryptoatexit.h"
#include "pool_fixture.h"
#include "support/percentiles.h"
#include "support/smoke.h"
#include "update_fixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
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

using vrk::bench::emptyFolder;
using vrk::bench::kPackageFiles;
using vrk::bench::kPackageFileSize;
using vrk::bench::PackageSource;
using vrk::bench::runTool;
using vrk::update::UpdatePool;

constexpr double kGoal = 1.6;

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// A signed descriptor of engine engineId next to its zip "package.zip".
bool writeDescriptor(const QString &path, const QString &engineId, const QString &method,
                     const std::vector<PackageSource> &sources)
{
    const QString zip = QFileInfo(path).dir().filePath(QStringLiteral("package.zip"));
    test::DescriptorText d;
    d.engineId = engineId;
    d.engineName = QStringLiteral("Bench");
    d.contentType = QStringLiteral("database");
    d.updateMethod = method;
    d.archive.hash = QString::fromLatin1(fileHash(zip));
    d.archive.size = QFileInfo(zip).size();
    for (const PackageSource &source : sources)
        d.files.append({source.hash + QStringLiteral(".dat"), source.hash,
                        QStringLiteral("https://updates.invalid/") + source.hash, source.data.size(), QString()});
    return !d.archive.hash.isEmpty() && test::writeSignedDescriptor(path, d.document());
}

int fail(const char *what)
{
    std::fprintf(stderr, "update_upload_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    const int runs = vrk::bench::runsOption(argc, argv, vrk::bench::rounds(5, 1));
    if (test::signingKeyPath().isEmpty()) {
        std::printf("update_upload_bench: skipped, the build's certificate came without its signing key\n");
        return 0;
    }

    QTemporaryDir work;
    if (!work.isValid())
        return fail("no temporary folder");
    const QString engines = work.filePath("engines");
    const QString databases = work.filePath("databases");
    const QString unzipped = work.filePath("unzipped");
    for (const QString &folder : {engines, databases, unzipped})
        QDir().mkpath(folder);
    vrk::bench::PoolFixture<UpdatePool> bench(engines, databases);
    if (!bench.start(QStringLiteral("upload_bench")))
        return fail("the pool on dbpg did not set up");
    UpdatePool &pool = bench.pool;

    std::vector<PackageSource> sources = vrk::bench::packageSources();
    // One upload folder per road; each run uploads another engine, so no
    // run replaces the package of the one before.
    const QStringList methods{QStringLiteral("file"), QStringLiteral("archive")};
    for (const QString &method : methods) {
        const QString folder = work.filePath(method);
        QDir().mkpath(folder);
        if (!vrk::bench::writeZip(QDir(folder).filePath("package.zip"), sources, method == QLatin1String("file")))
            return fail("cannot write the zip");
        for (int run = 0; run < runs; ++run) {
            if (!writeDescriptor(QDir(folder).filePath(QStringLiteral("run%1.yml").arg(run)),
                                 QStringLiteral("bench%1%2_1_linux").arg(method).arg(run), method, sources))
                return fail("cannot write a descriptor");
        }
    }
    sources.clear();
    const QString fileZip = work.filePath("file/package.zip");

    pool.start();

    const auto upload = [&](const QString &method, int run) {
        emptyFolder(databases);
        vrk::bench::syncDisks();
        QList<QString> handled;
        QElapsedTimer timer;
        timer.start();
        const bool ok =
            pool.applyUploadedPackage(work.filePath(QStringLiteral("%1/run%2.yml").arg(method).arg(run)), handled);
        const double seconds = timer.nsecsElapsed() / 1e9;
        return ok ? seconds : -1;
    };
    const auto tools = [&] {
        emptyFolder(unzipped);
        vrk::bench::syncDisks();
        const double hash = runTool({"sha256sum", fileZip.toStdString()});
        const double unzip = runTool({"unzip", "-q", fileZip.toStdString(), "-d", unzipped.toStdString()});
        return hash < 0 || unzip < 0 ? -1 : hash + unzip;
    };

    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> archiveRoad;
    for (int run = 0; run < runs; ++run) {
        double o = 0;
        double t = 0;
        if (run % 2) {
            t = tools();
            o = upload(QStringLiteral("file"), run);
        } else {
            o = upload(QStringLiteral("file"), run);
            t = tools();
        }
        const double a = upload(QStringLiteral("archive"), run);
        if (o < 0 || t < 0 || a < 0) {
            pool.stop();
            return fail(o < 0 ? "a file-method upload failed" : a < 0 ? "an archive-method upload failed"
                                                                       : "a tool run failed");
        }
        ours.push_back(o);
        theirs.push_back(t);
        archiveRoad.push_back(a);
    }
    pool.stop();
    emptyFolder(databases);
    emptyFolder(unzipped);

    const double o = vrk::bench::percentiles(ours).p50;
    const double t = vrk::bench::percentiles(theirs).p50;
    const double a = vrk::bench::percentiles(archiveRoad).p50;
    std::printf("%d files of %d MiB (half random, half text), zip of %.1f MiB; medians of %d runs%s\n",
                kPackageFiles, kPackageFileSize >> 20, QFileInfo(fileZip).size() / 1048576.0, runs,
                vrk::bench::smoke() ? "" : " after sync");
    vrk::bench::printSmokeNote();
    std::printf("\n");
    std::printf("  %-54s %7.3f s\n", "sha256sum zip + unzip -q zip", t);
    std::printf("  %-54s %7.3f s  time ratio %5.2fx (goal <= %.1fx)\n",
                "applyUploadedPackage, file method, until downloaded", o, o / t, kGoal);
    std::printf("  %-54s %7.3f s  time ratio %5.2fx\n", "applyUploadedPackage, archive method, until downloaded", a,
                a / t);
    return 0;
}
