// A synchronous scan's round trip: a loopback client sends a request frame
// on a back-end channel; the scan starter (this thread) reads it from the
// channel, sends a task to a fake_agent through the core's communication
// manager, moves the channel to the responder's thread while the agent
// works, waits for the result, builds the reply and hands it to the
// monitor, which answers through the responder; the client reads the
// reply. The reference, timed in the same run: the same hops on raw
// blocking sockets, this thread reading the request, writing the task frame
// to its own fake_agent, reading the result and writing the reply. Both
// sides' sockets send without delay. Connections are made before each timed
// round trip, on both sides. Goal: ours at most 2.5x the raw p50.
#include "common/base/coreapplication.h"
#include "common/communication/tcpchannel.h"
#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/workflow/syncfilescanmonitor.h"
#include "core/workflow/syncfilescanresponser.h"
#include "platform/system/cryptoatexit.h"
#include "support/alternating_samples.h"
#include "support/smoke.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace {

using vrk::communication::BaseChannel;
using vrk::protocol::AgentMsg;
using vrk::protocol::BackendMsg;
using vrk::protocol::CoreMsg;
using vrk::protocol::CoreMsg_Task;
using vrk::protocol::FrontendMsg;

// Both sides frame every message the same way, a 4-byte little-endian length followed by the
// protobuf payload, so frameOf builds what readFrame parses on any socket. BM_SyncRoundTrip builds
// one Ours and one Raw for the whole run, and before each timed round trip it replaces the client
// connections on both sides. Each side's roundTrip then writes a request on its client fd and
// succeeds only if a 200 reply comes back on that same fd. Samples land in g_samples, and main
// turns them into percentiles once the benchmarks have finished. kWaitMs bounds every blocking
// wait, in milliseconds.
constexpr int kWaitMs = 10000;

vrk::bench::Samples g_samples;

// The length is signed and little-endian, and SerializePartial skips the required-field check; a
// 10-byte message becomes a 14-byte frame starting 0A 00 00 00.
QByteArray frameOf(const google::protobuf::Message &message)
{
    const int size = int(message.ByteSizeLong());
    QByteArray frame(size + 4, Qt::Uninitialized);
    qToLittleEndian<qint32>(qint32(size), frame.data());
    message.SerializePartialToArray(frame.data() + 4, size);
    return frame;
}

// Loops because send may write only part of the buffer; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and any error or zero-byte send yields false.
bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// One frame's payload from a blocking socket; empty on failure or after
// kWaitMs.
QByteArray readFrame(int fd)
{
    QByteArray bytes;
    // -1 until the 4-byte header has arrived and been decoded.
    qint32 want = -1;
    QElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(kWaitMs)) {
        if (want < 0 && bytes.size() >= 4)
            want = qFromLittleEndian<qint32>(bytes.constData());
        if (want >= 0 && bytes.size() - 4 >= want)
            return bytes.mid(4, want);
        pollfd p{fd, POLLIN, 0};
        // Polls in 100 ms slices so the kWaitMs timer is rechecked even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        // Reads at most the rest of the header, then at most the rest of this frame, so bytes of a
        // following frame stay in the socket for the next call; with want 10 and 6 bytes held,
        // room is 4 + 10 - 6 = 8.
        const qint64 room = want < 0 ? 4 - bytes.size() : 4 + want - bytes.size();
        const ssize_t got = ::recv(fd, chunk, size_t(qMin<qint64>(room, sizeof chunk)), 0);
        // Zero means the peer closed; the partial frame is dropped.
        if (got <= 0)
            return QByteArray();
        bytes.append(chunk, int(got));
    }
    return QByteArray();
}

