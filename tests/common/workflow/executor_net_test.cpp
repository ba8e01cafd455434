// Runs through the manager over real loopback channels: the peer decodes
// the replies and must always see the connection close.
#include "common/base/exception.h"
#include "common/base/vrkevent.h"
#include "common/communication/basechannel.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "common/communication/socketpair.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace vrk::workflow {
namespace {

// Bound, in milliseconds, on every wait in these tests.
constexpr int kWaitMs = 15000;

// Replies with "response.code" and the compact JSON of "response.body".
class ReplyBlock : public BaseWorkflowBlock
{
public:
    explicit ReplyBlock(WorkflowContext *c) : BaseWorkflowBlock(c)
    {
        declaredOptions.insert("response.code", {"", 0, OptionLiteral | OptionReference, TypeNumber});
        declaredOptions.insert("response.body", {"", 0, OptionLiteral | OptionReference, TypeValid});
    }
    bool execute() override
    {
        // A map body is sent as compact JSON; anything else, such as a string, is sent as its
        // text.
        const QVariant body = option("response.body");
        const QByteArray text = body.type() == QVariant::Map
            ? QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)
            : body.toString().toUtf8();
        // The reply is final and carries two headers; the request test expects them back sorted by
        // key, A-First before Content-Type.
        return fillRestResponse(option("response.code").toInt(), text, true,
                                {{"Content-Type", "application/json"}, {"A-First", "1"}});
    }
};

// Succeeds without answering.
class SilentBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;
    // Returns success without a reply, so the run ends with nothing sent.
    bool execute() override { return true; }
};

// Fails with an error no block handler knows.
class BoomBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;
    // The definition gives this block an error transition to "late", which would answer 400. The
    // test expects 500, so a thrown exception does not take that transition.
    bool execute() override { throw std::runtime_error("boom"); }
};

// Shared with blocks on the run threads, hence atomic; SetUp clears them before each test.
std::atomic<int> gateArrivals{0};
std::atomic<bool> hangStarted{false};

// Holds each run until two runs are inside at once, then answers with its
// thread's name: proof that the runs were in parallel, each on its thread.
class GateBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;
    bool execute() override
    {
        ++gateArrivals;
        QDeadlineTimer deadline(kWaitMs);
        // Polls until a second run arrives or the bound passes.
        while (gateArrivals.load() < 2 && !deadline.hasExpired())
            QThread::msleep(2);
        // Still alone after the bound: the run fails without a reply instead of answering.
        if (gateArrivals.load() < 2)
            return false;
        // The body is this run's thread name, which the parallel test compares with the name made
        // from its own channel.
        return fillRestResponse(200, QThread::currentThread()->objectName().toUtf8(), true, {});
    }
};

// Runs until the thread is asked to stop.
class HangBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;
    bool execute() override
    {
        hangStarted = true;
        QDeadlineTimer deadline(kWaitMs);
        // Ends only when the thread is asked to stop, or after the bound. It returns true without
        // a reply, so the shutdown test expects 500.
        while (!QThread::currentThread()->isInterruptionRequested() && !deadline.hasExpired())
            QThread::msleep(2);
        return true;
    }
};

std::atomic<bool> latchOpen{false};
std::atomic<bool> latchEntered{false};

// Answers 200 once the test opens the latch.
class LatchBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;
    bool execute() override
    {
        // Tells the test that the run is inside, so the test can act while the run is under way.
        latchEntered = true;
        QDeadlineTimer deadline(kWaitMs);
        while (!latchOpen.load() && !deadline.hasExpired())
            QThread::msleep(2);
        return fillRestResponse(200, "{}", true, {});
    }
};

template <class T>
BlockCreator creatorOf()
{
    // Each creator builds a new block bound to the run's context.
    return [](WorkflowContext *c) { return new T(c); };
}

