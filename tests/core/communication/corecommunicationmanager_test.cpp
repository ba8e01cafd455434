// The core's agent connections against real fake_agent processes, over
// loopback TCP and a local socket.
#include "common/protocol/CoreMsg.pb.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"

#include "common/base/exception.h"
#include "common/communication/localchannel.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>
#include <QtEndian>

#include <QStandardPaths>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

using vrk::communication::BaseChannel;
using vrk::core::AgentPool;
using vrk::core::communication::CoreCommunicationManager;
using vrk::core::communication::TaskWaiter;
using vrk::protocol::AgentMsg;
using vrk::protocol::AgentMsg_TaskResult;
using vrk::protocol::CoreMsg_Task;

enum class Transport { Tcp, Local };

void PrintTo(Transport t, std::ostream *os) { *os << (t == Transport::Tcp ? "Tcp" : "Local"); }

std::string transportName(const ::testing::TestParamInfo<Transport> &info)
{
    return info.param == Transport::Tcp ? "Tcp" : "Local";
}

using test::waitUntil;

// Builds a one-element task list whose single heap-allocated task carries the given id and a
// delete_resource payload with id "r". Tests pass this vector straight to sendTask.
QVector<CoreMsg_Task *> oneTask(const std::string &id)
{
    auto *task = new CoreMsg_Task;
    task->set_task_id(id);
    task->mutable_delete_resource()->set_id("r");
    return {task};
}

// Wire framing used on both sides: a 4-byte little-endian signed length, then the serialized
// message. A 10-byte payload gives 0A 00 00 00 followed by those 10 bytes.
// SerializePartialAsString skips protobuf's required-field check, so any message can be framed.
QByteArray frameOf(const google::protobuf::Message &message)
{
    const std::string payload = message.SerializePartialAsString();
    QByteArray frame(4, '\0');
    qToLittleEndian<qint32>(qint32(payload.size()), frame.data());
    return frame + QByteArray::fromStdString(payload);
}

// Only the 4-byte length prefix, with no body. Lets a test announce a frame length and send as few
// body bytes as it likes; lengthOnly(5) is 05 00 00 00.
QByteArray lengthOnly(qint32 length)
{
    QByteArray out(4, '\0');
    qToLittleEndian<qint32>(length, out.data());
    return out;
}

// The control hello that raw connections send to be admitted as an agent.
QByteArray helloFrame()
{
    AgentMsg hello;
    hello.mutable_hello()->mutable_control()->set_control(true);
    return frameOf(hello);
}

// A status message whose encoding is exactly size bytes (from a few dozen on).
AgentMsg statusOfSize(int size)
{
    // Every fixed field is set first, so the os text is the only part left to vary when matching
    // the target size.
    AgentMsg message;
    auto *status = message.mutable_status();
    status->set_cpu(1);
    status->set_ram(2);
    status->set_load(3);
    status->set_freespace(4);
    status->set_available_ram(5);
    status->set_total_disk_space(6);
    status->set_uptime(7);
    // The length prefixes grow with the text: settle in a few rounds.
    int text = size;
    // Each round sets os to text characters, measures the whole encoding and corrects text by the
    // difference. If size is 300 and the first round measures 306, text drops by 6 to 294, and the
    // next round matches. More rounds are needed only when a length varint changes width. After
    // eight rounds the last attempt is returned as it stands.
    for (int round = 0; round < 8; ++round) {
        // qMax keeps a negative correction from turning into a huge size_t length.
        status->set_os(std::string(size_t(qMax(text, 0)), 'o'));
        const int diff = size - int(message.ByteSizeLong());
        if (diff == 0)
            break;
        text += diff;
    }
    return message;
}

// Records enginecrashed_signal from the manager's thread.
class CrashRecorder : public QObject
{
public:
    // The signal is connected with Qt::DirectConnection, so add runs on the manager's thread while
    // the test thread reads. Both sides therefore lock the mutex.
    void add(const QString &id)
    {
        QMutexLocker lock(&mutex);
        ids << id;
    }
    // Returns a copy taken under the lock, so the caller never sees the list change while it
    // iterates.
    QStringList taken() const
    {
        QMutexLocker lock(&mutex);
        return ids;
    }
    // Mutable so that the const taken() can still lock it.
    mutable QMutex mutex;
    QStringList ids;
};

