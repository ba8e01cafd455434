// Task round trips through the core's communication manager to a fake_agent
// process, against the raw framed-socket round trip to the same agent: one
// CoreMsg task frame written and its AgentMsg result frame read back on a
// blocking socket, the least any implementation can do. Also tasks per
// second with one and four agents, memory per admitted agent and CPU time
// per idle second. The comparison table is printed after the runs; the goal
// is a p50 round trip of at most 1.5x the raw one, and no busy waiting.
#include "common/base/coreapplication.h"
#include "common/communication/localserver.h"
#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "platform/system/cryptoatexit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using vrk::core::AgentPool;
using vrk::core::communication::CoreCommunicationManager;
using vrk::core::communication::TaskWaiter;
using vrk::protocol::AgentMsg;
using vrk::protocol::AgentMsg_TaskResult;
using vrk::protocol::CoreMsg;
using vrk::protocol::CoreMsg_Task;

namespace {

// These values are also the benchmark arguments read back through state.range(0).
enum Transport { Tcp = 0, Local = 1 };
// Every value other than Tcp is named "local".
const char *transportName(int t) { return t == Tcp ? "tcp" : "local"; }

// Written by the benchmarks under keys such as "raw/tcp/p50" and read by main after the runs; a
// key that a skipped benchmark never wrote reads as 0, because operator[] inserts a zero.
std::map<std::string, double> g_figures;

// A fresh UUID on every call, so the raw cores and managers created in one run never share a
// socket name.
QString uniqueSocketName() { return QStringLiteral("vrk-core-bench-%1").arg(QUuid::createUuid().toString(QUuid::Id128)); }

// Owner-only, as the product's run-time folder is.
QString socketFolder()
{
    // Static: created on first call, shared by every socket in the run, and removed with its
    // contents at program exit.
    static QTemporaryDir folder;
    return folder.path();
}

// Every agent also gets --lifetime 600000. Its error channel is forwarded to this process, and the
// call waits up to 10 s for the process to start.
std::unique_ptr<QProcess> startAgent(const QStringList &args)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(FAKE_AGENT_PATH), args + QStringList{"--lifetime", "600000"});
    p->waitForStarted(10000);
    return p;
}

// Kills each agent and waits for it to exit before clearing, so the QProcess objects are destroyed
// only after their processes are gone.
void stopAgents(std::vector<std::unique_ptr<QProcess>> &agents)
{
    for (auto &p : agents) {
        p->kill();
        p->waitForFinished(10000);
    }
    agents.clear();
}

