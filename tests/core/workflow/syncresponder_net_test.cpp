// Synchronous-scan answers on real back-end channels over loopback TCP: the
// channels live on a back-end thread of their own, the responder and the
// monitor on theirs, and the client is a plain socket that reads the frames.
// A disconnect cancels through fake_agent processes and the real
// communication manager, with the cache over the scripted module.

#include "common/communication/tcpchannel.h"
#include "common/log/qstring_printer.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/scancache/scandb.h"
#include "core/workflow/syncfilescanmonitor.h"
#include "core/workflow/syncfilescanresponser.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using vrk::communication::BaseChannel;
using vrk::core::SyncFileScanMonitor;
using vrk::core::SyncFileScanResponser;
using vrk::core::SyncScanWait;
using vrk::protocol::BackendMsg;
using test::waitUntil;

// What a channel went through, recorded on whichever thread it happened.
struct ChannelWatch
{
    std::atomic<bool> disconnected{false};
    std::atomic<bool> destroyed{false};
    std::atomic<QThread *> destroyedOn{nullptr};
};

// The client's end: a plain socket, closed with the object.
struct Client
{
    int fd = -1;
    BaseChannel *channel = nullptr;
    std::shared_ptr<ChannelWatch> watch;

    Client() = default;
    Client(Client &&other) noexcept : fd(other.fd), channel(other.channel), watch(std::move(other.watch))
    {
        other.fd = -1;
    }
    ~Client() { closeSocket(); }
    void closeSocket()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The back end's listener and the channels it accepts, on a thread of their
// own as the REST back end's are.
class Backend
{
public:
    Backend()
    {
        m_server = new QTcpServer;
        m_server->listen(QHostAddress::LocalHost);
        m_server->moveToThread(&m_thread);
        m_thread.start();
    }
    ~Backend()
    {
        QMetaObject::invokeMethod(m_server, [s = m_server] { delete s; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait(10000);
    }
    // Returns once the back end's thread has run what was queued for it.
    void drain()
    {
        QMetaObject::invokeMethod(m_server, [] {}, Qt::BlockingQueuedConnection);
    }

    Client connect()
    {
        Client client;
        client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_server->serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return client;
        auto watch = std::make_shared<ChannelWatch>();
        BaseChannel *channel = nullptr;
        QMetaObject::invokeMethod(
            m_server,
            [&] {
                if (!m_server->hasPendingConnections() && !m_server->waitForNewConnection(5000))
                    return;
                channel = new vrk::communication::TcpChannel(m_server->nextPendingConnection(),
                                                            vrk::protocol::frontendMsgFactory());
                QObject::connect(channel, &BaseChannel::disconnected_signal, channel,
                                 [watch] { watch->disconnected = true; }, Qt::DirectConnection);
                QObject::connect(channel, &QObject::destroyed, [watch] {
                    watch->destroyedOn = QThread::currentThread();
                    watch->destroyed = true;
                });
            },
            Qt::BlockingQueuedConnection);
        client.channel = channel;
        client.watch = watch;
        return client;
    }

private:
    QThread m_thread;
    QTcpServer *m_server;
};

// Every frame the client received until the server closed the connection
// (closed) or about ten seconds passed.
struct Received
{
    std::vector<BackendMsg> frames;
    bool closed = false;
    bool garbled = false;
};

Received readToEnd(int fd)
{
    Received out;
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(10000)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            out.closed = true;
            break;
        }
        bytes.append(chunk, int(got));
    }
    while (bytes.size() >= 4) {
        const qint32 size = qFromLittleEndian<qint32>(bytes.constData());
        BackendMsg message;
        if (size < 0 || bytes.size() - 4 < size || !message.ParsePartialFromArray(bytes.constData() + 4, size)) {
            out.garbled = true;
            break;
        }
        out.frames.push_back(message);
        bytes.remove(0, 4 + size);
    }
    out.garbled = out.garbled || !bytes.isEmpty();
    return out;
}

class SyncResponderTest : public test::FakeDbpgFixture
{
protected:
    SyncResponderTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        vrk::registerAsset(assets, &manager);
        cache = std::make_unique<vrk::core::ScanDb>(&statements, assets);
        cache->init(false);
        vrk::core::communication::CoreCommunicationManager::Options options;
        options.localServerName.clear();
        agentManager = std::make_unique<vrk::core::communication::CoreCommunicationManager>(&pool, options);
        agentManager->start();
        ASSERT_TRUE(agentManager->waitForListening(10000));
        vrk::registerAsset(assets, cache.get());
        vrk::registerAsset(assets, &pool);
        vrk::registerAsset(assets, agentManager.get());