// A local listener of its own name in the given private folder.
CoreCommunicationManager::Options optionsIn(const QString &folder)
{
    CoreCommunicationManager::Options o;
    // A fresh UUID in the name keeps parallel runs and leftover socket files from colliding.
    o.localServerName = QStringLiteral("vrk-agents-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    o.localServerFolder = folder;
    return o;
}

// Runs every TEST_P once over TCP and once over the local socket. Each run gets a fresh manager,
// pool, log capture and private folder.
class CoreManagerTest : public ::testing::TestWithParam<Transport>
{
protected:
    // A private temporary folder and a unique local name; every other option keeps its default.
    CoreCommunicationManager::Options defaults() { return optionsIn(runtimeFolder.path()); }

    // Builds the manager over the fixture's pool and records its crash signal. It then starts the
    // manager and requires it to be listening within 10 s before any agent connects.
    void startManager(CoreCommunicationManager::Options o)
    {
        manager = std::make_unique<CoreCommunicationManager>(&pool, o);
        QObject::connect(manager.get(), &CoreCommunicationManager::enginecrashed_signal, &crashes,
                         [this](QString id) { crashes.add(id); }, Qt::DirectConnection);
        manager->start();
        ASSERT_TRUE(manager->waitForListening(10000));
    }

    // Command-line arguments that point the fake agent at the listener under test: a TCP port or a
    // full local socket path.
    QStringList target() const
    {
        if (GetParam() == Transport::Tcp)
            return {QStringLiteral("--tcp"), QString::number(manager->tcpServerPort())};
        return {QStringLiteral("--local"), manager->localServerFullName()};
    }

    // The agent's stderr is forwarded to the test output. Its --lifetime of 60000 bounds how long
    // it runs on its own. Each process is kept in agents so TearDown can kill it.
    QProcess *startAgent(QStringList args)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(FAKE_AGENT_PATH), target() + args + QStringList{"--lifetime", "60000"});
        EXPECT_TRUE(process->waitForStarted(10000));
        agents.push_back(std::move(process));
        return agents.back().get();
    }

    bool exited(QProcess *process) { return process->state() == QProcess::NotRunning; }

    // A connection that the test writes bytes to by hand; null on failure.
    std::unique_ptr<QIODevice> connectRaw()
    {
        // Connects with no agent process, so a test can write framing bytes by hand, valid or
        // malformed.
        if (GetParam() == Transport::Tcp) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, manager->tcpServerPort());
            if (!s->waitForConnected(5000))
                return nullptr;
            return s;
        }
        auto s = std::make_unique<QLocalSocket>();
        s->connectToServer(manager->localServerFullName());
        if (!s->waitForConnected(5000))
            return nullptr;
        return s;
    }

    // Any device that is not a QTcpSocket is taken to be a QLocalSocket, since connectRaw creates
    // only these two kinds.
    static bool connected(QIODevice *device)
    {
        if (auto *tcp = qobject_cast<QTcpSocket *>(device))
            return tcp->state() == QAbstractSocket::ConnectedState;
        return static_cast<QLocalSocket *>(device)->state() == QLocalSocket::ConnectedState;
    }

    // Kills any agent still running before the manager is stopped and destroyed, so no process
    // outlives the test.
    void TearDown() override
    {
        for (auto &p : agents) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
        if (manager) {
            manager->stop();
            manager.reset();
        }
    }

    // Counts the captured log entries with the given id. Tests use it as before-and-after deltas
    // or exact totals.
    int count(quint64 id) const
    {
        int n = 0;
        for (const auto &e : capture.entries())
            n += e.id == id;
        return n;
    }

    QTemporaryDir runtimeFolder; // owner-only, as the product's run-time folder is
    // Collects the log entries the tests search by id and field.
    test::LogCapture capture;
    // Declared before manager, so it is destroyed after the manager that fills it.
    AgentPool pool;
    // Also outlives the manager whose signal writes into it.
    CrashRecorder crashes;
    std::unique_ptr<CoreCommunicationManager> manager;
    // Declared last, so it is destroyed first. By then TearDown has already killed every process
    // in it.
    std::vector<std::unique_ptr<QProcess>> agents;
};

TEST_P(CoreManagerTest, ListenersAreLoopbackAndOwnerOnly)
{
    const auto o = defaults();
    EXPECT_EQ(o.tcpAddress, QHostAddress(QHostAddress::LocalHost));
    startManager(o);
    struct stat st;
    const QByteArray path = QFile::encodeName(manager->localServerFullName());
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    // The mask 077 keeps only the group and other permission bits; none may be set on the socket
    // file.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// Two agents fill a limit of two; a third is refused, and what it sent
// behind its hello (a status, a result, a crash report) is never handled.
TEST_P(CoreManagerTest, AgentLimitRefusesAndDropsQueuedMessages)
{
    auto o = defaults();
    o.maxAgentCount = 2;
    startManager(o);
    // Both agents report the same engine, so the limit of two is reached by count, not by engine.
    startAgent({"--engine", "avx_1_linux:1.0:1"});
    startAgent({"--engine", "avx_1_linux:1.0:1"});
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 2; }));

    // The third agent queues a result for third-task and a crash report right behind its hello.
    // Either would show up in the log or the crash list if it were handled.
    QProcess *third = startAgent({"--engine", "third_1_linux:1.0:1", "--result-for", "third-task",
                                  "--crash-engine", "third_1_linux"});
    // The fake agent exits once its connection is closed, so exiting is how the refusal becomes
    // visible here.
    ASSERT_TRUE(waitUntil([&] { return exited(third); })) << "the refused agent was not disconnected";
    const auto refused = capture.find(662);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->level, Log::LevelWarning);
    // The refusal entry records the limit and the count it was checked against, 2 and 2 here.
    EXPECT_EQ(refused->field("maxAgentCount"), "2");
    EXPECT_EQ(refused->field("agentCount"), "2");

    // Runs any events queued to the test thread, so a late delivery from the third connection
    // would show up in the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(pool.agentCount(), 2);
    EXPECT_EQ(manager->agentNames().size(), 2);
    EXPECT_FALSE(pool.findEngine("third_1_linux", ""));
    EXPECT_TRUE(crashes.taken().isEmpty());
    // Deleted with the refused channel, not merely ignored as pre-hello traffic.
    EXPECT_EQ(count(5503), 0);
    // No log entry anywhere names the third agent's task id.
    for (const auto &e : capture.entries())
        EXPECT_NE(e.field("task_id"), "third-task") << e.message.toStdString();
}

// Connections that say hello and never send a status count against the
// limit: the registry alone would admit any number of them.
TEST_P(CoreManagerTest, AgentLimitCountsAdmittedChannelsWithoutStatus)
{
    auto o = defaults();
    o.maxAgentCount = 3;
    startManager(o);
    std::vector<std::unique_ptr<QIODevice>> sockets;
    // Ten connections each send only a hello and never a status.
    for (int i = 0; i < 10; ++i) {
        sockets.push_back(connectRaw());
        ASSERT_TRUE(sockets.back());
        sockets.back()->write(helloFrame());
    }
    // With a limit of three, 10 - 3 = 7 refusal entries are expected.
    ASSERT_TRUE(waitUntil([&] { return count(662) == 7; })) << count(662) << " refused";
    EXPECT_EQ(manager->agentNames().size(), 3);
    // The pool stays empty because the pool fills only from statuses. agentNames still counts the
    // three admitted channels.
    EXPECT_EQ(pool.agentCount(), 0);
    EXPECT_EQ(capture.find(662)->field("agentCount"), "3");
    // On the test side exactly three sockets stay connected; the seven refused ones are closed.
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(sockets.begin(), sockets.end(), [](const auto &s) { return connected(s.get()); }) == 3;
    }));
    QCoreApplication::processEvents();
    EXPECT_EQ(manager->agentNames().size(), 3);
}