// Each pair is a file name and its definition, written to a temporary directory in SetUp. The
// reply route's second group is optional, so "/reply/user/" still matches.
const char *const kDefinitions[][2] = {
    {"reply.workflow", R"({"triggers": {"rest": {"method": "GET", "url": "/reply/(\\w+)/(\\d+)?"}},
        "blocks": {"start": {"type": "Reply", "options": {"response.code": 200,
            "response.body": {"p1": "&rest.params.1", "p2": "&rest.params.2", "h": "&rest.header.x-h",
                              "q": "&rest.query.q", "src": "&source", "method": "&rest.method",
                              "preset": "&preset", "url": "&rest.url"}}}}})"},
    {"silent.workflow", R"({"triggers": {"rest": {"method": "GET", "url": "/silent"}},
        "blocks": {"start": {"type": "Silent"}}})"},
    {"boom.workflow", R"({"triggers": {"rest": {"method": "POST", "url": "/boom"}},
        "blocks": {"start": {"type": "Boom", "transition": {"error": "late"}},
                   "late": {"type": "Reply", "options": {"response.code": 400, "response.body": {}}}}})"},
    {"gate.workflow", R"({"triggers": {"rest": {"method": "GET", "url": "/gate"}},
        "blocks": {"start": {"type": "Gate"}}})"},
    {"hang.workflow", R"({"triggers": {"rest": {"method": "GET", "url": "/hang"}},
        "blocks": {"start": {"type": "Hang"}}})"},
    {"latch.workflow", R"({"triggers": {"rest": {"method": "POST", "url": "/latch"}},
        "blocks": {"start": {"type": "Latch"}}})"},
};

struct Answer
{
    QList<protocol::BackendMsg> replies;
    bool closed = false;

    // Gives -1 unless exactly one reply came.
    int code() const { return replies.size() == 1 ? replies.first().response().code() : -1; }
    QByteArray body() const
    {
        return replies.isEmpty() ? QByteArray() : QByteArray::fromStdString(replies.first().response().body());
    }
    // Returns the value of the first header in the first reply with exactly this key, or an empty
    // string if there is none.
    QString header(const char *key) const
    {
        if (replies.isEmpty())
            return {};
        for (const auto &h : replies.first().response().headers())
            if (h.key() == key)
                return QString::fromStdString(h.value());
        return {};
    }
};

// One request's client side.
struct Peer
{
    test::SocketPair pair = test::SocketPair::open(test::Transport::Tcp);
    test::FrameCollector frames{pair.client.get()};
    Answer answer;
    // Taken while connected: the server names the channel after this end.
    const QString expectedThreadName =
        QStringLiteral("WF-127.0.0.1:%1").arg(static_cast<QTcpSocket *>(pair.client.get())->localPort());

    void takeFrames()
    {
        // Decodes every frame that has arrived since the last take.
        for (const QByteArray &frame : frames.take()) {
            protocol::BackendMsg message;
            EXPECT_TRUE(message.ParsePartialFromArray(frame.constData(), frame.size()));
            answer.replies.append(message);
        }
    }
};

protocol::FrontendMsg requestFor(int method, const QString &url)
{
    protocol::FrontendMsg request;
    auto *head = request.mutable_head();
    head->set_method(protocol::FrontendMsg_Head_Method(method));
    head->set_url(url.toStdString());
    // The reply test sees this source come back as "src".
    head->set_source("10.1.2.3");
    return request;
}

// Waits, bounded, until every peer saw its connection close.
void collect(const QList<Peer *> &peers)
{
    // All peers are polled in one loop, so peers whose runs wait on each other, as the gate's runs
    // do, are drained together.
    test::waitUntil(
        [&] {
            bool allClosed = true;
            for (Peer *peer : peers) {
                peer->takeFrames();
                allClosed = allClosed && !peer->pair.clientConnected();
            }
            return allClosed;
        },
        kWaitMs);
    for (Peer *peer : peers) {
        peer->takeFrames();
        // Recorded per peer after the wait, so a peer that never closed is reported by its own
        // test.
        peer->answer.closed = !peer->pair.clientConnected();
    }
}