int connectTo(quint16 port)
{
    // Returns -1 if connect fails; TCP_NODELAY keeps the small frames from waiting on Nagle.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads back
// into *port; on failure it returns -1 and leaves *port unchanged.
int listenLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Returns -1 if no connection is pending within kWaitMs; TCP_NODELAY is set only on a valid fd.
int acceptOne(int listener)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0)
        return -1;
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The filename header changes with the index, so index 3 sends "sample-3.bin".
QByteArray requestFrame(long index)
{
    FrontendMsg request;
    auto *head = request.mutable_head();
    head->set_method(vrk::protocol::FrontendMsg_Head::HTTP_POST);
    head->set_url("/file/sync");
    head->set_source("127.0.0.1");
    auto *header = head->add_headers();
    header->set_key("filename");
    header->set_value("sample-" + std::to_string(index) + ".bin");
    return frameOf(request);
}

// Returns a new heap object; in Raw it goes to AddAllocated, whose repeated field then owns it.
CoreMsg_Task *scanTask(const std::string &id, const std::string &dataId)
{
    auto *task = new CoreMsg_Task;
    task->set_task_id(id);
    task->mutable_skip()->set_data_id(dataId);
    return task;
}

// A 200 JSON reply echoing dataId; Raw wraps the returned pointer in a unique_ptr.
BackendMsg *reply(const std::string &dataId)
{
    return vrk::core::buildRestResponse(
        200, QStringLiteral("{\"data_id\":\"%1\",\"scan_results\":{\"scan_all_result_i\":0}}").arg(QString::fromStdString(dataId)),
        true, {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}});
}

// An empty payload, which is what readFrame returns on failure or timeout, is rejected before
// parsing.
bool isReply(const QByteArray &payload)
{
    BackendMsg message;
    return !payload.isEmpty() && message.ParsePartialFromArray(payload.constData(), payload.size())
           && message.response().code() == 200;
}

// The agent connects back to port; standard error is forwarded to this process.
std::unique_ptr<QProcess> startAgent(quint16 port, const QStringList &more = {})
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(FAKE_AGENT_PATH),
                   QStringList{"--tcp", QString::number(port), "--lifetime", "900000"} + more);
    process->waitForStarted(kWaitMs);
    return process;
}

// Our side: the back end's listener on this thread, the manager with one
// agent, the responder and the monitor.
class Ours
{
public:
    // The manager must be listening before the agent starts, since the agent is given its TCP
    // port; the pool is then polled for up to 60 s, and if no agent joins, agentName stays empty
    // and ready() is false.
    Ours()
    {
        vrk::core::communication::CoreCommunicationManager::Options options;
        options.localServerName.clear();
        manager = std::make_unique<vrk::core::communication::CoreCommunicationManager>(&pool, options);
        manager->start();
        manager->waitForListening(kWaitMs);
        agent = startAgent(manager->tcpServerPort());
        QElapsedTimer timer;
        timer.start();
        while (pool.agentCount() < 1 && !timer.hasExpired(60000))
            QThread::msleep(5);
        agentName = manager->agentNames().value(0);
        responder = std::make_unique<vrk::core::SyncFileScanResponser>(vrk::AssetMap());
        // The responder is on its thread before the monitor is built around it.
        responder->moveToThread(&responderThread);
        responderThread.start();
        monitor = std::make_unique<vrk::core::SyncFileScanMonitor>(responder.get());
        monitor->start();
        server.listen(QHostAddress::LocalHost);
    }
    // Tears down in reverse: the held channel and the monitor go before the responder thread stops
    // and the responder is destroyed, then the agent is killed and the manager stopped.
    ~Ours()
    {
        delete channel;
        monitor.reset();
        responderThread.quit();
        responderThread.wait();
        responder.reset();
        agent->kill();
        agent->waitForFinished(kWaitMs);
        manager->stop();
    }

    bool ready() const { return !agentName.isEmpty() && server.isListening(); }
    quint16 port() const { return server.serverPort(); }