// Before its hello is admitted a connection may send frames up to the small
// bound only; once admitted it may send large ones, even right behind the
// hello in the same write.
TEST_P(CoreManagerTest, FramesAreSmallUntilTheHelloIsAdmitted)
{
    auto o = defaults();
    startManager(o);
    // maxHelloFrameSize is the largest frame accepted from a connection that has not yet been
    // admitted.
    const int bound = int(o.maxHelloFrameSize);
    const int large = 1024 * 1024;
    // First case: the prefix announces bound + 1, so the connection is closed on the length alone,
    // before the junk or the hello behind it is read. Second case: a status of exactly bound bytes
    // is accepted as a frame but not stored, because it came before the hello. Third case: a 1 MiB
    // status in the same write as the hello is both accepted and stored.
    const struct
    {
        const char *name;
        QByteArray bytes;
        bool admitted;
        int statusBytes; // of a status stored for the agent; 0: none
    } cases[] = {
        {"a length above the bound before the hello", lengthOnly(bound + 1) + QByteArray(4096, 'x') + helloFrame(),
         false, 0},
        {"a status of exactly the bound before the hello", frameOf(statusOfSize(bound)) + helloFrame(), true, 0},
        {"a large status right behind the hello", helloFrame() + frameOf(statusOfSize(large)), true, large},
    };
    int admitted = 0;
    std::vector<std::unique_ptr<QIODevice>> sockets;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Baselines are taken per case, because entries from earlier cases stay in the capture.
        const int refusedBefore = count(891);
        const int agentsBefore = pool.agentCount();
        std::unique_ptr<QIODevice> socket = connectRaw();
        ASSERT_TRUE(socket);
        socket->write(c.bytes);
        if (!c.admitted) {
            ASSERT_TRUE(waitUntil([&] { return !connected(socket.get()); })) << "not closed";
            EXPECT_EQ(count(891), refusedBefore + 1);
            EXPECT_EQ(manager->agentNames().size(), admitted);
            continue;
        }
        ++admitted;
        // admitted is cumulative: sockets from earlier cases stay open, so names accumulate.
        ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == admitted; }));
        if (c.statusBytes > 0) {
            ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == agentsBefore + 1; }));
            const auto agents = pool.getAgents();
            // The stored os text is the status body minus the other fields' overhead. For the
            // 1048576-byte case it must exceed 1048476 characters, which shows the large frame was
            // stored whole.
            int longest = 0;
            for (const auto &status : agents)
                longest = qMax(longest, int(status.os().size()));
            EXPECT_GT(longest, c.statusBytes - 100);
        }
        // The predicate is never true, so this only waits out 100 ms before checking that the
        // connection stayed open.
        waitUntil([&] { return false; }, 100);
        EXPECT_TRUE(connected(socket.get()));
        EXPECT_EQ(count(891), refusedBefore);
        // Kept open, so this admitted connection still counts in later cases.
        sockets.push_back(std::move(socket));
    }
}

// Admitted agents that each announce a large frame and send it slowly hold
// no more than the cap between them: the others wait in their sockets and
// read on as frames complete. A frame longer than the cap is refused.
TEST_P(CoreManagerTest, BufferedBytesAcrossAgentsAreCapped)
{
    auto o = defaults();
    // With a 1 MiB cap, two 900 KiB frames cannot be held together, since 1800 KiB exceeds 1024
    // KiB.
    o.maxBufferedReadBytes = 1024 * 1024;
    // Raised to 8 to leave room for the four agents here plus the one that sends too long a frame.
    o.maxAgentCount = 8;
    startManager(o);
    constexpr int kAgents = 4;
    std::vector<std::unique_ptr<QIODevice>> agentsSockets;
    for (int i = 0; i < kAgents; ++i) {
        agentsSockets.push_back(connectRaw());
        ASSERT_TRUE(agentsSockets.back());
        agentsSockets.back()->write(helloFrame());
    }
    ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == kAgents; }));

    const QByteArray status = frameOf(statusOfSize(900 * 1024));
    // Every agent announces the full frame but sends only its first 600 KiB, so no frame can
    // complete yet.
    const int firstPart = 600 * 1024;
    qint64 peak = 0;
    // Samples the manager's buffered byte count, so the cap can be checked across the whole run,
    // not just at the end.
    auto watch = [&] { peak = qMax(peak, manager->bufferedReadBytes()); };
    for (auto &socket : agentsSockets)
        socket->write(status.left(firstPart));
    ASSERT_TRUE(waitUntil([&] {
        watch();
        return manager->bufferedReadBytes() > 0;
    }));
    waitUntil([&] { watch(); return false; }, 300);
    // The count equals one whole body, the frame minus its 4-byte prefix, even though only about
    // 600 KiB of it has arrived. So the announced length is what is counted, and only one agent's
    // frame is in it.
    EXPECT_EQ(manager->bufferedReadBytes(), status.size() - 4) << "one frame at a time fits";
    EXPECT_EQ(pool.agentCount(), 0);

    // Completing the frames lets each one finish in turn, and the next waiting agent is read after
    // it.
    for (auto &socket : agentsSockets)
        socket->write(status.mid(firstPart));
    ASSERT_TRUE(waitUntil([&] {
        watch();
        return pool.agentCount() == kAgents;
    }, 30000));
    // However the frames took turns, the count never went above the cap.
    EXPECT_LE(peak, o.maxBufferedReadBytes);
    EXPECT_EQ(manager->bufferedReadBytes(), 0);
    for (auto &socket : agentsSockets)
        EXPECT_TRUE(connected(socket.get()));

    std::unique_ptr<QIODevice> tooLong = connectRaw();
    ASSERT_TRUE(tooLong);
    tooLong->write(helloFrame());
    ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == kAgents + 1; }));
    // The announced length alone exceeds the cap by one byte, so the connection must be closed
    // without the body being buffered.
    tooLong->write(lengthOnly(qint32(o.maxBufferedReadBytes + 1)) + QByteArray(4096, 'x'));
    EXPECT_TRUE(waitUntil([&] { return !connected(tooLong.get()); }));
}

TEST_P(CoreManagerTest, LimitZeroRefusesEveryAgent)
{
    auto o = defaults();
    o.maxAgentCount = 0;
    startManager(o);
    // One agent sends a plain hello and the other sends a status with its hello. Both must be
    // refused with a limit of zero.
    QProcess *a = startAgent({});
    QProcess *b = startAgent({"--status-with-hello"});
    ASSERT_TRUE(waitUntil([&] { return exited(a) && exited(b); }));
    EXPECT_EQ(count(662), 2);
    EXPECT_EQ(pool.agentCount(), 0);
    EXPECT_TRUE(manager->agentNames().isEmpty());
}

