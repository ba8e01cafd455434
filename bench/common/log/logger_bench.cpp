// The logger side by side with spdlog, in one run:
//  - a statement filtered out by level, from 1 and 8 threads (goal: at most
//    2 ns per call and no growth with the number of threads);
//  - lines per second into a file flushed after every line, from 1 and 8
//    threads, against spdlog's file sink flushing every line, same line
//    length (goal: at least spdlog's figure).
// Each pair is printed at the end with its ratio.
#include "common/log/logger.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "platform/system/cryptoatexit.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

// Something a filtered statement must never build.
int expensiveCount = 0;
int expensive()
{
    ++expensiveCount;
    return 42;
}

std::string tempLogPath(const char *tag)
{
    return QDir::tempPath().toStdString() + "/vrk_logger_bench_" + tag + "_" + std::to_string(getpid()) + ".log";
}

void installOutputs(Log::LogOutput *output, int level, const QStringList &overrides)
{
    QWriteLocker lock(&Log::loggerLock);
    Log::Logger::instance().clearOutputs(lock);
    if (output)
        Log::Logger::instance().addOutput(lock, output, level, Log::parseLogOverrides(overrides));
}

// --- a statement below the threshold --------------------------------------

void ours_filtered(benchmark::State &state)
{
    if (state.thread_index() == 0)
        installOutputs(nullptr, Log::LevelError, {});
    for (auto _ : state)
        VRK_LOG(Log::LevelDebug, 4163, "common.rest", "Request handled", logField("n", expensive()));
}

// The same with overrides installed, as a set-up with logger/override has:
// the gate then asks a hash of the overridden ids.
void ours_filtered_with_overrides(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        installOutputs(nullptr, Log::LevelError, {});
        QWriteLocker lock(&Log::loggerLock);
        struct Null : Log::LogOutput
        {
            Null() : LogOutput(nullptr) {}
            void write(int, const QString &) override {}
        };
        Log::Logger::instance().addOutput(lock, new Null, Log::LevelInfo,
                                          Log::parseLogOverrides({"17", "950:debug", "3841:error"}));
    }
    for (auto _ : state)
        VRK_LOG(Log::LevelDebug, 4163, "common.rest", "Request handled", logField("n", expensive()));
    if (state.thread_index() == 0)
        installOutputs(nullptr, Log::LevelError, {});
}

std::shared_ptr<spdlog::logger> spdlogFiltered()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(tempLogPath("spdlog_filtered"), true);
        auto l = std::make_shared<spdlog::logger>("common.rest", sink);
        l->set_level(spdlog::level::err);
        return l;
    }();
    return logger;
}

void spdlog_filtered(benchmark::State &state)
{
    auto logger = spdlogFiltered();
    for (auto _ : state)
        // spdlog evaluates its arguments before its level test; give it a
        // constant so only the test itself is measured.
        logger->debug("Request handled, n='{}'", 42);
}

// --- lines into a file, flushed every line --------------------------------

void ours_file(benchmark::State &state)
{
    static std::string path;
    if (state.thread_index() == 0) {
        path = tempLogPath("ours");
        std::remove(path.c_str());
        installOutputs(Log::StreamOutput::openFile(QString::fromStdString(path), new Log::StreamFormatter, false),
                       Log::LevelInfo, {});
    }
    for (auto _ : state)
        VRK_LOG(Log::LevelInfo, 4163, "common.rest", "Request handled", logField("user", "admin"));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        installOutputs(nullptr, Log::LevelError, {});
        std::remove(path.c_str());
    }
}

void spdlog_file(benchmark::State &state)
{
    static std::shared_ptr<spdlog::logger> logger;
    static std::string path;
    if (state.thread_index() == 0) {
        path = tempLogPath("spdlog");
        std::remove(path.c_str());
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        logger = std::make_shared<spdlog::logger>("common.rest", sink);
        // Same line, same length: "[INFO   ] 2022.03.14 14:05:09.027: (common.rest) Request handled, user='admin' [msgid: 4163]"
        logger->set_pattern("[%-7!l] %Y.%m.%d %H:%M:%S.%e: (%n) %v");
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::trace);
    }
    for (auto _ : state)
        logger->info("Request handled, user='{}' [msgid: {}]", "admin", 4163);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        logger.reset();
        std::remove(path.c_str());
    }
}

BENCHMARK(ours_filtered)->Threads(1)->Threads(8);
BENCHMARK(spdlog_filtered)->Threads(1)->Threads(8);
BENCHMARK(ours_filtered_with_overrides)->Threads(1)->Threads(8);
BENCHMARK(ours_file)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(spdlog_file)->Threads(1)->Threads(8)->UseRealTime();

// Prints every pair "ours_x" / "spdlog_x" with its ratio after the run.
class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            Figure f;
            // CPU time summed over the threads per call: the cost of one call.
            f.nsPerCall = run.GetAdjustedCPUTime();
            const auto items = run.counters.find("items_per_second");
            f.perSecond = items == run.counters.end() ? 0.0 : double(items->second);
            m_figures[run.benchmark_name()] = f;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %16s %16s %8s\n", "comparison", "ours", "spdlog", "ratio");
        for (const auto &[name, ours] : m_figures) {
            if (name.rfind("ours_", 0) != 0)
                continue;
            std::string other = "spdlog_" + name.substr(5);
            const auto theirs = m_figures.find(other);
            if (theirs == m_figures.end())
                continue;
            if (ours.perSecond > 0) {
                std::printf("%-44s %11.0f l/s %11.0f l/s %7.2fx  (goal >= 1.00x)\n", name.c_str(), ours.perSecond,
                            theirs->second.perSecond, ours.perSecond / theirs->second.perSecond);
            } else {
                std::printf("%-44s %13.2f ns %13.2f ns %7.2fx  (goal <= 2 ns)\n", name.c_str(), ours.nsPerCall,
                            theirs->second.nsPerCall, ours.nsPerCall / theirs->second.nsPerCall);
            }
        }
        const auto one = m_figures.find("ours_filtered/threads:1");
        const auto eight = m_figures.find("ours_filtered/threads:8");
        if (one != m_figures.end() && eight != m_figures.end())
            std::printf("filtered call, 8 threads against 1 (goal: no growth): %.2fx\n",
                        eight->second.nsPerCall / one->second.nsPerCall);
        std::fflush(stdout);
    }

private:
    struct Figure
    {
        double nsPerCall = 0;
        double perSecond = 0;
    };
    std::map<std::string, Figure> m_figures;
};

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (expensiveCount != 0) {
        std::fprintf(stderr, "a filtered statement built its fields %d times\n", expensiveCount);
        return 1;
    }
    return 0;
}
