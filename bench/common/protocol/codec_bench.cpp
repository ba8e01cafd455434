// The codec against the runtime's own checked calls, on an agent status with
// many engines (the largest message the core receives routinely) and on a
// short task. Each pair runs in the same process, so the rows compare.

#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/messagecodec.h"
#include "platform/system/cryptoatexit.h"

#include <benchmark/benchmark.h>

#include <string>
#include <type_traits>

namespace {

using namespace vrk::protocol;

// Builds two sample messages and times four operations on each: the codec's encodeMessage and
// decodeMessage, and the runtime's own SerializeToString and ParseFromArray. The first message is
// an agent status report that grows with its engine count; the second is a core message holding a
// single skip task. sample chooses the builder at compile time from the message type, so each
// benchmark template serves both messages. Every benchmark builds its message outside the timed
// loop and reports bytes from one payload's size, so rows with the same message and argument give
// comparable throughput.
AgentMsg statusReport(int engines)
{
    AgentMsg message;
    auto *status = message.mutable_status();
    status->set_cpu(12);
    status->set_ram(40);
    status->set_load(3);
    status->set_freespace(512ull << 30);
    status->set_os("linux");
    status->set_version("5.1.0");
    status->set_available_ram(8192);
    status->set_total_disk_space(1ull << 40);
    status->set_uptime(86400);
    for (int i = 0; i < engines; ++i) {
        // Each engine is added twice, once to engine and once to all_engines, with the same
        // fields, so an argument of 30 yields 60 engine entries.
        for (auto *engine : {status->add_engine(), status->add_all_engines()}) {
            engine->set_id("engine" + std::to_string(i) + "_1_linux");
            engine->set_engine_version("1.2." + std::to_string(i));
            engine->set_engine_name("Engine " + std::to_string(i));
            engine->set_def_time(1700000000000ull + i);
            engine->set_database_version("2024.01." + std::to_string(i));
            engine->set_type(uint32_t(i % 11));
            // A fixed 200-byte string per engine outweighs the short fields, so payload size grows
            // roughly linearly with the argument.
            engine->set_pref_schema(std::string(200, 's'));
            engine->set_loaded(true);
        }
    }
    return message;
}

CoreMsg skipTask()
{
    CoreMsg message;
    auto *task = message.add_task();
    task->set_task_id("CancelScan_agent-01_0123456789abcdef");
    task->mutable_skip()->set_data_id("0123456789abcdef");
    return message;
}

template <class Message>
Message sample(int engines)
{
    // if constexpr discards the branch not taken, so sample<CoreMsg> ignores the engine count.
    if constexpr (std::is_same<Message, AgentMsg>::value)
        return statusReport(engines);
    else
        return skipTask();
}

template <class Message>
void BM_EncodeMessage(benchmark::State &state)
{
    const Message message = sample<Message>(int(state.range(0)));
    // The payload is reused across iterations, and after the loop its size is that of one encoded
    // message.
    QByteArray payload;
    for (auto _ : state) {
        encodeMessage(message, payload);
        benchmark::DoNotOptimize(payload.data());
    }
    // Every iteration encodes the same message, so the last payload size stands for all of them.
    state.SetBytesProcessed(int64_t(state.iterations()) * payload.size());
}

template <class Message>
void BM_RuntimeSerializeToString(benchmark::State &state)
{
    const Message message = sample<Message>(int(state.range(0)));
    std::string payload;
    for (auto _ : state) {
        message.SerializeToString(&payload);
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

template <class Message>
void BM_DecodeMessage(benchmark::State &state)
{
    QByteArray payload;
    // Both decode benchmarks take their input from encodeMessage, so the codec and the runtime
    // parse identical bytes.
    encodeMessage(sample<Message>(int(state.range(0))), payload);
    Message message;
    // The same message object is decoded into on every pass, and DoNotOptimize on the result keeps
    // the call from being elided.
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeMessage(payload, message));
    state.SetBytesProcessed(int64_t(state.iterations()) * payload.size());
}

template <class Message>
void BM_RuntimeParseFromArray(benchmark::State &state)
{
    QByteArray payload;
    encodeMessage(sample<Message>(int(state.range(0))), payload);
    Message message;
    for (auto _ : state)
        benchmark::DoNotOptimize(message.ParseFromArray(payload.constData(), payload.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * payload.size());
}

BENCHMARK_TEMPLATE(BM_EncodeMessage, AgentMsg)->Arg(1)->Arg(30);
BENCHMARK_TEMPLATE(BM_RuntimeSerializeToString, AgentMsg)->Arg(1)->Arg(30);
BENCHMARK_TEMPLATE(BM_DecodeMessage, AgentMsg)->Arg(1)->Arg(30);
BENCHMARK_TEMPLATE(BM_RuntimeParseFromArray, AgentMsg)->Arg(1)->Arg(30);
// The argument is ignored for CoreMsg; 0 only gives each of these rows a single run.
BENCHMARK_TEMPLATE(BM_EncodeMessage, CoreMsg)->Arg(0);
BENCHMARK_TEMPLATE(BM_RuntimeSerializeToString, CoreMsg)->Arg(0);
BENCHMARK_TEMPLATE(BM_DecodeMessage, CoreMsg)->Arg(0);
BENCHMARK_TEMPLATE(BM_RuntimeParseFromArray, CoreMsg)->Arg(0);

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    benchmark::Initialize(&argc, argv);
    // Unrecognized flags end the run with exit code 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