// The hello admits the connection first, then the status in the same
// message is stored; a status sent before any hello is not.
TEST_P(CoreManagerTest, HelloAndStatusInOneMessage)
{
    auto o = defaults();
    o.maxAgentCount = 1;
    startManager(o);
    // The agent sends a status before its hello and another inside it. It lists dlp_1_linux
    // version 7.1 as an engine and other_1_linux only under --all-engine.
    startAgent({"--status-with-hello", "--status-before-hello", "--engine", "dlp_1_linux:7.1:7",
                "--all-engine", "other_1_linux:1:1"});
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 1; }));
    EXPECT_EQ(count(5503), 1);
    EXPECT_TRUE(capture.contains(669));
    const auto agents = pool.getAgents();
    ASSERT_EQ(agents.size(), 1);
    // The pool is keyed by the same agent name that the manager lists.
    EXPECT_EQ(agents.begin().key(), manager->agentNames().value(0));
    // A version must match exactly: 7.1 is found and 7.2 is not.
    EXPECT_TRUE(pool.findEngine("dlp_1_linux", "7.1"));
    EXPECT_FALSE(pool.findEngine("dlp_1_linux", "7.2"));
    // An engine listed only under --all-engine is not one the pool finds.
    EXPECT_FALSE(pool.findEngine("other_1_linux", ""));
}

TEST_P(CoreManagerTest, TaskRoundTripAndUnknownTaskResult)
{
    startManager(defaults());
    // The agent sends a result for a task that no waiter is waiting on. The manager logs it under
    // 116 with the task id.
    startAgent({"--result-for", "nobody-waits"});
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return capture.contains(116); }));
    EXPECT_EQ(capture.find(116)->field("task_id"), "nobody-waits");

    const QString agent = manager->agentNames().value(0);
    TaskWaiter *waiter = manager->sendTask(agent, oneTask("t-1"), "t-1", QString());
    ASSERT_NE(waiter, nullptr);
    std::unique_ptr<AgentMsg_TaskResult> result;
    QElapsedTimer limit;
    limit.start();
    // Busy-polls takeResult until a result arrives, the agent is reported lost, or 10 s pass.
    while (!result && !waiter->isAgentDisconnected() && !limit.hasExpired(10000))
        result.reset(waiter->takeResult());
    // releaseWaiter takes the pointer's address and sets it to null, which the next line checks.
    manager->releaseWaiter(&waiter);
    EXPECT_EQ(waiter, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->task_id(), "t-1");

    // Nothing to wait for: no tasks, or no such agent.
    EXPECT_EQ(manager->sendTask(agent, {}, "t-2", QString()), nullptr);
    EXPECT_EQ(manager->sendTask("nobody:1", oneTask("t-3"), "t-3", QString()), nullptr);
}

// A result is taken only from the agent that the task went to.
TEST_P(CoreManagerTest, ResultFromAnotherAgentIsDropped)
{
    startManager(defaults());
    // This agent ignores tasks, so its waiter gets nothing of its own.
    startAgent({"--tasks", "ignore"});
    ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == 1; }));
    const QString quiet = manager->agentNames().value(0);
    TaskWaiter *waiter = manager->sendTask(quiet, oneTask("stolen"), "stolen", QString());
    ASSERT_NE(waiter, nullptr);

    // A second agent answers the same task id without ever having received it. The wait is for the
    // resulting 5504 entry.
    startAgent({"--result-for", "stolen"});
    ASSERT_TRUE(waitUntil([&] { return capture.contains(5504); }));
    EXPECT_EQ(waiter->takeResult(), nullptr);
    manager->releaseWaiter(&waiter);
}

// Killing an agent while two tasks wait on it tells both waiters (and a
// thread polling in the documented loop stops early), logs 467 once before
// 71, and empties the registry.
TEST_P(CoreManagerTest, AgentKilledWhileTwoTasksWait)
{
    startManager(defaults());
    QProcess *agent = startAgent({"--tasks", "ignore", "--engine", "avx_1_linux:1:1"});
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 1; }));
    const QString name = manager->agentNames().value(0);

    // One waiter is created on the test thread, the other inside the poller thread below.
    TaskWaiter *first = manager->sendTask(name, oneTask("k-1"), "k-1", QString());
    std::atomic<bool> polled{false};
    std::atomic<bool> sawLost{false};
    std::unique_ptr<QThread> poller(QThread::create([&] {
        TaskWaiter *second = manager->sendTask(name, oneTask("k-2"), "k-2", QString());
        AgentMsg_TaskResult *result = nullptr;
        QElapsedTimer limit;
        limit.start();
        // The same polling loop that callers use, which also stops on a thread interruption
        // request or after 60 s.
        while (second && !result && !second->isAgentDisconnected() && !QThread::currentThread()->isInterruptionRequested()
               && !limit.hasExpired(60000))
            result = second->takeResult();
        // Read before the waiter is released, since releaseWaiter nulls second.
        sawLost = second && second->isAgentDisconnected();
        delete result;
        manager->releaseWaiter(&second);
        polled = true;
    }));
    poller->start();
    ASSERT_NE(first, nullptr);
    // Gives the poller time to send its task and enter its loop before the agent is killed.
    QThread::msleep(200);
    agent->kill();

    // Both the test thread's waiter and the poller must learn of the loss.
    ASSERT_TRUE(waitUntil([&] { return first->isAgentDisconnected() && polled; }));
    poller->wait();
    EXPECT_TRUE(sawLost);
    manager->releaseWaiter(&first);
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 0; }));
    EXPECT_TRUE(manager->agentNames().isEmpty());
    EXPECT_EQ(count(467), 1);
    // Finds the index of the last entry with each id, to check their order in the log.
    int at467 = -1, at71 = -1;
    const auto entries = capture.entries();
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].id == 467)
            at467 = i;
        if (entries[i].id == 71)
            at71 = i;
    }
    EXPECT_LT(at467, at71);
    // Nothing to send to any more.
    EXPECT_EQ(manager->sendTask(name, oneTask("k-3"), "k-3", QString()), nullptr);
}

