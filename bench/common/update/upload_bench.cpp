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

#include "common/audit/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/update/descriptor_signing.h"
#include "common/update/packagedatabase.h"
#include "common/update/updatepool.h"
#include "support/percentiles.h"
#include "support/pg_cluster.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::update::PackageDatabase;
using vrk::update::UpdatePool;

constexpr int kFiles = 64;
constexpr int kFileSize = 4 * 1024 * 1024;
constexpr double kGoal = 1.6;

struct Source
{
    QString hash;
    QByteArray data;
};

quint64 g_state = 0x9e3779b97f4a7c15ull;
quint64 nextRandom()
{
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return g_state;
}

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint64 *>(data.data());
    for (int i = 0; i < size / 8; ++i)
        words[i] = nextRandom();
    return data;
}

// Lines of words from a small vocabulary: compresses about as well as logs
// or signature text.
QByteArray textBytes(int size, int seed)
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

// File packages keep each entry under its hash, archive packages under its
// name.
bool writeZip(const QString &path, const std::vector<Source> &sources, bool byHash)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const Source &source : sources) {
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
                     const std::vector<Source> &sources)
{
    const QString zip = QFileInfo(path).dir().filePath(QStringLiteral("package.zip"));
    test::DescriptorText d;
    d.engineId = engineId;
    d.engineName = QStringLiteral("Bench");
    d.contentType = QStringLiteral("database");
    d.updateMethod = method;
    d.archive.hash = QString::fromLatin1(fileHash(zip));
    d.archive.size = QFileInfo(zip).size();
    for (const Source &source : sources)
        d.files.append({source.hash + QStringLiteral(".dat"), source.hash,
                        QStringLiteral("https://updates.invalid/") + source.hash, source.data.size(), QString()});
    return !d.archive.hash.isEmpty() && test::writeSignedDescriptor(path, d.document());
}

// Runs argv with its output thrown away; seconds, or -1 when it failed.
double runTool(const std::vector<std::string> &argv)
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

void emptyFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

int fail(const char *what)
{
    std::fprintf(stderr, "update_upload_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = qMax(1, std::atoi(argv[i + 1]));
    }
    if (test::signingKeyPath().isEmpty()) {
        std::printf("update_upload_bench: skipped, the build's certificate came without its signing key\n");
        return 0;
    }

    test::PgCluster pg;
    if (!pg.start())
        return fail(qPrintable(pg.lastError()));
    const QString dbname = QStringLiteral("upload_bench");
    if (!pg.createDatabase(dbname) || !pg.runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA)))
        return fail(qPrintable(pg.lastError()));
    vrk::Extension::ExtensionManager manager;
    manager.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
    manager.load(QStringLiteral("dbpg"));
    manager.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(pg.connectionRecord(dbname)));

    QTemporaryDir work;
    if (!work.isValid())
        return fail("no temporary folder");
    const QString engines = work.filePath("engines");
    const QString databases = work.filePath("databases");
    const QString unzipped = work.filePath("unzipped");
    for (const QString &folder : {engines, databases, unzipped})
        QDir().mkpath(folder);

    std::vector<Source> sources;
    for (int i = 0; i < kFiles; ++i) {
        QByteArray data = i % 2 ? textBytes(kFileSize, i) : randomBytes(kFileSize);
        sources.push_back({test::sha256Hex(data), std::move(data)});
    }
    // One upload folder per road; each run uploads another engine, so no
    // run replaces the package of the one before.
    const QStringList methods{QStringLiteral("file"), QStringLiteral("archive")};
    for (const QString &method : methods) {
        const QString folder = work.filePath(method);
        QDir().mkpath(folder);
        if (!writeZip(QDir(folder).filePath("package.zip"), sources, method == QLatin1String("file")))
            return fail("cannot write the zip");
        for (int run = 0; run < runs; ++run) {
            if (!writeDescriptor(QDir(folder).filePath(QStringLiteral("run%1.yml").arg(run)),
                                 QStringLiteral("bench%1%2_1_linux").arg(method).arg(run), method, sources))
                return fail("cannot write a descriptor");
        }
    }
    sources.clear();
    const QString fileZip = work.filePath("file/package.zip");

    PackageDatabase engineStore(0, QDir(engines));
    PackageDatabase databaseStore(1, QDir(databases));
    vrk::audit::AuditLog audit;
    audit.setup(&manager);
    UpdatePool pool(QDir(engines), QDir(databases), &engineStore, &databaseStore, &audit);
    pool.initDatabases(&manager);
    pool.start();

    const auto upload = [&](const QString &method, int run) {
        emptyFolder(databases);
        ::sync();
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
        ::sync();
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
    std::printf("%d files of %d MiB (half random, half text), zip of %.1f MiB; medians of %d runs after sync\n\n",
                kFiles, kFileSize >> 20, QFileInfo(fileZip).size() / 1048576.0, runs);
    std::printf("  %-54s %7.3f s\n", "sha256sum zip + unzip -q zip", t);
    std::printf("  %-54s %7.3f s  time ratio %5.2fx (goal <= %.1fx)\n",
                "applyUploadedPackage, file method, until downloaded", o, o / t, kGoal);
    std::printf("  %-54s %7.3f s  time ratio %5.2fx\n", "applyUploadedPackage, archive method, until downloaded", a,
                a / t);
    return 0;
}
