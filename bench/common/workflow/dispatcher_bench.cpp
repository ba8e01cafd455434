// One REST request through the workflow manager, an executor thread and a
// dispatcher definition (Empty, then RestResponse), against a bare thread per
// request sending the same reply over the same kind of channel. Both read by
// a loopback client until the reply is decoded; the connection set-up and
// the thread teardown are outside the timing.
#include "common/communication/tcpchannel.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "platform/system/cryptoatexit.h"
#include "support/alternating_samples.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using vrk::bench::Percentiles;
using vrk::bench::percentiles;

// main checks that samples.ours holds exactly this many entries afterwards, so a run that stops
// early is reported as a failure rather than printed.
const int kIterations = vrk::bench::rounds(400, 20);
// One bound, in milliseconds, for every wait in the benchmark: connecting, reading a reply,
// waiting for closure, joining the bare thread and draining executors.
constexpr int kWaitMs = 10000;

// A GET on "/bench/ok" matches the trigger, the Empty start block takes its default transition to
// "reply", and "&rest.params.1" takes the first capture, "ok", so the body becomes
// {"result":"ok"}. The URL in BM_Dispatcher, this definition and kReplyBody must stay in step.
const char kDefinition[] = R"json({
    "triggers": {"rest": {"method": "GET", "url": "/bench/(\\w+)"}},
    "blocks": {
        "start": {"type": "Empty",
                  "transition": {"default": "reply", "%errorMessage% == 'DB'": "failed"}},
        "reply": {"type": "RestResponse",
                  "options": {"response.code": 200, "response.body": {"result": "&rest.params.1"}}},
        "failed": {"type": "RestResponse",
                   "options": {"response.code": 500, "response.body": {"err": "failed"}}}}})json";

// readReply compares the decoded body to this string exactly, for both sides, and sameReply sends
// it verbatim.
const char kReplyBody[] = R"({"result":"ok"})";

// A connected pair: the accepted end becomes the back end's channel.
struct Connection
{
    // The client is owned here; replacing a Connection destroys the previous client socket.
    std::unique_ptr<QTcpSocket> client;
    QTcpSocket *server = nullptr;
    QByteArray received;

    bool open(QTcpServer &listener)
    {
        client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!listener.waitForNewConnection(kWaitMs) || !client->waitForConnected(kWaitMs))
            return false;
        // The accepted socket is detached from the listener so that its lifetime no longer follows
        // the listener's.
        server = listener.nextPendingConnection();
        server->setParent(nullptr);
        return server != nullptr;
    }

    // Each call wraps the same accepted socket in a new heap channel; the lambda supplies a fresh
    // FrontendMsg whenever the channel asks for one.
    vrk::communication::TcpChannel *channel()
    {
        return new vrk::communication::TcpChannel(server, [] { return new vrk::protocol::FrontendMsg; });
    }

    // Reads until one whole frame decodes as the expected reply.
    bool readReply()
    {
        // A frame is a 4-byte little-endian length followed by that many protobuf bytes. For
        // example, a 40-byte message is complete once 44 bytes have arrived. Only the first frame
        // is decoded, and any bytes after it are ignored.
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            received += client->readAll();
            if (received.size() >= 4) {
                const qint32 length = qFromLittleEndian<qint32>(received.constData());
                if (received.size() - 4 >= length) {
                    vrk::protocol::BackendMsg reply;
                    return reply.ParsePartialFromArray(received.constData() + 4, length) &&
                           reply.response().code() == 200 && reply.response().body() == kReplyBody;
                }
            }
            // This fails only when no more data arrives within the remaining time and nothing is
            // left buffered.
            if (!client->waitForReadyRead(int(deadline.remainingTime())) && client->bytesAvailable() == 0)
                return false;
        }
        return false;
    }

    bool waitForClose()
    {
        QDeadlineTimer deadline(kWaitMs);
        // The wait is repeated until the deadline, because waitForDisconnected can return before
        // the peer has closed.
        while (client->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
            client->waitForDisconnected(int(deadline.remainingTime()));
        return client->state() != QAbstractSocket::ConnectedState;
    }
};

// A new heap message on each call, carrying code 200, kReplyBody, the last flag and a JSON
// content-type header.
vrk::protocol::BackendMsg *sameReply()
{
    auto *message = new vrk::protocol::BackendMsg;
    auto *response = message->mutable_response();
    response->set_code(200);
    response->set_body(kReplyBody);
    response->set_last(true);
    auto *header = response->add_headers();
    header->set_key("Content-Type");
    header->set_value("application/json");
    return message;
}

// These are globals because a benchmark function takes only its state. main sets them before
// RunSpecifiedBenchmarks.
QTcpServer *listener = nullptr;
vrk::workflow::WorkflowManager *manager = nullptr;
vrk::bench::Samples samples;