// Tasks are written by the threads that send them while the manager's
// thread writes its time updates to the same socket: the agent reads whole
// frames, and each thread's tasks in the order it sent them.
TEST_P(CoreManagerTest, TasksFromSeveralThreadsArriveWholeAndInOrderBetweenUpdates)
{
    auto o = defaults();
    // A 1 ms update interval makes the manager's own writes interleave with the senders' tasks as
    // often as possible.
    o.updateIntervalMs = 1;
    startManager(o);
    std::unique_ptr<QIODevice> agent = connectRaw();
    ASSERT_TRUE(agent);
    agent->write(helloFrame());
    // Flushes the hello on each round until the manager lists the connection.
    ASSERT_TRUE(waitUntil([&] {
        if (auto *tcp = qobject_cast<QTcpSocket *>(agent.get()))
            tcp->flush();
        else
            static_cast<QLocalSocket *>(agent.get())->flush();
        return manager->agentNames().size() == 1;
    }));
    const QString name = manager->agentNames().value(0);

    constexpr int kThreads = 4;
    // Four threads of 250 tasks each: 1000 tasks in all.
    constexpr int kPerThread = 250;
    std::atomic<int> refused{0};
    std::vector<std::unique_ptr<QThread>> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Zero-padding through 100000 + i keeps string order equal to send order.
                // "2-100009" sorts before "2-100010", whereas "2-9" would sort after "2-10".
                const std::string id = std::to_string(t) + "-" + std::to_string(100000 + i);
                TaskWaiter *waiter = manager->sendTask(name, oneTask(id), id, QString());
                if (!waiter)
                    ++refused;
                // Called even when sendTask returned null.
                manager->releaseWaiter(&waiter);
            }
        }));
        senders.back()->start();
    }
    // Holds bytes from earlier reads until a whole frame is there.
    QByteArray pending;
    std::vector<std::string> last(kThreads);
    int tasks = 0, updates = 0, garbled = 0;
    const bool all = waitUntil([&] {
        pending += agent->readAll();
        // A frame is taken only once its 4-byte prefix and its full body have both arrived.
        // Otherwise the loop waits for more.
        while (pending.size() >= 4) {
            const qint32 length = qFromLittleEndian<qint32>(pending.constData());
            if (pending.size() - 4 < length)
                break;
            vrk::protocol::CoreMsg message;
            // A frame that does not parse is counted. Bytes from two writers mixed inside one
            // frame would show up this way.
            if (!message.ParseFromArray(pending.constData() + 4, length))
                ++garbled;
            pending.remove(0, 4 + length);
            updates += message.has_update();
            for (const CoreMsg_Task &task : message.task()) {
                const std::string &id = task.task_id();
                // The first character of the id is the sending thread's index, 0 to 3.
                const size_t t = size_t(id.at(0) - '0');
                // Each thread's ids must arrive strictly increasing, which means in the order it
                // sent them.
                EXPECT_LT(last.at(t), id);
                last.at(t) = id;
                ++tasks;
            }
        }
        // Stops early on the first garbled frame, or once all 1000 tasks are read.
        return garbled > 0 || tasks == kThreads * kPerThread;
    }, 60000);
    for (auto &sender : senders)
        sender->wait();
    EXPECT_EQ(garbled, 0);
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(all) << tasks << " tasks";
    EXPECT_GT(updates, 0);
}

// An agent that goes away while threads keep sending it tasks ends every
// round trip: each waiter has its own result or learns that the agent is
// lost, and once the agent is gone nothing more is sent.
TEST_P(CoreManagerTest, AgentLostDuringRoundTripsEndsEveryWaiter)
{
    startManager(defaults());
    QProcess *agent = startAgent({});
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 1; }));
    const QString name = manager->agentNames().value(0);

    constexpr int kThreads = 4;
    // Each round trip ends in exactly one of these: the right result, someone else's result, agent
    // lost, or a 20 s timeout.
    std::atomic<int> results{0}, lost{0}, wrong{0}, hung{0};
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<QThread>> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back(QThread::create([&, t] {
            // stop ends any thread still looping after the wait for all threads below times out.
            for (int i = 0; i < 100000 && !stop; ++i) {
                const std::string id = "lost-" + std::to_string(t) + "-" + std::to_string(i);
                TaskWaiter *waiter = manager->sendTask(name, oneTask(id), id, QString());
                if (!waiter)
                    return; // the agent is gone
                std::unique_ptr<AgentMsg_TaskResult> result;
                QElapsedTimer limit;
                limit.start();
                while (!result && !waiter->isAgentDisconnected() && !limit.hasExpired(20000))
                    result.reset(waiter->takeResult());
                // A result with another task's id counts as wrong, not as success.
                if (result)
                    result->task_id() == id ? ++results : ++wrong;
                else if (waiter->isAgentDisconnected())
                    ++lost;
                else
                    ++hung;
                manager->releaseWaiter(&waiter);
            }
        }));
        senders.back()->start();
    }
    // More than 200 completed round trips ensure the kill lands in the middle of traffic.
    ASSERT_TRUE(waitUntil([&] { return results > 200; }));
    agent->kill();
    // Every thread must end by itself, through a null waiter once the agent is gone, within 60 s.
    bool ended = waitUntil([&] {
        for (auto &sender : senders)
            if (!sender->isFinished())
                return false;
        return true;
    }, 60000);
    stop = true;
    for (auto &sender : senders)
        sender->wait();
    EXPECT_TRUE(ended);
    EXPECT_EQ(wrong, 0);
    // No waiter may run out its 20 s without either a result or a loss report.
    EXPECT_EQ(hung, 0);
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 0; }));
    EXPECT_EQ(manager->sendTask(name, oneTask("after"), "after", QString()), nullptr);
}

TEST_P(CoreManagerTest, SilentAgentIsRemovedTalkingOneStays)
{
    auto o = defaults();
    // The silent agent should be dropped about 1.5 s after its last message. The talking agent
    // reports every 200 ms and stays well inside that limit.
    o.keepAliveTimeoutMs = 1500;
    o.updateIntervalMs = 200;
    startManager(o);
    QProcess *talking = startAgent({"--status-interval", "200", "--engine", "talk_1_linux:1:1"});
    QProcess *silent = startAgent({"--engine", "silent_1_linux:1:1"});
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 2; }));
    // Up to 15 s for the drop, after which the fake agent exits.
    ASSERT_TRUE(waitUntil([&] { return exited(silent); }, 15000)) << "the silent agent was not dropped";
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 1; }));
    EXPECT_TRUE(pool.findEngine("talk_1_linux", ""));
    EXPECT_FALSE(pool.findEngine("silent_1_linux", ""));
    EXPECT_EQ(manager->agentNames().size(), 1);
    EXPECT_FALSE(exited(talking));
}