class ExecutorNet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The block flags are process-wide and outlive a test, so each test starts them afresh.
        gateArrivals = 0;
        hangStarted = false;
        latchOpen = false;
        latchEntered = false;
        ASSERT_TRUE(m_dir.isValid());
        for (const auto &definition : kDefinitions) {
            const QString path = m_dir.filePath(QString::fromLatin1(definition[0]));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(definition[1]);
            m_paths.append(path);
        }
        // The reply block also answers for the type name "RestResponse".
        m_creators = {{"Reply", creatorOf<ReplyBlock>()}, {"RestResponse", creatorOf<ReplyBlock>()},
                      {"Silent", creatorOf<SilentBlock>()}, {"Boom", creatorOf<BoomBlock>()},
                      {"Gate", creatorOf<GateBlock>()}, {"Hang", creatorOf<HangBlock>()},
                      {"Latch", creatorOf<LatchBlock>()}};
    }

    void TearDown() override { stopManager(); }

    void startManager(const QStringList &paths)
    {
        m_factory = std::make_unique<WorkflowFactory>(m_creators, &m_assets, paths);
        m_manager = new WorkflowManager(m_factory.get());
        // The reply test sees "preset" arrive as given here, while "rest.url" is replaced by the
        // request's own url.
        m_manager->presetValues = {{"preset", "from the manager"}, {"rest.url", "/preset"}};
        m_manager->moveToThread(&m_managerThread);
        m_managerThread.start();
    }

    void stopManager()
    {
        if (!m_manager)
            return;
        // Same order as in the other fixture: the runs end, the manager is deleted on its thread,
        // then the thread stops. Clearing m_manager makes a second call, such as the one from
        // TearDown, do nothing.
        test::waitUntil([this] { return m_manager->runningCount() == 0; }, kWaitMs);
        WorkflowManager *manager = m_manager;
        QMetaObject::invokeMethod(manager, [manager] { delete manager; }, Qt::BlockingQueuedConnection);
        m_manager = nullptr;
        m_managerThread.quit();
        m_managerThread.wait(kWaitMs);
    }

    // Sends one request through the manager and waits for the close.
    Answer exchange(int method, const QString &url, const QList<QPair<QString, QString>> &headers = {},
                    const QList<QPair<QString, QString>> &query = {})
    {
        Peer peer;
        EXPECT_TRUE(peer.pair.ok());
        protocol::FrontendMsg request = requestFor(method, url);
        for (const auto &h : headers) {
            auto *pair = request.mutable_head()->add_headers();
            pair->set_key(h.first.toStdString());
            pair->set_value(h.second.toStdString());
        }
        for (const auto &q : query) {
            auto *pair = request.mutable_head()->add_query_parameters();
            pair->set_key(q.first.toStdString());
            pair->set_value(q.second.toStdString());
        }
        m_manager->handleRestRequest(peer.pair.makeChannel([] { return new protocol::FrontendMsg; }), &request);
        collect({&peer});
        return peer.answer;
    }

    QTemporaryDir m_dir;
    QStringList m_paths;
    BlockCreators m_creators;
    AssetMap m_assets;
    std::unique_ptr<WorkflowFactory> m_factory;
    WorkflowManager *m_manager = nullptr;
    QThread m_managerThread;
};

TEST_F(ExecutorNet, RequestValuesReachTheBlocks)
{
    startManager(m_paths);
    // There are two x-h headers and the reply holds "second", so a later header with the same name
    // replaces an earlier one. Method 0 is GET.
    const Answer answer = exchange(0, "/reply/user/12", {{"x-h", "first"}, {"x-h", "second"}}, {{"q", "v"}});
    EXPECT_TRUE(answer.closed);
    ASSERT_EQ(answer.code(), 200);
    EXPECT_EQ(jsonText(jsonMap(answer.body())),
              jsonText({{"p1", "user"}, {"p2", "12"}, {"h", "second"}, {"q", "v"}, {"src", "10.1.2.3"},
                        {"method", "GET"}, {"preset", "from the manager"}, {"url", "/reply/user/12"}}));
    const auto &headers = answer.replies.first().response().headers();
    ASSERT_EQ(headers.size(), 2);
    EXPECT_EQ(headers.Get(0).key(), "A-First");
    EXPECT_EQ(headers.Get(1).key(), "Content-Type");
}

TEST_F(ExecutorNet, AnOptionalGroupThatTookNoPartIsEmpty)
{
    startManager(m_paths);
    // The url ends after "user/", so the optional digit group took no part and comes through as
    // "".
    const Answer answer = exchange(0, "/reply/user/");
    ASSERT_EQ(answer.code(), 200);
    const QVariantMap body = jsonMap(answer.body());
    EXPECT_EQ(body.value("p1"), "user");
    EXPECT_EQ(body.value("p2"), "");
}

// A run that ends without a final reply, normally or by an exception that
// escapes the block loop, still answers before the connection closes.
TEST_F(ExecutorNet, ARunWithoutAReplyAnswersInternalError)
{
    // Captures log entries, so the test can check that entry 7170 was written.
    test::LogCapture capture;
    startManager(m_paths);
    struct Row
    {
        int method;
        const char *url;
    };
    // GET /silent ends without a reply, while POST /boom throws out of its block.
    for (const Row &row : {Row{0, "/silent"}, Row{1, "/boom"}}) {
        SCOPED_TRACE(row.url);
        const Answer answer = exchange(row.method, row.url);
        EXPECT_TRUE(answer.closed);
        ASSERT_EQ(answer.code(), 500);
        EXPECT_EQ(answer.body(), R"({"err":"Internal server error"})");
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        EXPECT_TRUE(answer.replies.first().response().last());
    }
    EXPECT_TRUE(capture.contains(7170));
    // Both runs have ended and left the manager's count.
    EXPECT_TRUE(test::waitUntil([this] { return m_manager->runningCount() == 0; }, kWaitMs));
}

