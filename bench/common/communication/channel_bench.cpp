// Channels against a raw socket loop that frames the same messages by hand,
// over loopback TCP and a local socket: streaming throughput of 170-byte
// messages and request/response round trips. Both ends run on this thread's
// event loop, for the channel and the raw loop alike, and both sides make a
// new message for every send, as a producer does. The comparison table is
// printed after the runs; the goal is at least 0.8x the raw loop.
#include "common/base/coreapplication.h"
#include "common/communication/localchannel.h"
#include "common/communication/localserver.h"
#include "common/communication/tcpchannel.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "platform/system/cryptoatexit.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using vrk::communication::BaseChannel;
using vrk::protocol::CoreMsg;

namespace {

// Transport values are also the benchmark arguments: state.range(0) yields 0 or 1, which is cast
// back to int and used as the key into g_figures.
enum Transport { Tcp = 0, Local = 1 };
enum Kind { Channel, Raw };
const char *transportName(int t) { return t == Tcp ? "tcp" : "local"; }

// Built once, on first use. data_id grows one letter at a time, cycling a to z, until the
// serialized size reaches at least 170 bytes. The exact size can overshoot slightly, so
// printComparison prints ByteSizeLong() rather than assuming 170.
const CoreMsg &sampleMessage()
{
    static const CoreMsg message = [] {
        CoreMsg m;
        m.mutable_update()->set_timestamp(1700000000000ull);
        std::string id;
        m.set_data_id(id);
        while (m.ByteSizeLong() < 170) {
            id.push_back(char('a' + id.size() % 26));
            m.set_data_id(id);
        }
        return m;
    }();
    return message;
}

// A connected pair; the server end is the accepted socket.
struct Pair
{
    std::unique_ptr<QTcpServer> tcpServer;
    std::unique_ptr<QLocalServer> localServer;
    QIODevice *client = nullptr;
    QIODevice *server = nullptr;

