// A yara package built from rule sources, against the command-line tools
// doing the same file work, all figures from one run:
//  - ours: 5,000 rule files of 4 KiB in a zip served over loopback HTTP plus
//    another 5,000 in a local folder, from generatePackage_signal until the
//    core update pool's row of the package is downloaded (fetch, entry copies
//    and digests, local digests and copies, descriptor, the pool's copy into
//    its package folder);
//  - the tools: unzip -q of the zip plus sha256sum of its files, sha256sum
//    plus cp -r of the folder, and cp -r of the 10,000 result files.
//
//   yara_generator_bench [--runs 3]
//
// Real dbpg on a throwaway PostgreSQL, the sources inserted by SQL. Each
// figure is the median of the runs; before each timed run the previous
// output is removed and sync(2) run, and the two sides alternate which goes
// first.

#include "common/base/assetregistry.h"
#include "core/update/updatepool.h"
#include "core/update/yarapackagegenerator.h"
#include "core/update/yararulesfeature.h"
#include "platform/system/cryptoatexit.h"
#include "support/percentiles.h"
#include "support/scripted_http_server.h"
#include "support/smoke.h"

#include "../../common/update/pool_fixture.h"
#include "../../common/update/update_fixture.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using vrk::bench::emptyFolder;
using vrk::bench::runTool;
using vrk::bench::sha256Hex;

const int kFilesPerSource = vrk::bench::rounds(5000, 100);
constexpr int kFileSize = 4 * 1024;
constexpr double kGoal = 1.5;
// Limits of the waits for one build; far beyond what a build takes.
constexpr qint64 kStartLimitMs = 10000;
constexpr qint64 kBuildLimitMs = 600000;

quint64 nextRandom()
{
    static quint64 state = 0x2545f4914f6cdd1dull;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Rules with hex strings as rule files hold them; the family and index in
// the rule names keep every file distinct.
QByteArray ruleFile(const char *family, int index)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray text;
    text.reserve(kFileSize + 512);
    for (int rule = 0; text.size() < kFileSize; ++rule) {
        text += "rule " + QByteArray(family) + '_' + QByteArray::number(index) + '_' + QByteArray::number(rule) +
                "\n{\n    strings:\n";
        for (int s = 0; s < 3; ++s) {
            text += "        $s" + QByteArray::number(s) + " = { ";
            for (int b = 0; b < 12; ++b) {
                const quint64 r = nextRandom();
                text += hex[r & 15];
                text += hex[(r >> 4) & 15];
                text += ' ';
            }
            text += "}\n";
        }
        text += "    condition:\n        any of them\n}\n\n";
    }
    text.truncate(kFileSize);
    return text;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.flush();
}

struct RuleSet
{
    QStringList names;
    std::vector<QByteArray> contents;
};

RuleSet ruleSet(const char *family)
{
    RuleSet set;
    for (int i = 0; i < kFilesPerSource; ++i) {
        set.names.append(QStringLiteral("%1_rule_%2.yar").arg(QLatin1String(family)).arg(i, 4, 10, QLatin1Char('0')));
        set.contents.push_back(ruleFile(family, i));
    }
    return set;
}

QByteArray zipOf(const RuleSet &set, const QString &path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return {};
    for (std::size_t i = 0; i < set.contents.size(); ++i) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(set.names.at(int(i)))) ||
            entry.write(set.contents[i]) != set.contents[i].size())
            return {};
        entry.close();
        if (entry.getZipError() != UNZ_OK)
            return {};
    }
    zip.close();
    if (zip.getZipError() != UNZ_OK)
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// runTool, naming the command that failed.
double timed(const std::vector<std::string> &argv)
{
    const double seconds = runTool(argv);
    if (seconds < 0)
        std::fprintf(stderr, "yara_generator_bench: %s %s failed\n", argv.at(0).c_str(), argv.at(1).c_str());
    return seconds;
}

std::vector<std::string> withPaths(std::vector<std::string> argv, const QString &folder, const QStringList &names)
{
    for (const QString &name : names)
        argv.push_back(QDir(folder).filePath(name).toStdString());
    return argv;
}

void removeFolder(const QString &path)
{
    QDir(path).removeRecursively();
}

int fail(const char *what)
{
    std::fprintf(stderr, "yara_generator_bench: %s\n", what);
    return 1;
}

struct ToolTimes
{
    double zip = -1;
    double local = -1;
    double result = -1;
    bool ok() const { return zip >= 0 && local >= 0 && result >= 0; }
    double sum() const { return zip + local + result; }
};