    // The back end's channel for the client just connected, on this thread.
    bool accept()
    {
        // Any previous channel is dropped first; on timeout channel stays null.
        delete channel;
        channel = nullptr;
        if (!server.waitForNewConnection(kWaitMs))
            return false;
        QTcpSocket *socket = server.nextPendingConnection();
        // Matches the TCP_NODELAY used on the raw side.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        channel = new vrk::communication::TcpChannel(socket, vrk::protocol::frontendMsgFactory());
        return true;
    }

    bool roundTrip(int client, long index)
    {
        if (!writeAll(client, requestFrame(index)) || !readRequest())
            return false;
        // Index 7 gives data id "sync-7" and task id "SyncScan_sync-7".
        const std::string dataId = "sync-" + std::to_string(index);
        const std::string taskId = "SyncScan_" + dataId;
        auto *waiter = manager->sendTask(agentName, {scanTask(taskId, dataId)}, taskId, QString());
        // Moved on its own thread while the agent works: the answer then
        // needs no hop to it.
        BaseChannel *answered = std::exchange(channel, nullptr);
        // After the exchange this object no longer holds the channel, so accept() and the
        // destructor will not delete it.
        answered->moveToThread(&responderThread);
        std::unique_ptr<vrk::protocol::AgentMsg_TaskResult> result;
        QElapsedTimer limit;
        limit.start();
        // Busy-polls takeResult until a result arrives, the agent disconnects, the waiter is null
        // or kWaitMs passes.
        while (waiter && !result && !waiter->isAgentDisconnected() && !limit.hasExpired(kWaitMs))
            result.reset(waiter->takeResult());
        // The waiter is released on every path before the result is checked.
        manager->releaseWaiter(&waiter);
        if (!result) {
            // deleteLater because the channel now belongs to the responder thread.
            answered->deleteLater();
            return false;
        }
        // The channel and the reply go to the monitor through its signal; the client's socket then
        // carries the answer back.
        emit monitor->sendResult_signal(answered, reply(dataId));
        return isReply(readFrame(client));
    }

private:
    // takeMessage yields null until a whole message has arrived, and waitForReadyRead pumps the
    // socket on this thread between tries; the request itself is discarded.
    bool readRequest()
    {
        QElapsedTimer timer;
        timer.start();
        while (!timer.hasExpired(kWaitMs)) {
            std::unique_ptr<google::protobuf::Message> request(channel->takeMessage());
            if (request)
                return true;
            channel->waitForReadyRead(100);
        }
        return false;
    }

    QTcpServer server;
    // Owned here while set; null once a round trip hands it to the responder thread.
    BaseChannel *channel = nullptr;
    vrk::core::AgentPool pool;
    std::unique_ptr<vrk::core::communication::CoreCommunicationManager> manager;
    std::unique_ptr<QProcess> agent;
    QString agentName;
    QThread responderThread;
    std::unique_ptr<vrk::core::SyncFileScanResponser> responder;
    std::unique_ptr<vrk::core::SyncFileScanMonitor> monitor;
};

// The reference: the same hops with this thread on every socket.
class Raw
{
public:
    // The agent is started with --no-status against the agent listener; its first frame is read
    // and discarded, and ready needs both the accept and that frame.
    Raw()
    {
        quint16 agentPort = 0;
        m_agentListener = listenLoopback(&agentPort);
        m_listener = listenLoopback(&m_port);
        m_agent = startAgent(agentPort, {"--no-status"});
        m_agentFd = acceptOne(m_agentListener);
        m_ready = m_agentFd >= 0 && !readFrame(m_agentFd).isEmpty(); // the hello
    }
    ~Raw()
    {
        m_agent->kill();
        m_agent->waitForFinished(kWaitMs);
        for (int fd : {m_agentFd, m_listener, m_agentListener})
            if (fd >= 0)
                ::close(fd);
    }

    bool ready() const { return m_ready; }
    quint16 port() const { return m_port; }
    // The returned server-side fd belongs to the caller, which closes it in closeAll.
    int accept() { return acceptOne(m_listener); }