void BM_Dispatcher(benchmark::State &state)
{
    Connection ours;
    Connection reference;
    QThread *bareThread = nullptr;
    vrk::protocol::FrontendMsg request;
    request.mutable_head()->set_method(vrk::protocol::FrontendMsg_Head_Method_HTTP_GET);
    request.mutable_head()->set_url("/bench/ok");
    request.mutable_head()->set_source("127.0.0.1");

    // Two fresh connections are made before every iteration. nullptr means success; a string names
    // the failure.
    const auto before = [&](long) -> const char * {
        ours = Connection();
        reference = Connection();
        return ours.open(*listener) && reference.open(*listener) ? nullptr : "no loopback connection";
    };
    // Only the time from handing the request to the manager until the client decodes the reply is
    // the measured part.
    const auto viaManager = [&](long) {
        manager->handleRestRequest(ours.channel(), &request);
        return ours.readReply();
    };
    const auto bare = [&](long) {
        vrk::communication::TcpChannel *channel = reference.channel();
        // The thread sends, closes and deletes the channel itself. A throwing send is swallowed so
        // the channel is still closed; readReply then fails on its own.
        bareThread = QThread::create([channel] {
            try {
                channel->waitForSend(sameReply(), vrk::communication::BaseChannel::defaultSendTimeout());
            } catch (...) {
            }
            channel->close();
            delete channel;
        });
        // The channel is moved before the thread starts, so its events are handled on that thread
        // from the beginning.
        channel->moveToThread(bareThread);
        bareThread->start();
        return reference.readReply();
    };
    // Each iteration waits for the thread to end, for both client sockets to see closure, and for
    // the manager to report no running executors. This way the next iteration starts with nothing
    // left over from this one.
    const auto after = [&](long) -> const char * {
        const bool threadDone = bareThread->wait(kWaitMs);
        delete bareThread;
        bareThread = nullptr;
        if (!threadDone || !ours.waitForClose() || !reference.waitForClose())
            return "a connection stayed open";
        QDeadlineTimer deadline(kWaitMs);
        while (manager->runningCount() > 0 && !deadline.hasExpired())
            QThread::msleep(1);
        return manager->runningCount() == 0 ? nullptr : "an executor did not finish";
    };
    vrk::bench::alternate(state, samples, viaManager, bare, before, after);
}
// With UseManualTime, the reported times are those set per iteration rather than the wall time of
// the whole iteration.
BENCHMARK(BM_Dispatcher)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("dispatch.workflow"));
    QFile file(path);
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(kDefinition) < 0) {
        std::fprintf(stderr, "cannot write the definition\n");
        return 1;
    }
    file.close();

    // The workflow blocks are registered before the factory is built, so that it can create the
    // Empty and RestResponse blocks the definition names.
    vrk::workflow::BlockCreators creators;
    vrk::workflowblocks::registerBlocks(creators);
    vrk::AssetMap assets;
    vrk::workflow::WorkflowFactory factory(creators, &assets, {path});

    // As in production: the manager lives on a thread with an event loop,
    // requests arrive on the back end's thread (here the main one).
    QThread managerThread;
    // The manager is created here and moved to managerThread before that thread starts, so its
    // events are handled only on that thread.
    auto *workflowManager = new vrk::workflow::WorkflowManager(&factory);
    workflowManager->moveToThread(&managerThread);
    managerThread.start();
    manager = workflowManager;

    QTcpServer server;
    // Port 0 lets the system choose a free port; Connection::open reads it back through
    // serverPort.
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    listener = &server;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The manager is deleted on its own thread. The blocking call returns only after the deletion,
    // so quitting the thread afterwards cannot outrun it.
    QMetaObject::invokeMethod(workflowManager, [workflowManager] { delete workflowManager; },
                              Qt::BlockingQueuedConnection);
    managerThread.quit();
    managerThread.wait();

    if (samples.ours.size() != size_t(kIterations)) {
        std::fprintf(stderr, "the benchmark stopped early\n");
        return 1;
    }
    const Percentiles o = percentiles(samples.ours);
    const Percentiles r = percentiles(samples.reference);
    std::printf("\nREST request to reply read by the client; microseconds\n");
    vrk::bench::printSmokeNote();
    std::printf("%-44s %9s %9s %9s %9s %9s\n", "ours / reference", "ours p50", "ours p99", "ref p50", "ref p99",
                "ratio p50");
    std::printf("%-44s %9.1f %9.1f %9.1f %9.1f %8.2fx   (goal p50 <= 3.00x)\n",
                "manager + dispatcher / bare thread per request", o.p50, o.p99, r.p50, r.p99,
                r.p50 > 0 ? o.p50 / r.p50 : 0.0);
    return 0;
}
