// What the configuration history costs per save: diff, patches and patch
// text from a new configuration back to the previous one, and the MD5 of the
// text beside it. Pairs come from a folder of <case>.new / <case>.previous
// files (UTF-8); each case's patch text is written to <case>.patch for the
// checker. compare_patch.py makes the pairs, runs this program and prints
// its figures beside the reference kit's.
//
//   diffengine_bench --benchmark_repetitions=5 <pairs folder>

#include "common/diff/diffengine.h"
#include "platform/system/cryptoatexit.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

using vrk::platform::DiffEngine;

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct Pair
{
    QString name;
    QString current;
    QString previous;
    QString patchPath;
};

void patchText(benchmark::State &state, const Pair *pair)
{
    DiffEngine engine;
    QString text;
    for (auto _ : state) {
        text = engine.patchText(pair->current, pair->previous);
        benchmark::DoNotOptimize(text.constData());
    }
    state.counters["patch_bytes"] = double(text.toUtf8().size());
    QFile out(pair->patchPath);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out.write(text.toUtf8());
}

void md5(benchmark::State &state, const Pair *pair)
{
    for (auto _ : state) {
        const QByteArray digest = QCryptographicHash::hash(pair->previous.toUtf8(), QCryptographicHash::Md5).toHex();
        benchmark::DoNotOptimize(digest.constData());
    }
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [benchmark options] <pairs folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    static std::vector<Pair> pairs;
    for (const QString &file : folder.entryList({QStringLiteral("*.new")}, QDir::Files, QDir::Name)) {
        const QString name = file.chopped(4);
        pairs.push_back({name, readText(folder.filePath(file)), readText(folder.filePath(name + QStringLiteral(".previous"))),
                         folder.filePath(name + QStringLiteral(".patch"))});
    }
    if (pairs.empty()) {
        std::fprintf(stderr, "no <case>.new files in %s\n", argv[1]);
        return 2;
    }
    for (const Pair &pair : pairs) {
        const std::string name = pair.name.toStdString();
        benchmark::RegisterBenchmark(("patch/" + name).c_str(), patchText, &pair)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("md5/" + name).c_str(), md5, &pair)->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