TEST_F(ExecutorNet, TwoRequestsRunInParallelOnThreadsNamedAfterTheirChannels)
{
    startManager(m_paths);
    Peer first;
    Peer second;
    ASSERT_TRUE(first.pair.ok() && second.pair.ok());
    const protocol::FrontendMsg request = requestFor(0, "/gate");
    // Each call gets its own copy of the one request.
    protocol::FrontendMsg copy = request;
    m_manager->handleRestRequest(first.pair.makeChannel([] { return new protocol::FrontendMsg; }), &copy);
    copy = request;
    m_manager->handleRestRequest(second.pair.makeChannel([] { return new protocol::FrontendMsg; }), &copy);
    // Collected together: each gate run waits for the other, so both must run before either
    // answers.
    collect({&first, &second});
    for (Peer *peer : {&first, &second}) {
        EXPECT_TRUE(peer->answer.closed);
        ASSERT_EQ(peer->answer.code(), 200);
        // Each body equals the thread name made from that peer's own port: the runs were on two
        // threads, each named after its channel.
        EXPECT_EQ(peer->answer.body().toStdString(), peer->expectedThreadName.toStdString());
    }
}

TEST_F(ExecutorNet, NoDefinitionAndNoFallbackIsAnsweredNotFoundByTheManager)
{
    test::LogCapture capture;
    startManager(m_paths);
    // The rows are DELETE (3) on /silent, GET on /silent/more, and GET on a path that no
    // definition has.
    struct Row
    {
        int method;
        const char *url;
    };
    // No route for the method; a route that does not take the whole path.
    for (const Row &row : {Row{3, "/silent"}, Row{0, "/silent/more"}, Row{0, "/other"}}) {
        SCOPED_TRACE(row.url);
        const Answer answer = exchange(row.method, row.url);
        EXPECT_TRUE(answer.closed);
        ASSERT_EQ(answer.code(), 404);
        EXPECT_EQ(jsonText(jsonMap(answer.body())), jsonText({{"err", "Not found"}}));
    }
    // The first entry found belongs to the DELETE row, hence method "3".
    const auto noWorkflow = capture.find(1870);
    ASSERT_TRUE(noWorkflow.has_value());
    EXPECT_EQ(noWorkflow->level, Log::LevelError);
    EXPECT_EQ(noWorkflow->field("method"), "3");
    EXPECT_TRUE(capture.contains(1871));
}

TEST_F(ExecutorNet, TheFallbackDefinitionAnswersUnmatchedRequests)
{
    test::LogCapture capture;
    // Adds the fallback definition from the resources to the files written in SetUp.
    startManager(m_paths + QStringList{":/workflows/invalid_rest_request.workflow"});
    const Answer answer = exchange(3, "/admin/page/x");
    EXPECT_TRUE(answer.closed);
    ASSERT_EQ(answer.code(), 404);
    EXPECT_EQ(jsonText(jsonMap(answer.body())), jsonText({{"err", "Not found"}}));
    // With a fallback, entry 1870 is still written but neither 1871 nor 7170 is: the fallback run
    // gave the answer.
    EXPECT_TRUE(capture.contains(1870));
    EXPECT_FALSE(capture.contains(1871));
    EXPECT_FALSE(capture.contains(7170));
}

class EventSink : public QObject
{
public:
    // Records the name and payload of each VRKEvent; every other event goes on to QObject.
    bool event(QEvent *e) override
    {
        if (e->type() != VRKEvent::EventType)
            return QObject::event(e);
        auto *vrkEvent = static_cast<VRKEvent *>(e);
        names.append(vrkEvent->name());
        payloads.append(vrkEvent->payload());
        return true;
    }
    QStringList names;
    QList<QVariantMap> payloads;
};