        responder = std::make_unique<SyncFileScanResponser>(assets);
        responder->cancelWaitMs = 3000;
        responder->moveToThread(&responderThread);
        responderThread.start();
        monitor = std::make_unique<SyncFileScanMonitor>(responder.get());
        monitor->start();
    }

    void TearDown() override
    {
        monitor.reset();
        responderThread.quit();
        responderThread.wait(30000);
        responder.reset();
        for (auto &agent : agents) {
            agent->kill();
            agent->waitForFinished(10000);
        }
        agentManager->stop();
    }

    void startAgent(const char *skipSuccess)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(FAKE_AGENT_PATH),
                       {"--tcp", QString::number(agentManager->tcpServerPort()), "--skip-success", skipSuccess,
                        "--lifetime", "60000"});
        ASSERT_TRUE(process->waitForStarted(10000));
        agents.push_back(std::move(process));
    }

    // A scan of this instance that still runs.
    void addRunningScan(const QString &dataId)
    {
        vrk::core::ScanRequest request;
        request.dataId = dataId;
        request.requestId = 1;
        request.instanceId = cache->instanceId();
        ASSERT_TRUE(cache->addCachedRequest(request));
    }

    int count(quint64 id) const
    {
        int n = 0;
        for (const auto &e : capture.entries())
            n += e.id == id;
        return n;
    }

    static bool gone(const Client &client) { return waitUntil([&] { return client.watch->destroyed.load(); }); }

    test::LogCapture capture;
    vrk::AssetMap assets;
    vrk::core::ScanDbPrivate statements;
    std::unique_ptr<vrk::core::ScanDb> cache;
    vrk::core::AgentPool pool;
    std::unique_ptr<vrk::core::communication::CoreCommunicationManager> agentManager;
    std::vector<std::unique_ptr<QProcess>> agents;
    Backend backend;
    QThread responderThread;
    std::unique_ptr<SyncFileScanResponser> responder;
    std::unique_ptr<SyncFileScanMonitor> monitor;
};

TEST(BuildRestResponse, CarriesCodeBodyLastAndHeadersInMapOrder)
{
    std::unique_ptr<BackendMsg> message(vrk::core::buildRestResponse(
        206, QString::fromUtf8("{\"name\":\"\xc3\xa9t\xc3\xa9\"}"), false,
        {{"X-Later", "2"}, {"Content-Type", "application/json"}}));
    const auto &response = message->response();
    EXPECT_EQ(response.code(), 206);
    EXPECT_EQ(response.body(), "{\"name\":\"\xc3\xa9t\xc3\xa9\"}");
    EXPECT_FALSE(response.last());
    ASSERT_EQ(response.headers_size(), 2);
    EXPECT_EQ(response.headers(0).key(), "Content-Type");
    EXPECT_EQ(response.headers(0).value(), "application/json");
    EXPECT_EQ(response.headers(1).key(), "X-Later");
    EXPECT_EQ(response.headers(1).value(), "2");
    EXPECT_FALSE(message->has_body_request());
}

// Run with the channel on the back end's thread until it is handed over,
// and with the channel moved to the responder's thread by its starter.
class SyncResponderChannelThreadTest : public SyncResponderTest, public ::testing::WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(ChannelThread, SyncResponderChannelThreadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "OnTheRespondersThread" : "OnTheBackEndsThread";
                         });