    bool roundTrip(int client, int server, long index)
    {
        if (!writeAll(client, requestFrame(index)))
            return false;
        // Parsed so this side pays the same decode as Ours does.
        const QByteArray request = readFrame(server);
        FrontendMsg parsed;
        if (request.isEmpty() || !parsed.ParsePartialFromArray(request.constData(), request.size()))
            return false;
        const std::string dataId = "raw-" + std::to_string(index);
        CoreMsg task;
        // One task per CoreMsg, and the agent's next frame is taken as its result.
        task.mutable_task()->AddAllocated(scanTask("SyncScan_" + dataId, dataId));
        if (!writeAll(m_agentFd, frameOf(task)))
            return false;
        const QByteArray answer = readFrame(m_agentFd);
        AgentMsg result;
        if (answer.isEmpty() || !result.ParsePartialFromArray(answer.constData(), answer.size()))
            return false;
        std::unique_ptr<BackendMsg> message(reply(dataId));
        // Written back on the server fd that the client is connected to.
        return writeAll(server, frameOf(*message)) && isReply(readFrame(client));
    }

private:
    int m_agentListener = -1;
    int m_listener = -1;
    int m_agentFd = -1;
    quint16 m_port = 0;
    bool m_ready = false;
    std::unique_ptr<QProcess> m_agent;
};

void BM_SyncRoundTrip(benchmark::State &state)
{
    // Both sides live for the whole run so that their agents and listeners are set up only once.
    Ours ours;
    Raw raw;
    if (!ours.ready() || !raw.ready()) {
        state.SkipWithError("agents not connected");
        return;
    }
    int oursClient = -1;
    int rawClient = -1;
    int rawServer = -1;
    // Resets each fd to -1 so a closed descriptor is never reused or closed twice.
    const auto closeAll = [&] {
        for (int *fd : {&oursClient, &rawClient, &rawServer}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    };
    vrk::bench::alternate(
        state, g_samples, [&](long i) { return ours.roundTrip(oursClient, i); },
        [&](long i) { return raw.roundTrip(rawClient, rawServer, i); },
        [&](long) -> const char * {
            // Runs before each timed round trip: it drops the old connections and opens new ones,
            // returning nullptr on success or an error message.
            closeAll();
            oursClient = connectTo(ours.port());
            // If connectTo failed, accept is skipped and the final check reports the failure.
            if (oursClient >= 0 && !ours.accept())
                return "no connection";
            rawClient = connectTo(raw.port());
            rawServer = raw.accept();
            return oursClient >= 0 && rawClient >= 0 && rawServer >= 0 ? nullptr : "no connection";
        },
        [](long) -> const char * { return nullptr; });
    closeAll();
}

} // namespace

// With manual time, the time reported is what the benchmark sets for each iteration rather than
// the loop's wall time.
BENCHMARK(BM_SyncRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(vrk::bench::rounds(2.0, 0.05));

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    vrk::CoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The sample vectors are only complete after RunSpecifiedBenchmarks returns.
    const vrk::bench::Percentiles ours = vrk::bench::percentiles(g_samples.ours);
    const vrk::bench::Percentiles raw = vrk::bench::percentiles(g_samples.reference);
    std::printf("\nSynchronous scan round trip, %zu samples each (goal: ours p50 <= 2.5x raw)\n", g_samples.ours.size());
    vrk::bench::printSmokeNote();
    std::printf("%-28s %10s %10s\n", "", "p50 us", "p99 us");
    std::printf("%-28s %10.1f %10.1f\n", "ours (manager, monitor)", ours.p50, ours.p99);
    std::printf("%-28s %10.1f %10.1f\n", "raw blocking sockets", raw.p50, raw.p99);
    // A zero raw percentile, as with no samples, prints a ratio of 0 instead of dividing by zero.
    std::printf("%-28s %10.2f %10.2f\n", "ratio", raw.p50 > 0 ? ours.p50 / raw.p50 : 0.0,
                raw.p99 > 0 ? ours.p99 / raw.p99 : 0.0);
    return 0;
}