// An event without a sender gets no answer. It runs first: the manager
// handles finished runs in order, so a stray answer would arrive first.
TEST_F(ExecutorNet, AnEventRunPostsItsResultToTheEventsSenderOnly)
{
    startManager(m_paths);
    EventSink sink;
    for (bool withSender : {false, true}) {
        // Creates the run directly for GET /silent, with no channel; setting the event makes it an
        // event run.
        WorkflowExecutor *executor = m_factory->createExecutorForRequest(0, "/silent");
        ASSERT_NE(executor, nullptr);
        executor->event = new VRKEvent("EVENT_ASKED", {{"k", 1}});
        if (withSender)
            executor->event->setSender(&sink);
        // The sink expects this second name back, not the first one.
        executor->event->setSecondName("EVENT_ANSWERED");
        m_manager->startExecutor(executor);
        // Each run is waited out before the next one starts, so the run without a sender ends
        // first.
        ASSERT_TRUE(test::waitUntil([&] { return m_manager->runningCount() == 0; }, kWaitMs));
    }
    ASSERT_TRUE(test::waitUntil([&] { return !sink.names.isEmpty(); }, kWaitMs));
    // Exactly one answer arrived: the run without a sender sent none.
    EXPECT_EQ(sink.names, QStringList{"EVENT_ANSWERED"});
    // The answer keeps the event's payload and adds the run's result to it.
    EXPECT_EQ(sink.payloads.first(), (QVariantMap{{"k", 1}, {"workflow.result", true}}));
}

// A stop of the core: from the refusal on every request is answered 503
// and runs nothing, while the run under way goes on, answers as it ends,
// and is waited for. The wait sees it end also when the manager's own
// thread no longer runs its loop (the front end's thread already quit).
TEST_F(ExecutorNet, WhileRefusedRequestsAreAnswered503AndTheRunUnderWayIsWaitedFor)
{
    // The test raises this flag only after the first run is inside; from then on the manager
    // refuses every request.
    std::atomic<bool> refuse{false};
    startManager(m_paths);
    m_manager->setRefusal(&refuse);
    Peer underWay;
    ASSERT_TRUE(underWay.pair.ok());
    protocol::FrontendMsg latch = requestFor(1, "/latch");
    m_manager->handleRestRequest(underWay.pair.makeChannel([] { return new protocol::FrontendMsg; }), &latch);
    ASSERT_TRUE(test::waitUntil([] { return latchEntered.load(); }, kWaitMs));
    // A limit under test, set small.
    EXPECT_FALSE(m_manager->waitUntilIdle(50));

    refuse = true;
    const Answer refused = exchange(0, "/reply/user/12");
    EXPECT_TRUE(refused.closed);
    ASSERT_EQ(refused.code(), 503);
    EXPECT_EQ(jsonText(jsonMap(refused.body())), jsonText({{"err", "Service unavailable"}}));
    // The refused request started no run; only the latch run counts.
    EXPECT_EQ(m_manager->runningCount(), 1);

    // The manager's thread stops its loop before the latch opens, so the wait below must see the
    // run end without that loop. Afterwards the thread is started again, because TearDown's
    // blocking delete needs it running.
    m_managerThread.quit();
    ASSERT_TRUE(m_managerThread.wait(kWaitMs));
    latchOpen = true;
    EXPECT_TRUE(m_manager->waitUntilIdle(kWaitMs));
    collect({&underWay});
    EXPECT_TRUE(underWay.answer.closed);
    EXPECT_EQ(underWay.answer.code(), 200);
    // Its loop back, for the manager's end.
    m_managerThread.start();
}

TEST_F(ExecutorNet, ShuttingDownInterruptsRunsWhichStillAnswer)
{
    // This manager is not moved to a thread and is not m_manager, so TearDown leaves it alone.
    m_factory = std::make_unique<WorkflowFactory>(m_creators, &m_assets, m_paths);
    auto manager = std::make_unique<WorkflowManager>(m_factory.get());
    Peer peer;
    ASSERT_TRUE(peer.pair.ok());
    protocol::FrontendMsg request = requestFor(0, "/hang");
    manager->handleRestRequest(peer.pair.makeChannel([] { return new protocol::FrontendMsg; }), &request);
    ASSERT_TRUE(test::waitUntil([] { return hangStarted.load(); }, kWaitMs));
    EXPECT_EQ(manager->runningCount(), 1);
    // Destroying the manager while the hang run loops asks that run's thread to stop; the block
    // then returns without a reply.
    manager.reset();
    collect({&peer});
    EXPECT_TRUE(peer.answer.closed);
    // The run still answers: 500, as for any run that ends without a reply.
    EXPECT_EQ(peer.answer.code(), 500);
}

} // namespace
} // namespace vrk::workflow