// Whatever reaches the responder for a channel, the client sees at most one
// answer and then the connection closed, and the channel is deleted. Each
// step is emitted from this thread, in order. A time-out and a result take
// different routes, so either may come first.
TEST_P(SyncResponderChannelThreadTest, EachChannelGetsAtMostOneAnswer)
{
    // Queued: the answers handed over so far are queued for the responder.
    enum Step { Timeout, Result, OtherResult, Disconnect, Queued };
    const struct
    {
        const char *name;
        std::vector<Step> steps;
        std::vector<int> codes; // the one frame may carry; empty: no frame
        bool cancelled;         // the disconnected client's scan
    } cases[] = {
        {"time-out", {Timeout}, {408}, false},
        {"result through the monitor", {Result}, {200}, false},
        {"two results", {Result, OtherResult}, {200}, false},
        {"time-out and a result", {Timeout, Result}, {408, 200}, false},
        {"disconnect, then a result", {Disconnect, Result}, {}, true},
        // The answer closes the channel, so the scan it answered runs on.
        {"result, then a disconnect", {Result, Queued, Disconnect}, {200}, false},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int timeoutLogs = count(4474);
        const bool timesOut = std::find(c.steps.begin(), c.steps.end(), Timeout) != c.steps.end();
        const QString dataId = QStringLiteral("scan-%1").arg(row++);
        addRunningScan(dataId);
        Client client = backend.connect();
        ASSERT_NE(client.channel, nullptr);
        if (GetParam()) {
            QMetaObject::invokeMethod(
                client.channel, [&] { client.channel->moveToThread(&responderThread); },
                Qt::BlockingQueuedConnection);
        }
        // Held, the responder answers nothing and so deletes nothing: every
        // step reaches it while the channel exists, as its contract asks.
        QSemaphore hold;
        QMetaObject::invokeMethod(
            responder.get(), [&hold] { hold.tryAcquire(1, 20000); }, Qt::QueuedConnection);
        for (Step step : c.steps) {
            switch (step) {
            case Timeout:
                emit responder->timeout_signal(new SyncScanWait{QStringLiteral("abc"), client.channel});
                break;
            case Result:
                emit monitor->sendResult_signal(
                    client.channel,
                    vrk::core::buildRestResponse(200, QStringLiteral("{\"ok\":1}"), true,
                                                 {{"X-Second", "b"}, {"Content-Type", "application/json"}}));
                break;
            case OtherResult:
                emit monitor->sendResult_signal(client.channel,
                                                vrk::core::buildRestResponse(500, QStringLiteral("late"), true, {}));
                break;
            case Disconnect:
                emit responder->handleDisconnected_signal(new SyncScanWait{dataId, client.channel});
                break;
            case Queued:
                QMetaObject::invokeMethod(monitor.get(), [] {}, Qt::BlockingQueuedConnection);
                backend.drain();
                break;
            }
        }
        QMetaObject::invokeMethod(monitor.get(), [] {}, Qt::BlockingQueuedConnection);
        hold.release();
        const Received got = readToEnd(client.fd);
        EXPECT_TRUE(got.closed);
        EXPECT_FALSE(got.garbled);
        EXPECT_EQ(count(4474), timeoutLogs + (timesOut ? 1 : 0));
        ASSERT_EQ(got.frames.size(), c.codes.empty() ? 0u : 1u);
        ASSERT_TRUE(gone(client));
        const auto scan = cache->getCachedRequest(dataId);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->verdict == vrk::core::VerdictCancelled, c.cancelled);
        if (c.codes.empty())
            continue;
        // Sent and closed on the responder's thread, where it was moved.
        EXPECT_EQ(client.watch->destroyedOn.load(), &responderThread);
        const auto &response = got.frames[0].response();
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), response.code()), c.codes.end()) << response.code();
        EXPECT_TRUE(response.last());
        if (response.code() == 408) {
            EXPECT_EQ(response.body(), "{\"data_id\":\"abc\"}");
            EXPECT_EQ(response.headers_size(), 0);
            const auto logged = capture.find(4474);
            ASSERT_TRUE(logged.has_value());
            EXPECT_EQ(logged->level, Log::LevelInfo);
            EXPECT_EQ(logged->category, "core.workflow");
            EXPECT_EQ(logged->message, "Synchronous scan: timeout happened");
            EXPECT_EQ(logged->field("dataId"), "abc");
        } else {
            EXPECT_EQ(response.body(), "{\"ok\":1}");
            ASSERT_EQ(response.headers_size(), 2);
            EXPECT_EQ(response.headers(0).key(), "Content-Type");
            EXPECT_EQ(response.headers(1).key(), "X-Second");
        }
    }
    EXPECT_EQ(count(4476), 0) << capture.joined().toStdString();
}