    // Port 0 lets the system pick a free port. Connect and accept each block for up to 10 s. The
    // accepted socket is detached from its server, so destroying the server object does not delete
    // it; Path handles the devices from then on.
    explicit Pair(int transport)
    {
        if (transport == Tcp) {
            tcpServer = std::make_unique<QTcpServer>();
            tcpServer->listen(QHostAddress::LocalHost, 0);
            auto *socket = new QTcpSocket;
            socket->connectToHost(QHostAddress::LocalHost, tcpServer->serverPort());
            socket->waitForConnected(10000);
            tcpServer->waitForNewConnection(10000);
            client = socket;
            server = tcpServer->nextPendingConnection();
            server->setParent(nullptr);
        } else {
            localServer = std::make_unique<QLocalServer>();
            // One static folder is shared by every local Pair; each server gets a fresh UUID name
            // in it, so pairs never collide.
            static QTemporaryDir folder; // owner-only, as the product's run-time folder is
            vrk::communication::listenInPrivateFolder(
                localServer.get(), folder.path(),
                QStringLiteral("vrk-channel-bench-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
            auto *socket = new QLocalSocket;
            socket->connectToServer(localServer->fullServerName());
            socket->waitForConnected(10000);
            localServer->waitForNewConnection(10000);
            client = socket;
            server = localServer->nextPendingConnection();
            server->setParent(nullptr);
        }
    }

    // The channel type follows which server this Pair created. The same factory is used for both
    // ends, so client and server decode the same envelope.
    BaseChannel *channelOver(QIODevice *device)
    {
        if (tcpServer)
            return new vrk::communication::TcpChannel(static_cast<QTcpSocket *>(device),
                                                      vrk::protocol::envelopeFactory<CoreMsg>());
        return new vrk::communication::LocalChannel(static_cast<QLocalSocket *>(device),
                                                    vrk::protocol::envelopeFactory<CoreMsg>());
    }
};

// What a careful hand-written loop does: one buffer per frame on the way
// out; on the way in, everything available at once, frames parsed in place
// and the buffer compacted once per read.
void rawWrite(QIODevice *device, google::protobuf::Message *message)
{
    // Frame layout is a 4-byte little-endian length followed by the payload, so a 170-byte message
    // becomes one 174-byte buffer and one write. The function takes ownership of message and
    // deletes it once serialized.
    const int size = int(message->ByteSizeLong());
    QByteArray frame(size + 4, Qt::Uninitialized);
    qToLittleEndian<qint32>(size, frame.data());
    message->SerializeToArray(frame.data() + 4, size);
    delete message;
    device->write(frame);
}

class RawReader
{
public:
    template <class OnMessage>
    RawReader(QIODevice *device, OnMessage onMessage)
    {
        // Appends all available bytes, then walks whole frames from offset at. It stops at a
        // partial length or partial payload and removes the consumed prefix once. Example: 174 +
        // 100 bytes buffered gives one frame, at = 174, and 100 bytes kept for the next read. A
        // frame that fails to parse is skipped without calling onMessage, so it never advances a
        // counter.
        QObject::connect(device, &QIODevice::readyRead, [this, device, onMessage] {
            m_buffer += device->readAll();
            int at = 0;
            while (m_buffer.size() - at >= 4) {
                const qint32 length = qFromLittleEndian<qint32>(m_buffer.constData() + at);
                if (m_buffer.size() - at - 4 < length)
                    break;
                auto *message = new CoreMsg;
                if (message->ParseFromArray(m_buffer.constData() + at + 4, length))
                    onMessage(message);
                else
                    delete message;
                at += 4 + length;
            }
            m_buffer.remove(0, at);
        });
    }

private:
    QByteArray m_buffer;
};

// Pumps this thread's event loop, sleeping until events arrive, until done() holds or 30 s pass.
// If the target is never reached, the time measured by the caller includes the full wait and no
// error is raised.
void waitFor(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && !timer.hasExpired(30000))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// One end-to-end path, either a channel at each end or the raw loop.
class Path
{
public:
    // m_pair is declared first, so the sockets exist before either kind of end is wired to them.
    Path(int transport, int kind) : m_pair(transport), m_kind(kind)
    {
        if (kind == Channel) {
            m_client.reset(m_pair.channelOver(m_pair.client));
            m_server.reset(m_pair.channelOver(m_pair.server));
            BaseChannel *s = m_server.get();
            BaseChannel *c = m_client.get();
            // Each message is taken as it is announced, as the raw loop hands
            // each on; in echo mode the server sends it straight back.
            QObject::connect(s, &BaseChannel::messageReceived_signal, [this, s] {
                google::protobuf::Message *m = s->takeMessage();
                ++m_atServer;
                if (m_echo)
                    s->send_slot(m);
                else
                    delete m;
            });
            QObject::connect(c, &BaseChannel::messageReceived_signal, [this, c] {
                delete c->takeMessage();
                ++m_atClient;
            });
        } else {
            QIODevice *serverDevice = m_pair.server;
            // The server handler writes echoes on the accepted device it was created for,
            // mirroring the channel side's send_slot.
            m_serverReader = std::make_unique<RawReader>(serverDevice, [this, serverDevice](CoreMsg *m) {
                ++m_atServer;
                if (m_echo)
                    rawWrite(serverDevice, m);
                else
                    delete m;
            });
            m_clientReader = std::make_unique<RawReader>(m_pair.client, [this](CoreMsg *m) {
                delete m;
                ++m_atClient;
            });
        }
    }
    // Channels are released before the pair. In Raw mode the two devices are deleted here, since
    // no channel was built over them.
    ~Path()
    {
        m_client.reset();
        m_server.reset();
        if (m_kind == Raw) {
            delete m_pair.client;
            delete m_pair.server;
        }
    }

    // Every send passes a fresh heap copy, because both send_slot and rawWrite receive ownership
    // of the pointer.
    void send(const CoreMsg &sample)
    {
        if (m_kind == Channel)
            m_client->send_slot(new CoreMsg(sample));
        else
            rawWrite(m_pair.client, new CoreMsg(sample));
    }

    // Streams count messages to the server; the nanoseconds until all arrived.
    qint64 stream(const CoreMsg &sample, int count)
    {
        // The target is relative to the running counter, so counts carry across batches. Both ends
        // share one thread, so all count sends are queued before any receive handling runs inside
        // waitFor.
        m_echo = false;
        QElapsedTimer timer;
        timer.start();
        const long long target = m_atServer + count;
        for (int i = 0; i < count; ++i)
            send(sample);
        waitFor([&] { return m_atServer >= target; });
        return timer.nsecsElapsed();
    }

    // One request and its echo; the nanoseconds it took.
    qint64 roundTrip(const CoreMsg &sample)
    {
        // Echo mode makes the server send each message back; completion is the client counter
        // advancing by one.
        m_echo = true;
        QElapsedTimer timer;
        timer.start();
        const long long target = m_atClient + 1;
        send(sample);
        waitFor([&] { return m_atClient >= target; });
        return timer.nsecsElapsed();
    }

private:
    Pair m_pair;
    int m_kind;
    bool m_echo = false;
    // These counters only grow, and each path has its own, so stream and roundTrip compare against
    // targets rather than resetting them.
    long long m_atServer = 0;
    long long m_atClient = 0;
    std::unique_ptr<BaseChannel> m_client, m_server;
    std::unique_ptr<RawReader> m_clientReader, m_serverReader;
};

struct Figures
{
    // Filled in by the benchmark functions and read only by printComparison after all runs. A
    // transport whose benchmark did not run keeps zeros.
    double channelPerSecond = 0, rawPerSecond = 0;
    double channelP50 = 0, rawP50 = 0, channelP99 = 0, rawP99 = 0;
};
std::map<int, Figures> g_figures; // by transport

// One state iteration streams kBatch messages through each of the two paths.
constexpr int kBatch = 1000;

// The two paths take turns batch by batch, so that both see the same load
// on the machine.
void BM_Stream(benchmark::State &state)
{
    const int transport = int(state.range(0));
    Path channel(transport, Channel), raw(transport, Raw);
    const CoreMsg &sample = sampleMessage();
    qint64 channelNs = 0, rawNs = 0;
    long long batches = 0;
    for (auto _ : state) {
        // Even batches run the channel first, odd batches run raw first, so neither side always
        // gets the warmer turn.
        if (batches % 2 == 0) {
            channelNs += channel.stream(sample, kBatch);
            rawNs += raw.stream(sample, kBatch);
        } else {
            rawNs += raw.stream(sample, kBatch);
            channelNs += channel.stream(sample, kBatch);
        }
        ++batches;
    }
    Figures &f = g_figures[transport];
    // Messages per second over total time, for example 10 batches in 0.5e9 ns gives 10000 / 0.5 =
    // 20000 msg/s.
    f.channelPerSecond = batches * kBatch / (channelNs / 1e9);
    f.rawPerSecond = batches * kBatch / (rawNs / 1e9);
    // Counts the messages of both paths, hence the factor 2.
    state.SetItemsProcessed(2 * batches * kBatch);
    state.counters["channel_msg_s"] = f.channelPerSecond;
    state.counters["raw_msg_s"] = f.rawPerSecond;
    state.counters["ratio"] = f.channelPerSecond / f.rawPerSecond;
}

// Sorts in place and takes index min(n-1, n*pct/100). For n = 200, p99 gives index 198; for n =
// 50, p99 gives index 49, the maximum; an empty vector gives 0.
double percentile(std::vector<double> &samples, int pct)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * pct / 100)];
}