// Every admitted agent gets its own time update, with a time of now.
TEST_P(CoreManagerTest, UpdateReachesEveryAgent)
{
    auto o = defaults();
    o.updateIntervalMs = 300;
    startManager(o);
    std::vector<QProcess *> procs;
    for (int i = 0; i < 3; ++i)
        procs.push_back(startAgent({}));
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 3; }));
    // Only an update stamped at or after this moment counts as a fresh one.
    const qint64 since = QDateTime::currentMSecsSinceEpoch();
    std::vector<QByteArray> out(procs.size());
    // Parses the fake agent's stdout lines of the form "update <ms>" into their timestamps. Output
    // is accumulated across calls, because a line may arrive in pieces.
    auto stamps = [&](size_t i) {
        out[i] += procs[i]->readAllStandardOutput();
        QList<qint64> found;
        for (const QByteArray &line : out[i].split('\n'))
            if (line.startsWith("update "))
                found << line.mid(7).toLongLong();
        return found;
    };
    for (size_t i = 0; i < procs.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] {
            const auto s = stamps(i);
            return !s.isEmpty() && s.last() >= since;
        })) << "agent " << i << " got no update";
        // No stamp may lie in the future.
        EXPECT_LE(stamps(i).last(), QDateTime::currentMSecsSinceEpoch());
    }
}

TEST_P(CoreManagerTest, CrashAndTimeoutReportsReachTheSignal)
{
    startManager(defaults());
    // One agent reports an engine crash and the other an engine timeout. Both must reach
    // enginecrashed_signal with the engine's id.
    startAgent({"--crash-engine", "avx_1_linux"});
    startAgent({"--timeout-engine", "yara_1_linux"});
    ASSERT_TRUE(waitUntil([&] { return crashes.taken().size() == 2; }));
    QStringList ids = crashes.taken();
    // Sorted, because the two agents' reports may arrive in either order.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"avx_1_linux", "yara_1_linux"}));
    EXPECT_TRUE(capture.contains(1707));
    EXPECT_TRUE(capture.contains(3533));
}

// The data connection reaches the thread that asked for it, with the
// message that followed the hello still queued on it.
TEST_P(CoreManagerTest, DataChannelHandedToTheRequestingThread)
{
    startManager(defaults());
    // The agent's data connection sends a result with task id "after-hello" right behind its
    // hello.
    startAgent({"--data-behind-hello", "after-hello"});
    ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == 1; }));
    const QString agent = manager->agentNames().value(0);

    QThread *requester = nullptr;
    BaseChannel *channel = nullptr;
    QThread *channelThread = nullptr;
    std::string behind;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        requester = QThread::currentThread();
        // Blocks this worker thread for up to 10 s until the agent's data connection arrives.
        channel = manager->requestDataChannel(agent, 10000);
        if (!channel)
            return;
        channelThread = channel->thread();
        // Takes the result that followed the data hello, still queued on the channel.
        std::unique_ptr<google::protobuf::Message> msg(channel->takeMessage());
        if (auto *m = dynamic_cast<AgentMsg *>(msg.get()))
            behind = m->result().task_id();
        channel->deleteLater();
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(20000));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(behind, "after-hello");
    // Over TCP the channel is moved to the requesting thread. A local channel stays on the
    // manager's thread, since the manager is itself a QThread.
    if (GetParam() == Transport::Tcp)
        EXPECT_EQ(channelThread, requester);
    else
        EXPECT_EQ(channelThread, static_cast<QThread *>(manager.get()));
    EXPECT_TRUE(capture.contains(83));
    // Its result was not taken for a task result by the manager.
    EXPECT_FALSE(capture.contains(116));
    EXPECT_EQ(manager->agentNames().size(), 1);
}

TEST_P(CoreManagerTest, DataHelloWithoutRequestIsRefused)
{
    startManager(defaults());
    // The agent opens its data connection with a key it was never given.
    startAgent({"--data-key", "guessed-key"});
    ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == 1; }));
    const QString agent = manager->agentNames().value(0);
    BaseChannel *channel = nullptr;
    std::unique_ptr<QThread> worker(
        QThread::create([&] { channel = manager->requestDataChannel(agent, 1500); }));
    worker->start();
    ASSERT_TRUE(worker->wait(20000));
    EXPECT_EQ(channel, nullptr);
    ASSERT_TRUE(waitUntil([&] { return capture.contains(73); }));
    // The refusal entry records the key the agent offered.
    EXPECT_EQ(capture.find(73)->field("workflow"), "guessed-key");
}

// A connection that never says hello is closed after the time limit, and
// no more than the cap may wait for their hello at once.
TEST_P(CoreManagerTest, HelloTimeLimitAndAwaitingCap)
{
    auto o = defaults();
    // Connections that send nothing are closed after 1 s. At most two may wait for their hello at
    // the same time.
    o.helloTimeoutMs = 1000;
    o.maxConnectionsAwaitingHello = 2;
    startManager(o);
    std::vector<std::unique_ptr<QIODevice>> sockets;
    auto isOpen = [&](int i) {
        if (GetParam() == Transport::Tcp)
            return static_cast<QTcpSocket *>(sockets[i].get())->state() == QAbstractSocket::ConnectedState;
        return static_cast<QLocalSocket *>(sockets[i].get())->state() == QLocalSocket::ConnectedState;
    };
    for (int i = 0; i < 3; ++i) {
        if (GetParam() == Transport::Tcp) {
            // The socket is owned by the vector before any assertion can return early.
            auto *s = new QTcpSocket;
            s->connectToHost(QHostAddress::LocalHost, manager->tcpServerPort());
            sockets.emplace_back(s);
            ASSERT_TRUE(s->waitForConnected(5000));
        } else {
            auto *s = new QLocalSocket;
            s->connectToServer(manager->localServerFullName());
            sockets.emplace_back(s);
            ASSERT_TRUE(s->waitForConnected(5000));
        }
        // Accepted in order, so the third is the one over the cap.
        ASSERT_TRUE(waitUntil([&] { return capture.entries().size() > 0 && count(GetParam() == Transport::Tcp ? 32 : 33) == i + 1; }));
    }
    // The third connection, over the cap, is closed without waiting out the time limit.
    ASSERT_TRUE(waitUntil([&] { return !isOpen(2); }, 5000));
    EXPECT_EQ(count(5501), 1);
    // The first two are closed once their 1 s hello limit passes.
    ASSERT_TRUE(waitUntil([&] { return !isOpen(0) && !isOpen(1); }, 10000));
    EXPECT_EQ(count(5502), 2);
    EXPECT_TRUE(manager->agentNames().isEmpty());
}