double sumOrFail(double a, double b)
{
    return a < 0 || b < 0 ? -1 : a + b;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    const int runs = vrk::bench::runsOption(argc, argv, vrk::bench::rounds(3, 1));

    QTemporaryDir work;
    if (!work.isValid())
        return fail("no temporary folder");
    const QString engines = work.filePath("engines");
    const QString databases = work.filePath("databases");
    const QString generatorBase = work.filePath("generator");
    const QString local = work.filePath("local");
    const QString results = work.filePath("results");
    const QString unzipped = work.filePath("unzipped");
    const QString copied = work.filePath("copied");
    const QString resultsCopy = work.filePath("results_copy");
    const QString zipPath = work.filePath("rules.zip");
    for (const QString &folder : {engines, databases, generatorBase, local, results})
        QDir().mkpath(folder);

    // The result folder holds what the build's package folder holds: every
    // rule file under its digest.
    const RuleSet httpRules = ruleSet("http");
    const RuleSet localRules = ruleSet("local");
    const QByteArray zipBytes = zipOf(httpRules, zipPath);
    if (zipBytes.isEmpty())
        return fail("cannot write the zip");
    for (const RuleSet *set : {&httpRules, &localRules}) {
        for (std::size_t i = 0; i < set->contents.size(); ++i) {
            const QByteArray &data = set->contents[i];
            if ((set == &localRules && !writeFile(QDir(local).filePath(set->names.at(int(i))), data)) ||
                !writeFile(QDir(results).filePath(sha256Hex(data)), data))
                return fail("cannot write the rule files");
        }
    }
    if (QDir(results).entryList(QDir::Files).size() != 2 * kFilesPerSource)
        return fail("two rule files share their content");

    test::ScriptedHttpServer server;
    if (!server.start())
        return fail("the loopback server did not start");
    server.route("/rules.zip", [zipBytes](const test::HttpRequest &, int) { return test::HttpScript::ok(zipBytes); });

    const QString dbname = QStringLiteral("yara_bench");
    vrk::bench::PoolFixture<vrk::core::UpdatePool> bench(engines, databases);
    // Torn down before the module it reads through.
    vrk::core::YaraRulesFeature rules;
    if (!bench.start(dbname, [&] { rules.setup(&bench.manager); }))
        return fail("the pool and rules feature on dbpg did not set up");
    test::PgCluster &pg = bench.pg;
    vrk::core::UpdatePool &pool = bench.pool;

    if (!pg.exec(dbname, QStringLiteral("INSERT INTO yara.source (instance_id, source, type, state) VALUES "
                                        "(%1, '%2', 'http', 'enabled'), (%1, '%3', 'local', 'enabled')")
                             .arg(rules.instanceId())
                             .arg(server.url(QStringLiteral("/rules.zip")).toString(), local)))
        return fail(qPrintable(pg.lastError()));

    vrk::AssetMap assets;
    vrk::registerAsset(assets, &rules);
    vrk::registerAsset<vrk::core::UpdatePool>(assets, &pool);
    vrk::core::YaraPackageGenerator generator{QDir(generatorBase), &assets};
    if (!generator.setupYaraRulesFeature())
        return fail("the generator did not find the rules feature");

    // Released on the pool's thread once the generated package's row is
    // downloaded.
    QSemaphore ready;
    QObject::connect(&pool, &vrk::update::UpdatePool::packageReady_signal, [&ready](const QString &, int) {
        ready.release();
    });
    pool.start();
    generator.start();

    const auto stopAll = [&] {
        generator.stop();
        pool.stop();
    };

    double idleSeconds = 0;
    const auto build = [&]() -> double {
        emptyFolder(databases);
        vrk::bench::syncDisks();
        QElapsedTimer timer;
        timer.start();
        emit generator.generatePackage_signal();
        double seconds = -1;
        bool seen = false;
        while (timer.elapsed() < kBuildLimitMs) {
            if (ready.tryAcquire(1, 5)) {
                seconds = timer.nsecsElapsed() / 1e9;
                break;
            }
            if (generator.isGenerating()) {
                seen = true;
            } else if (seen || timer.elapsed() > kStartLimitMs) {
                // Ended, or never began, without handing a package over.
                if (ready.tryAcquire(1, 0))
                    seconds = timer.nsecsElapsed() / 1e9;
                break;
            }
        }
        // The next build must find the generator idle, its work folder gone.
        while (generator.isGenerating() && timer.elapsed() < kBuildLimitMs)
            QThread::msleep(2);
        idleSeconds = timer.nsecsElapsed() / 1e9;
        return generator.isGenerating() ? -1 : seconds;
    };
    // Untimed: the build's package is downloaded with every rule file, and
    // no source had an issue.
    const auto checkBuild = [&]() -> const char * {
        const auto rows = pg.query(dbname, QStringLiteral("SELECT folder, state, generated FROM engine.package "
                                                          "WHERE type = 1 ORDER BY id DESC LIMIT 1"));
        if (rows.isEmpty() || rows.first().value(1) != QLatin1String("1") ||
            rows.first().value(2) != QLatin1String("t"))
            return "the package's row is not downloaded and generated";
        const QDir folder(QDir(databases).filePath(rows.first().value(0)));
        if (folder.entryList(QDir::Files).size() != 2 * kFilesPerSource + 1)
            return "the package folder does not hold every rule file and the descriptor";
        const auto issues = pg.query(dbname, QStringLiteral("SELECT count(*) FROM yara.issue"));
        if (issues.isEmpty() || issues.first().value(0) != QLatin1String("0"))
            return "the build stored issues";
        if (!QDir(generatorBase).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
            return "a work folder was left behind";
        return nullptr;
    };
    const auto tools = [&] {
        for (const QString &folder : {unzipped, copied, resultsCopy})
            removeFolder(folder);
        vrk::bench::syncDisks();
        // One tool after the other: the digests need the unzipped files.
        ToolTimes t;
        const double unzip = timed({"unzip", "-q", zipPath.toStdString(), "-d", unzipped.toStdString()});
        t.zip = sumOrFail(unzip, timed(withPaths({"sha256sum"}, unzipped, httpRules.names)));
        const double localHash = timed(withPaths({"sha256sum"}, local, localRules.names));
        t.local = sumOrFail(localHash, timed({"cp", "-r", local.toStdString(), copied.toStdString()}));
        t.result = timed({"cp", "-r", results.toStdString(), resultsCopy.toStdString()});
        return t;
    };

    std::vector<double> ours;
    std::vector<double> oursIdle;
    std::vector<double> zipTools;
    std::vector<double> localTools;
    std::vector<double> resultTools;
    std::vector<double> theirs;
    for (int run = 0; run < runs; ++run) {
        double o = 0;
        ToolTimes t;
        if (run % 2) {
            t = tools();
            o = build();
        } else {
            o = build();
            t = tools();
        }
        if (o < 0 || !t.ok()) {
            stopAll();
            return fail(o < 0 ? "a build did not hand its package over" : "a tool run failed");
        }
        if (const char *failure = checkBuild()) {
            stopAll();
            return fail(failure);
        }
        ours.push_back(o);
        oursIdle.push_back(idleSeconds);
        zipTools.push_back(t.zip);
        localTools.push_back(t.local);
        resultTools.push_back(t.result);
        theirs.push_back(t.sum());
    }
    stopAll();
    server.stop();

    const auto p50 = [](const std::vector<double> &samples) { return vrk::bench::percentiles(samples).p50; };
    const double o = p50(ours);
    const double t = p50(theirs);
    std::printf("%d rule files of %d KiB in an http zip (%.1f MiB) and %d in a local folder; medians of %d runs%s\n",
                kFilesPerSource, kFileSize / 1024, zipBytes.size() / 1048576.0, kFilesPerSource, runs,
                vrk::bench::smoke() ? "" : " after sync");
    vrk::bench::printSmokeNote();
    std::printf("\n");
    std::printf("  %-58s %7.3f s\n", "unzip -q zip + sha256sum of its files", p50(zipTools));
    std::printf("  %-58s %7.3f s\n", "sha256sum of the folder's files + cp -r folder", p50(localTools));
    const QString resultCopy =
        QStringLiteral("cp -r of the %1 result files").arg(QLocale(QLocale::English).toString(2 * kFilesPerSource));
    std::printf("  %-58s %7.3f s\n", qPrintable(resultCopy), p50(resultTools));
    std::printf("  %-58s %7.3f s\n", "tools, sum", t);
    std::printf("  %-58s %7.3f s  time ratio %5.2fx (goal <= %.1fx)\n",
                "generatePackage until the pool's row is downloaded", o, o / t, kGoal);
    std::printf("  %-58s %7.3f s\n", "generatePackage until the generator is idle again", p50(oursIdle));
    return 0;
}
