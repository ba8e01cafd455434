// A dispatcher's transition expressions through the shared evaluator,
// against the same expressions compiled once as functions in one engine and
// called directly. Goal: the evaluator's p50 at most 5x the direct call,
// with the same truth values.

#include "common/workflow/expressionevaluator.h"
#include "platform/system/cryptoatexit.h"
#include "support/alternating_samples.h"
#include "support/percentiles.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The dispatcher of a modify request, as the block loop rewrites it.
const QStringList kExpressions{"errorMessage == ''", "errorMessage == 'DB'", "errorMessage == '404'",
                               "errorMessage == 'SAME'", "errorMessage == 'IMMUTABLE'"};
// What the store leaves under "errorMessage".
const QStringList kValues{"", "DB", "404", "SAME", "IMMUTABLE", "Field 'name' is required"};
// Goal ratio for the summary line printed by main; it only appears in the output, and the exit
// code does not depend on it.
constexpr double kGoal = 5.0;

// Reference side: each expression is wrapped once into a one-argument JavaScript function in a
// private engine, so a timed call runs no parsing; functions[k] belongs to kExpressions[k].
struct Direct
{
    QJSEngine engine;
    std::vector<QJSValue> functions;

    Direct()
    {
        // For example "errorMessage == 'DB'" becomes a function whose body is return (errorMessage
        // == 'DB'); the parentheses make the whole expression the returned value.
        for (const QString &expression : kExpressions)
            functions.push_back(engine.evaluate(QStringLiteral("(function(errorMessage){ return (%1); })").arg(expression)));
    }
    // expression is an index into kExpressions; the value is passed as the function's only
    // argument and the JavaScript result is converted with toBool.
    bool call(int expression, const QString &value)
    {
        return functions[std::size_t(expression)].call({QJSValue(value)}).toBool();
    }
};

// One case in both shapes: the raw string for Direct, and a map with the single key "errorMessage"
// for the evaluator.
struct Input
{
    int expression;
    QString value;
    QMap<QString, QVariant> variables;
};

// The cross product, value-major: 6 values times 5 expressions gives 30 inputs, so index 7 is
// value "DB" (v 1) with expression "errorMessage == '404'" (e 2).
std::vector<Input> inputs()
{
    std::vector<Input> all;
    for (int v = 0; v < kValues.size(); ++v) {
        for (int e = 0; e < kExpressions.size(); ++e)
            all.push_back({e, kValues[v], {{QStringLiteral("errorMessage"), kValues[v]}}});
    }
    return all;
}

// Filled while the benchmark runs and read by main afterwards; it stays empty if the benchmark is
// filtered out.
vrk::bench::Samples samples;

void BM_DispatcherExpression(benchmark::State &state)
{
    vrk::workflow::ExpressionEvaluator evaluator;
    Direct direct;
    const std::vector<Input> all = inputs();
    bool ours = false;
    bool reference = false;
    // Each timed lambda leaves its truth value in ours or reference; the last callback compares
    // the two and returns a message when they differ, while the one before it never reports
    // anything.
    vrk::bench::alternate(
        state, samples,
        [&](long i) {
            // The index taken modulo 30 cycles through every input in order.
            const Input &in = all[std::size_t(i) % all.size()];
            bool ok = false;
            // The evaluator's ok flag is this side's result; the direct side always reports true.
            ours = evaluator.evaluateExpression(kExpressions[in.expression], in.variables, &ok);
            return ok;
        },
        [&](long i) {
            const Input &in = all[std::size_t(i) % all.size()];
            reference = direct.call(in.expression, in.value);
            return true;
        },
        [](long) -> const char * { return nullptr; },
        [&](long) -> const char * { return ours == reference ? nullptr : "truth values differ"; });
}
// With UseManualTime the reported time is the one set through the sampling helper, not the loop's
// wall time.
BENCHMARK(BM_DispatcherExpression)
    ->UseManualTime()
    ->Iterations(vrk::bench::rounds(30000, 1000))
    ->Unit(benchmark::kMicrosecond);

// Every expression with every value, before anything is timed.
void checkTruthValues()
{
    vrk::workflow::ExpressionEvaluator evaluator;
    Direct direct;
    for (const Input &in : inputs()) {
        bool ok = false;
        const bool ours = evaluator.evaluateExpression(kExpressions[in.expression], in.variables, &ok);
        const bool reference = direct.call(in.expression, in.value);
        // A failed evaluation or any disagreement aborts the program, so timing never starts on
        // wrong truth values.
        if (!ok || ours != reference) {
            std::fprintf(stderr, "truth values differ: %s with errorMessage '%s': evaluator %d (ok %d), direct %d\n",
                         qPrintable(kExpressions[in.expression]), qPrintable(in.value), ours, ok, reference);
            std::abort();
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Unknown arguments end the run with exit code 1 before any checking.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Runs after argument parsing and before any timed run.
    checkTruthValues();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // No samples means the benchmark did not run, so there is nothing to summarise.
    if (samples.ours.empty())
        return 0;
    const vrk::bench::Percentiles ours = vrk::bench::percentiles(samples.ours);
    const vrk::bench::Percentiles reference = vrk::bench::percentiles(samples.reference);
    std::printf("\ntransition expressions of a modify dispatcher, %zu evaluations each side\n", samples.ours.size());
    vrk::bench::printSmokeNote();
    std::printf("%-36s %10s %10s\n", "", "p50 (us)", "p99 (us)");
    std::printf("%-36s %10.2f %10.2f\n", "evaluateExpression", ours.p50, ours.p99);
    std::printf("%-36s %10.2f %10.2f\n", "compiled function, QJSValue::call", reference.p50, reference.p99);
    // For example p50 values of 3.0 us and 0.8 us print 3.75x; a reference p50 of zero prints
    // 0.00x instead of dividing by zero.
    std::printf("ratio of p50: %.2fx (goal <= %.1fx)\n", reference.p50 > 0 ? ours.p50 / reference.p50 : 0.0, kGoal);
    return 0;
}