// An agent that went silent and also stopped reading is still dropped,
// even though the core holds unsent tasks for it that it will never read.
TEST_P(CoreManagerTest, SilentAgentThatStopsReadingIsDropped)
{
    auto o = defaults();
    o.keepAliveTimeoutMs = 1500;
    o.updateIntervalMs = 200;
    startManager(o);

    std::unique_ptr<QIODevice> socket;
    if (GetParam() == Transport::Tcp) {
        auto *s = new QTcpSocket;
        socket.reset(s);
        // A one-byte read buffer makes this client in effect stop reading. Tasks then pile up in
        // the kernel buffers of both ends.
        s->setReadBufferSize(1); // leaves what arrives in the kernel
        s->connectToHost(QHostAddress::LocalHost, manager->tcpServerPort());
        ASSERT_TRUE(s->waitForConnected(5000));
    } else {
        auto *s = new QLocalSocket;
        socket.reset(s);
        s->setReadBufferSize(1);
        s->connectToServer(manager->localServerFullName());
        ASSERT_TRUE(s->waitForConnected(5000));
    }
    AgentMsg hello;
    hello.mutable_hello()->mutable_control()->set_control(true);
    const std::string payload = hello.SerializeAsString();
    QByteArray frame(4, '\0');
    qToLittleEndian<qint32>(qint32(payload.size()), frame.data());
    frame += QByteArray::fromStdString(payload);
    socket->write(frame);
    // Makes sure the hello has left before waiting for the manager to admit it.
    ASSERT_TRUE(socket->waitForBytesWritten(5000));
    ASSERT_TRUE(waitUntil([&] { return manager->agentNames().size() == 1; }));
    const QString agent = manager->agentNames().value(0);

    // Far more than the kernel buffers of both ends take.
    for (int i = 0; i < 32; ++i) {
        auto tasks = oneTask("big-" + std::to_string(i));
        // Each task carries a 1 MiB id, so 32 of them fill any kernel buffer and leave tasks
        // unsent on the core's side.
        tasks[0]->mutable_delete_resource()->set_id(std::string(1 << 20, 'r'));
        TaskWaiter *waiter = manager->sendTask(agent, tasks, "big-" + std::to_string(i), QString());
        // On a busy machine the agent may be dropped before the last task:
        // then there is no one left to send to, which is the outcome wanted.
        if (!waiter)
            break;
        manager->releaseWaiter(&waiter);
    }
    // The keep-alive limit must still drop the agent, even with writes blocked.
    EXPECT_TRUE(waitUntil([&] { return manager->agentNames().isEmpty(); }, 10000))
        << "the silent agent was not dropped";
}

// Instantiates every CoreManagerTest once per transport; test names end in /Tcp or /Local.
INSTANTIATE_TEST_SUITE_P(Transports, CoreManagerTest, ::testing::Values(Transport::Tcp, Transport::Local),
                         transportName);

// Three agents over both transports at once: every agent gets its own tasks answered.
TEST(CoreManagerMixed, ThreeAgentsOverBothTransports)
{
    test::LogCapture capture(Log::LevelInfo);
    AgentPool pool;
    QTemporaryDir runtimeFolder;
    // A manager of its own, outside the fixture, so both its listeners can be used at once.
    CoreCommunicationManager manager(&pool, optionsIn(runtimeFolder.path()));
    manager.start();
    ASSERT_TRUE(manager.waitForListening(10000));
    std::vector<std::unique_ptr<QProcess>> procs;
    // Two agents connect over TCP and one over the local socket.
    for (const QStringList &where : {QStringList{"--tcp", QString::number(manager.tcpServerPort())},
                                     QStringList{"--local", manager.localServerFullName()},
                                     QStringList{"--tcp", QString::number(manager.tcpServerPort())}}) {
        procs.push_back(std::make_unique<QProcess>());
        procs.back()->start(QStringLiteral(FAKE_AGENT_PATH), where + QStringList{"--lifetime", "60000"});
        ASSERT_TRUE(procs.back()->waitForStarted(10000));
    }
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 3; }));
    int answered = 0;
    int n = 0;
    // Five tasks per agent, numbered across agents: m-0 to m-14. No two agents ever share an id.
    for (const QString &agent : manager.agentNames()) {
        for (int i = 0; i < 5; ++i) {
            const std::string id = "m-" + std::to_string(n++);
            TaskWaiter *w = manager.sendTask(agent, oneTask(id), id, QString());
            ASSERT_NE(w, nullptr);
            std::unique_ptr<AgentMsg_TaskResult> r;
            QElapsedTimer limit;
            limit.start();
            while (!r && !w->isAgentDisconnected() && !limit.hasExpired(10000))
                r.reset(w->takeResult());
            manager.releaseWaiter(&w);
            // Counts only a result that carries the id of the task just sent.
            answered += r && r->task_id() == id;
        }
    }
    EXPECT_EQ(answered, 15);
    for (auto &p : procs) {
        p->kill();
        p->waitForFinished(10000);
    }
    ASSERT_TRUE(waitUntil([&] { return pool.agentCount() == 0; }));
    manager.stop();
}