void BM_RoundTrip(benchmark::State &state)
{
    const int transport = int(state.range(0));
    Path channel(transport, Channel), raw(transport, Raw);
    const CoreMsg &sample = sampleMessage();
    std::vector<double> channelUs, rawUs;
    for (auto _ : state) {
        // Alternation is keyed on how many samples exist so far, giving the same channel-first and
        // raw-first interleaving as BM_Stream.
        if (channelUs.size() % 2 == 0) {
            // Nanoseconds are divided by 1e3 to give microseconds.
            channelUs.push_back(channel.roundTrip(sample) / 1e3);
            rawUs.push_back(raw.roundTrip(sample) / 1e3);
        } else {
            rawUs.push_back(raw.roundTrip(sample) / 1e3);
            channelUs.push_back(channel.roundTrip(sample) / 1e3);
        }
    }
    Figures &f = g_figures[transport];
    f.channelP50 = percentile(channelUs, 50);
    f.channelP99 = percentile(channelUs, 99);
    f.rawP50 = percentile(rawUs, 50);
    f.rawP99 = percentile(rawUs, 99);
    state.counters["channel_p50_us"] = f.channelP50;
    state.counters["raw_p50_us"] = f.rawP50;
    state.counters["channel_p99_us"] = f.channelP99;
    state.counters["raw_p99_us"] = f.rawP99;
}

// Real time is measured because the work happens in the event loop rather than on the benchmark's
// CPU clock. The argument name makes the run names show local:0 for TCP and local:1 for the local
// socket.
BENCHMARK(BM_Stream)->ArgName("local")->Arg(Tcp)->Arg(Local)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTrip)->ArgName("local")->Arg(Tcp)->Arg(Local)->UseRealTime()->MinTime(2.0);

void printComparison()
{
    std::printf("\n%zu-byte messages, channel against the raw loop, taking turns (goal: at least 0.8x)\n",
                sampleMessage().ByteSizeLong());
    std::printf("%-6s %-20s %14s %14s %8s\n", "socket", "figure", "channel", "raw", "ratio");
    for (int transport : {Tcp, Local}) {
        // operator[] inserts a zeroed entry for a transport whose benchmark was filtered out, so
        // its rows print zeros and ratio 0.
        const Figures f = g_figures[transport];
        auto row = [&](const char *figure, double c, double r, bool higherIsBetter) {
            // Throughput uses c/r and latency uses r/c, so a ratio above 1 always means the
            // channel did better. If either side is zero, the ratio is 0.
            const double ratio = (c > 0 && r > 0) ? (higherIsBetter ? c / r : r / c) : 0;
            std::printf("%-6s %-20s %14.1f %14.1f %7.2fx\n", transportName(transport), figure, c, r, ratio);
        };
        row("stream msg/s", f.channelPerSecond, f.rawPerSecond, true);
        row("round trip p50 us", f.channelP50, f.rawP50, false);
        row("round trip p99 us", f.channelP99, f.rawP99, false);
    }
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // The application object exists before any socket is made; Pair, Path and waitFor all rely on
    // its event loop.
    vrk::CoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The table is printed after Shutdown, once every benchmark has filled g_figures.
    printComparison();
    return 0;
}