// A client that leaves cancels its scan: every connected agent is asked to
// skip it; only an agent that does not confirm is worth a warning. The
// channel goes without an answer.
TEST_F(SyncResponderTest, DisconnectCancelsTheScan)
{
    const struct
    {
        const char *name;
        std::vector<const char *> agentsConfirm;
        bool warned;
    } cases[] = {
        {"every agent confirms", {"yes", "yes"}, false},
        {"one agent does not", {"yes", "no"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto &agent : agents) {
            agent->kill();
            agent->waitForFinished(10000);
        }
        agents.clear();
        ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 0; }));
        for (const char *confirm : c.agentsConfirm)
            startAgent(confirm);
        ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == int(c.agentsConfirm.size()); }));
        const QString dataId = QStringLiteral("scan-%1").arg(c.warned);
        addRunningScan(dataId);
        const int warnings = count(4475);

        Client client = backend.connect();
        ASSERT_NE(client.channel, nullptr);
        client.closeSocket();
        ASSERT_TRUE(waitUntil([&] { return client.watch->disconnected.load(); }));
        emit responder->handleDisconnected_signal(new SyncScanWait{dataId, client.channel});
        ASSERT_TRUE(gone(client));

        EXPECT_EQ(count(4475), warnings + (c.warned ? 1 : 0)) << capture.joined().toStdString();
        if (c.warned) {
            const auto logged = capture.find(4475);
            ASSERT_TRUE(logged.has_value());
            EXPECT_EQ(logged->level, Log::LevelWarning);
            EXPECT_EQ(logged->category, "core.workflow");
            EXPECT_EQ(logged->message, "Synchronous scan: can't cancel scan request when client disconnected");
            EXPECT_EQ(logged->field("data_id"), dataId);
        }
        const auto request = cache->getCachedRequest(dataId);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->verdict, vrk::core::VerdictCancelled);
    }
}

// A peer that left before its answer costs a warning and its channel; the
// responder goes on answering the others.
TEST_F(SyncResponderTest, PeerGoneBeforeTheAnswerLeavesTheOthersServed)
{
    Client left = backend.connect();
    Client stays = backend.connect();
    ASSERT_NE(left.channel, nullptr);
    ASSERT_NE(stays.channel, nullptr);
    left.closeSocket();
    ASSERT_TRUE(waitUntil([&] { return left.watch->disconnected.load(); }));

    emit monitor->sendResult_signal(left.channel, vrk::core::buildRestResponse(200, QStringLiteral("lost"), true, {}));
    ASSERT_TRUE(gone(left));
    emit monitor->sendResult_signal(stays.channel,
                                    vrk::core::buildRestResponse(200, QStringLiteral("kept"), true, {}));
    const Received got = readToEnd(stays.fd);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].response().body(), "kept");
    EXPECT_TRUE(got.closed);
    ASSERT_TRUE(gone(stays));

    EXPECT_EQ(count(4476), 1) << capture.joined().toStdString();
    const auto logged = capture.find(4476);
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, Log::LevelWarning);
    EXPECT_EQ(logged->category, "core.workflow");
    EXPECT_EQ(logged->message, "Synchronous scan: Cannot send message to Frontend");
    EXPECT_TRUE(logged->fields.isEmpty());
}

} // namespace