// Heap-allocated; the caller takes ownership. roundTrip hands it to the message with AddAllocated.
CoreMsg_Task *newTask(const std::string &id)
{
    auto *task = new CoreMsg_Task;
    task->set_task_id(id);
    task->mutable_delete_resource()->set_id("resource-0001");
    return task;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Puts the figures both in the benchmark's counters and in g_figures, under key + "/p50" and key +
// "/p99".
void reportLatencies(benchmark::State &state, const std::vector<double> &us, const std::string &key)
{
    const double p50 = percentile(us, 0.50), p99 = percentile(us, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    g_figures[key + "/p50"] = p50;
    g_figures[key + "/p99"] = p99;
}

// The raw path: this thread is the core, with a blocking socket and no
// manager, channel, queue or waiter in between.
class RawCore
{
public:
    // Listens first, then starts the agent with that address, accepts its single connection, and
    // finally consumes the hello frame so the first timed roundTrip reads its own reply. TCP port
    // 0 lets the system choose a free port.
    explicit RawCore(int transport)
    {
        QStringList where;
        if (transport == Tcp) {
            m_tcp.listen(QHostAddress::LocalHost, 0);
            where = QStringList{"--tcp", QString::number(m_tcp.serverPort())};
        } else {
            vrk::communication::listenInPrivateFolder(&m_local, socketFolder(), uniqueSocketName());
            where = QStringList{"--local", m_local.fullServerName()};
        }
        m_agent = startAgent(where + QStringList{"--no-status"});
        if (transport == Tcp) {
            m_tcp.waitForNewConnection(10000);
            auto *s = m_tcp.nextPendingConnection();
            // Disables Nagle's algorithm so the small task frame leaves at once instead of waiting
            // to be coalesced.
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_socket = s;
        } else {
            m_local.waitForNewConnection(10000);
            m_socket = m_local.nextPendingConnection();
        }
        readFrame(); // the hello
    }
    ~RawCore()
    {
        m_agent->kill();
        m_agent->waitForFinished(10000);
    }

    // Writes a frame made of a 4-byte little-endian length and then the payload; a 30-byte message
    // becomes a 34-byte frame starting 1E 00 00 00.
    bool roundTrip(const std::string &id)
    {
        CoreMsg message;
        message.mutable_task()->AddAllocated(newTask(id));
        const int size = int(message.ByteSizeLong());
        QByteArray frame(size + 4, Qt::Uninitialized);
        qToLittleEndian<qint32>(size, frame.data());
        message.SerializePartialToArray(frame.data() + 4, size);
        m_socket->write(frame);
        AgentMsg reply;
        const QByteArray payload = readFrame();
        // Fails unless the reply parses and carries the same task id. A timed-out read yields an
        // empty payload, whose task id is empty and cannot match the non-empty id.
        return reply.ParseFromArray(payload.constData(), payload.size()) && reply.result().task_id() == id;
    }

private:
    // Collects bytes in m_buffer until one whole frame is present and returns its payload; bytes
    // past that frame stay buffered for the next call. It returns an empty array if no data
    // arrives for 10 s.
    QByteArray readFrame()
    {
        while (true) {
            if (m_buffer.size() >= 4) {
                const qint32 n = qFromLittleEndian<qint32>(m_buffer.constData());
                if (m_buffer.size() - 4 >= n) {
                    QByteArray payload = m_buffer.mid(4, n);
                    m_buffer.remove(0, 4 + n);
                    return payload;
                }
            }
            if (!m_socket->waitForReadyRead(10000))
                return QByteArray();
            m_buffer += m_socket->readAll();
        }
    }

    QTcpServer m_tcp;
    QLocalServer m_local;
    QIODevice *m_socket = nullptr;
    QByteArray m_buffer;
    std::unique_ptr<QProcess> m_agent;
};

// The manager with its agents, admitted and with their statuses stored.
class ManagedCore
{
public:
    // Starts the manager and waits until it listens, then starts the agents, each announcing three
    // engines. It polls the pool every 5 ms for up to 60 s. names is read only after that wait, so
    // callers compare its size to detect agents that were not admitted.
    ManagedCore(int transport, int agents, int maxAgents = 16)
    {
        CoreCommunicationManager::Options o;
        o.localServerName = uniqueSocketName();
        o.localServerFolder = socketFolder();
        o.maxAgentCount = maxAgents;
        manager = std::make_unique<CoreCommunicationManager>(&pool, o);
        manager->start();
        manager->waitForListening(10000);
        const QStringList where = transport == Tcp
                                      ? QStringList{"--tcp", QString::number(manager->tcpServerPort())}
                                      : QStringList{"--local", manager->localServerFullName()};
        for (int i = 0; i < agents; ++i)
            m_agents.push_back(startAgent(where + QStringList{"--engine", "avx_1_linux:1.0:1", "--engine",
                                                               "dlp_1_linux:7.1:7", "--engine", "arc_1_linux:2:0"}));
        QElapsedTimer t;
        t.start();
        while (pool.agentCount() < agents && !t.hasExpired(60000))
            QThread::msleep(5);
        names = manager->agentNames();
    }
    // The agents are stopped before the manager.
    ~ManagedCore()
    {
        stopAgents(m_agents);
        manager->stop();
    }

    // Declared before manager, so it is constructed first and destroyed after the manager that
    // holds its address.
    AgentPool pool;
    std::unique_ptr<CoreCommunicationManager> manager;
    QStringList names;

private:
    std::vector<std::unique_ptr<QProcess>> m_agents;
};

// Calls takeResult repeatedly until a result arrives, the agent disconnects or 10 s pass, then
// releases the waiter on every path. A null waiter skips the loop and returns no result.
std::unique_ptr<AgentMsg_TaskResult> waitResult(CoreCommunicationManager &manager, TaskWaiter *waiter)
{
    std::unique_ptr<AgentMsg_TaskResult> result;
    QElapsedTimer limit;
    limit.start();
    while (waiter && !result && !waiter->isAgentDisconnected() && !limit.hasExpired(10000))
        result.reset(waiter->takeResult());
    manager.releaseWaiter(&waiter);
    return result;
}

void BM_RawRoundTrip(benchmark::State &state)
{
    const int transport = int(state.range(0));
    RawCore core(transport);
    std::vector<double> us;
    long n = 0;
    for (auto _ : state) {
        // The timed span also covers building and serialising the frame.
        const auto t0 = std::chrono::steady_clock::now();
        // A distinct id on each iteration lets the id check tell this reply apart from any earlier
        // one.
        if (!core.roundTrip("raw-" + std::to_string(n++))) {
            state.SkipWithError("no reply");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetLabel(transportName(transport));
    reportLatencies(state, us, std::string("raw/") + transportName(transport));
}

void BM_ManagerRoundTrip(benchmark::State &state)
{
    const int transport = int(state.range(0));
    ManagedCore core(transport, 1);
    if (core.names.size() != 1) {
        state.SkipWithError("agent not admitted");
        return;
    }
    const QString agent = core.names.first();
    std::vector<double> us;
    long n = 0;
    for (auto _ : state) {
        const std::string id = "m-" + std::to_string(n++);
        const auto t0 = std::chrono::steady_clock::now();
        // The timed span runs from sendTask through waitResult, including the release of the
        // waiter.
        TaskWaiter *waiter = core.manager->sendTask(agent, {newTask(id)}, id, QString());
        if (!waitResult(*core.manager, waiter)) {
            state.SkipWithError("no result");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetLabel(transportName(transport));
    reportLatencies(state, us, std::string("manager/") + transportName(transport));
}

// Each agent gets 16 tasks in flight at a time from its own worker thread,
// as the scanning services send them. The workers live for the whole run
// and are released round by round.
void BM_ManagerThroughput(benchmark::State &state)
{
    const int agents = int(state.range(0));
    constexpr int kInFlight = 16;
    // Tasks per round are agents times 16, for example 64 with four agents.
    ManagedCore core(Tcp, agents);
    if (core.names.size() != agents) {
        state.SkipWithError("agents not admitted");
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    long round = 0;
    int busy = 0;
    bool done = false;
    std::atomic<long> failed{0};
    std::vector<std::thread> workers;
    for (int a = 0; a < agents; ++a) {
        workers.emplace_back([&, a] {
            const QString agent = core.names[a];
            long seen = 0;
            long next = 0;
            while (true) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // The predicate handles spurious wake-ups; seen records the round just taken,
                    // so each worker sends exactly one batch per round.
                    changed.wait(lock, [&] { return done || round != seen; });
                    if (done)
                        return;
                    seen = round;
                }
                std::vector<TaskWaiter *> waiters;
                for (int i = 0; i < kInFlight; ++i) {
                    const std::string id = "t-" + std::to_string(a) + "-" + std::to_string(next++);
                    waiters.push_back(core.manager->sendTask(agent, {newTask(id)}, id, QString()));
                }
                for (TaskWaiter *w : waiters)
                    if (!waitResult(*core.manager, w))
                        ++failed;
                // The lock is taken only after the batch, so sending and waiting happen outside
                // the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                // Workers and the main loop share one condition variable, so the last worker wakes
                // every waiter; the main loop proceeds once busy is 0.
                if (--busy == 0)
                    changed.notify_all();
            }
        });
    }
    long tasks = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        busy = agents;
        // busy is set before round changes, under the same lock, so no worker can decrement it
        // before every worker has been counted.
        ++round;
        changed.notify_all();
        changed.wait(lock, [&] { return busy == 0; });
        tasks += long(agents) * kInFlight;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so waiting workers wake, see done and return before the joins.
        done = true;
        changed.notify_all();
    }
    for (auto &w : workers)
        w.join();
    // Failures are checked only after every worker has joined; SetItemsProcessed together with
    // UseRealTime turns the count into tasks per wall-clock second.
    if (failed)
        state.SkipWithError("tasks without result");
    state.SetItemsProcessed(tasks);
    state.SetLabel(std::to_string(agents) + " agent(s), tcp");
}

// Parses a line such as "VmRSS:    12345 kB": the text after the label is trimmed, and its first
// word "12345" is returned. It returns 0 if the file or the line is missing.
long rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Adds user and system time, whole seconds plus microseconds divided by 1e6.
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The core's resident memory before and after admitting 48 agents with a
// status of three engines each.
void BM_MemoryPerAgent(benchmark::State &state)
{
    constexpr int kAgents = 48;
    for (auto _ : state) {
        AgentPool pool;
        CoreCommunicationManager::Options o;
        o.localServerName = uniqueSocketName();
        o.localServerFolder = socketFolder();
        o.maxAgentCount = kAgents;
        CoreCommunicationManager manager(&pool, o);
        manager.start();
        manager.waitForListening(10000);
        // A 100 ms pause lets the freshly started manager settle before the baseline is read.
        QThread::msleep(100);
        const long before = rssKiB();
        std::vector<std::unique_ptr<QProcess>> agents;
        for (int i = 0; i < kAgents; ++i)
            agents.push_back(startAgent({"--tcp", QString::number(manager.tcpServerPort()), "--engine",
                                         "avx_1_linux:1.0:1", "--engine", "dlp_1_linux:7.1:7", "--engine",
                                         "arc_1_linux:2:0"}));
        QElapsedTimer t;
        t.start();
        // Polls every 10 ms for up to 60 s. If fewer agents are admitted, the difference is still
        // divided by 48, and the "agents" counter shows the real count.
        while (pool.agentCount() < kAgents && !t.hasExpired(60000))
            QThread::msleep(10);
        const long after = rssKiB();
        state.counters["agents"] = pool.agentCount();
        state.counters["KiB_per_agent"] = double(after - before) / kAgents;
        g_figures["memory/KiB_per_agent"] = double(after - before) / kAgents;
        stopAgents(agents);
        manager.stop();
    }
}

// Four admitted agents and nothing to do: the core's CPU time over two
// seconds of wall time (the update timer's interval is 10 s).
void BM_IdleCpu(benchmark::State &state)
{
    for (auto _ : state) {
        ManagedCore core(Tcp, 4);
        // 200 ms for the admissions to settle before measuring.
        QThread::msleep(200);
        const double c0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QThread::msleep(2000);
        // Process CPU milliseconds per wall second; 6 ms of CPU over 2.0 s gives 3.0.
        const double cpuMsPerSecond = (cpuSeconds() - c0) * 1000.0 / (double(wall.elapsed()) / 1000.0);
        state.counters["cpu_ms_per_idle_s"] = cpuMsPerSecond;
        g_figures["idle/cpu_ms_per_s"] = cpuMsPerSecond;
    }
}

} // namespace

BENCHMARK(BM_RawRoundTrip)->Arg(Tcp)->Arg(Local)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ManagerRoundTrip)->Arg(Tcp)->Arg(Local)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ManagerThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MemoryPerAgent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    vrk::CoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Reports which event dispatcher Qt uses, judged only by whether QT_NO_GLIB is set.
    std::printf("\nEvent dispatcher: %s\n", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix (QT_NO_GLIB set)" : "glib (default)");
    std::printf("Task round trip, manager vs raw framed socket to the same fake_agent (goal: p50 <= 1.5x raw)\n");
    std::printf("%-8s %12s %12s %12s %12s %8s\n", "", "raw p50 us", "mgr p50 us", "raw p99 us", "mgr p99 us", "p50 x");
    for (int t : {Tcp, Local}) {
        const std::string n = transportName(t);
        // Missing figures read as 0, and a zero raw p50 prints a ratio of 0.00.
        const double raw50 = g_figures["raw/" + n + "/p50"], mgr50 = g_figures["manager/" + n + "/p50"];
        std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %8.2f\n", n.c_str(), raw50, mgr50, g_figures["raw/" + n + "/p99"],
                    g_figures["manager/" + n + "/p99"], raw50 > 0 ? mgr50 / raw50 : 0.0);
    }
    std::printf("memory per admitted agent: %.1f KiB\n", g_figures["memory/KiB_per_agent"]);
    std::printf("CPU time per idle second (4 agents): %.3f ms (goal: near zero)\n", g_figures["idle/cpu_ms_per_s"]);
    return 0;
}