// A local peer must run as root or as the core's own user, whatever the
// socket's file modes let through.
TEST(CoreManagerLocalPeer, PeerOfAnotherAccountIsRefused)
{
    test::LogCapture capture;
    AgentPool pool;
    QTemporaryDir runtimeFolder;
    CoreCommunicationManager manager(&pool, optionsIn(runtimeFolder.path()));
    manager.start();
    ASSERT_TRUE(manager.waitForListening(10000));
    // Widened as a mistake might: only the check of the peer is left.
    const QByteArray path = QFile::encodeName(manager.localServerFullName());
    // Opens the folder and socket to every account, so only the manager's check of the peer's
    // account can refuse the connection.
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeFolder.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(path.constData(), 0777), 0);
    const QByteArray hello = helloFrame();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit in sun_path with room to spare. The zero-initialized address supplies the
    // terminating NUL.
    ASSERT_LT(size_t(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    const struct
    {
        const char *name;
        bool asNobody;
        bool admitted;
    } cases[] = {
        {"the core's own account", false, true},
        {"another account", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without root the child cannot switch accounts, so only the own-account case runs.
        if (c.asNobody && ::geteuid() != 0)
            continue; // only root can become another account
        const int before = manager.agentNames().size();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Supplementary groups and the gid are dropped before the uid, because after setuid a
            // non-root process can no longer change them. Exit codes 3, 4 and 5 mark setup
            // failures, so they cannot be mistaken for 10 or 11.
            if (c.asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
                ::_exit(4);
            // The core may close a refused peer before the hello goes out:
            // that is the refusal itself, not a broken pipe to die of.
            const ssize_t sent = ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
            if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
                ::_exit(10);
            if (sent != hello.size())
                ::_exit(5);
            // 10: the core closed the connection; 11: it kept it open.
            pollfd waiting{fd, POLLIN, 0};
            // Up to 100 polls of 100 ms each, about 10 s, watching for the core to close the
            // connection.
            for (int i = 0; i < 100; ++i) {
                if (::poll(&waiting, 1, 100) > 0) {
                    char sink[256];
                    // A read of 0 bytes (end of file) or an error means the core closed the
                    // connection.
                    if (::read(fd, sink, sizeof(sink)) <= 0)
                        ::_exit(10);
                }
            }
            ::_exit(11);
        }
        int status = 0;
        // An admitted child is killed and reaped. Its name must then leave the list again,
        // restoring the count for the next case.
        if (c.admitted) {
            EXPECT_TRUE(waitUntil([&] { return manager.agentNames().size() == before + 1; }));
            ::kill(child, SIGKILL);
            EXPECT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(waitUntil([&] { return manager.agentNames().size() == before; }));
            continue;
        }
        pid_t done = 0;
        // Reaps the child without blocking, for up to 20 s. A child still running after that is
        // killed so it does not linger.
        waitUntil([&] {
            done = ::waitpid(child, &status, WNOHANG);
            return done != 0;
        }, 20000);
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ASSERT_EQ(done, child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 10);
        const auto refused = capture.find(5508);
        ASSERT_TRUE(refused.has_value());
        // The refusal entry names the peer's uid, the one the child switched to.
        EXPECT_EQ(refused->field("uid"), "65534");
        EXPECT_EQ(manager.agentNames().size(), before);
    }
    manager.stop();
}

// Sets or clears an environment variable for one scope.
class ScopedEnv
{
public:
    // Remembers whether the variable was set, and its old value, before changing it. A null value
    // means unset.
    ScopedEnv(const char *name, const QByteArray *value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        // Restores the exact earlier state: the old value, or no variable at all.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so name must outlive the object. Every caller here passes a string
    // literal.
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// Without XDG_RUNTIME_DIR the shared runtime location is
// <temporary folder>/runtime-<user>, which another account can create
// first. The listener lives in the folder it is given instead, and only
// when that folder is private.
TEST(CoreManagerLocalFolder, ListenerUsesThePrivateFolderWhenTheRuntimeLocationIsPlanted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting the folder needs a second account";
    test::LogCapture capture;
    QTemporaryDir privateFolder;
    QTemporaryDir sharedTemp;
    const passwd *self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    // Creates runtime-<user> under a fresh TMPDIR, mode 0700 but owned by uid 65534. It is the
    // fallback path Qt would use, already taken by another account.
    const QString planted = sharedTemp.filePath(QStringLiteral("runtime-%1").arg(QString::fromLocal8Bit(self->pw_name)));
    ASSERT_EQ(::mkdir(QFile::encodeName(planted).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    const QString open = sharedTemp.filePath(QStringLiteral("open"));
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0777), 0);
    // chmod after mkdir, because the process umask may strip bits from the mode given to mkdir.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);

    const QByteArray tmp = QFile::encodeName(sharedTemp.path());
    ScopedEnv tmpDir("TMPDIR", &tmp);
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", nullptr);
    // With TMPDIR redirected and XDG_RUNTIME_DIR unset, Qt's runtime location falls back to the
    // planted folder. Qt declines it because another account owns it.
    ASSERT_TRUE(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).isEmpty())
        << "the planted folder should have taken the shared runtime location";

    const struct
    {
        const char *name;
        QString folder;
        bool listens;
    } cases[] = {
        {"the private folder", privateFolder.path(), true},
        {"the planted folder", planted, false},
        {"a folder everyone may write", open, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentPool pool;
        CoreCommunicationManager::Options o;
        // A fixed name, unlike optionsIn, so the expected socket path can be written out in full.
        o.localServerName = QStringLiteral("vrk-core-agents");
        o.localServerFolder = c.folder;
        CoreCommunicationManager manager(&pool, o);
        manager.start();
        // Only the private folder may be listened in. The planted folder and the world-writable
        // folder must both fail.
        EXPECT_EQ(manager.waitForListening(10000), c.listens);
        if (c.listens) {
            // The full name is the folder, a slash, and the name.
            EXPECT_EQ(manager.localServerFullName(), c.folder + QStringLiteral("/vrk-core-agents"));
            QProcess agent;
            agent.start(QStringLiteral(FAKE_AGENT_PATH),
                        {"--local", manager.localServerFullName(), "--lifetime", "60000"});
            ASSERT_TRUE(agent.waitForStarted(10000));
            EXPECT_TRUE(waitUntil([&] { return pool.agentCount() == 1; }));
            agent.kill();
            agent.waitForFinished(10000);
        } else {
            // Set before the listen was reported failed.
            ASSERT_NE(manager.failure(), nullptr);
            EXPECT_TRUE(manager.failure()->message().contains(c.folder)) << manager.failure()->message().toStdString();
            // No socket file may be left behind in a refused folder.
            EXPECT_FALSE(QFileInfo::exists(c.folder + QStringLiteral("/vrk-core-agents")));
        }
        manager.stop();
    }
}

} // namespace
