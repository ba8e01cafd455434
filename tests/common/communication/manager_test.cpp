// The communication manager routes messages by channel name over real
// sockets, forgets disconnected channels and keeps last-message times fresh.
#include "common/communication/basecommunicationmanager.h"
#include "common/communication/remotelogger.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "socketpair.h"
#include "support/log_capture.h"

#include <QDateTime>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using vrk::communication::BaseChannel;
using vrk::protocol::CoreMsg;
using namespace test;

namespace {

// The message is created with new and not freed here. Each caller passes the pointer straight on
// to a send signal or slot.
CoreMsg *newUpdate(quint64 timestamp)
{
    auto *m = new CoreMsg;
    m->mutable_update()->set_timestamp(timestamp);
    return m;
}

// This subclass exposes the protected channel map, so tests can list the registered ids and free
// leftover channels.
class TestManager : public vrk::communication::BaseCommunicationManager
{
public:
    QStringList names() const { return m_channels.keys(); }
    void deleteChannels()
    {
        // Clearing after qDeleteAll leaves the map without dangling pointers.
        qDeleteAll(m_channels);
        m_channels.clear();
    }
};

class ManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager = new TestManager;
        manager->start();
    }
    void TearDown() override
    {
        // Channels are deleted through onManager, on the thread that owns the manager, and this
        // must happen before stop(). A blocking queued call needs that thread running in order to
        // return.
        onManager([&] { manager->deleteChannels(); });
        manager->stop();
        delete manager;
    }

    template <class F>
    void onManager(F f)
    {
        // This runs f on the thread that owns the manager and blocks until f returns, so reading
        // manager state needs no locking. Calling it from that same thread would deadlock.
        QMetaObject::invokeMethod(manager, f, Qt::BlockingQueuedConnection);
    }

    // Wraps the pair's server end in a channel that lives on the manager's
    // thread and registers it there.
    BaseChannel *registerChannel(SocketPair &pair)
    {
        // The channel is made on the test thread, then moved to the manager before it is
        // registered, so the manager's thread handles its socket events.
        BaseChannel *channel = pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>());
        channel->moveToThread(manager);
        BaseChannel::Id name;
        onManager([&] { name = manager->addChannel(channel); });
        EXPECT_EQ(name, channel->id());
        return channel;
    }

    QStringList names()
    {
        QStringList out;
        onManager([&] { out = manager->names(); });
        return out;
    }

    LogCapture capture;
    TestManager *manager = nullptr;
};

TEST_F(ManagerTest, SendsFromTwoForeignThreadsReachTheNamedChannels)
{
    SocketPair tcp = SocketPair::open(Transport::Tcp);
    SocketPair local = SocketPair::open(Transport::Local);
    ASSERT_TRUE(tcp.ok() && local.ok());
    const BaseChannel::Id tcpName = registerChannel(tcp)->id();
    const BaseChannel::Id localName = registerChannel(local)->id();
    EXPECT_EQ(names().size(), 2);

    constexpr int perThread = 50;
    // Each thread emits 50 updates with timestamps base through base+49. Thread a targets the TCP
    // channel from 1000 and thread b the local channel from 2000.
    auto sender = [&](const BaseChannel::Id &target, quint64 base) {
        for (int i = 0; i < perThread; ++i)
            emit manager->sendMessage_signal(target, newUpdate(base + i));
    };
    std::thread a(sender, tcpName, 1000), b(sender, localName, 2000);

    FrameCollector tcpFrames(tcp.client.get()), localFrames(local.client.get());
    QList<QByteArray> gotTcp, gotLocal;
    // Polling runs events on the test thread while collecting frames, until both ends have at
    // least 50.
    const bool done = waitUntil([&] {
        gotTcp += tcpFrames.take();
        gotLocal += localFrames.take();
        return gotTcp.size() >= perThread && gotLocal.size() >= perThread;
    });
    // The threads are joined after the wait and before the assertions, so both have finished
    // emitting.
    a.join();
    b.join();
    ASSERT_TRUE(done);
    // Exactly 50 frames per channel: none lost, none duplicated, none crossed over to the other
    // channel.
    EXPECT_EQ(gotTcp.size(), perThread);
    EXPECT_EQ(gotLocal.size(), perThread);
    // Frame i must carry base+i, so each thread's messages arrive in the order they were sent.
    for (const auto &[frames, base] : {std::pair{gotTcp, 1000}, std::pair{gotLocal, 2000}}) {
        for (int i = 0; i < frames.size(); ++i) {
            CoreMsg m;
            ASSERT_TRUE(m.ParseFromArray(frames[i].constData(), frames[i].size()));
            EXPECT_EQ(m.update().timestamp(), quint64(base + i));
        }
    }
}

TEST_F(ManagerTest, SendToAChannelThatJustDisconnectedIsDropped)
{
    for (const Transport transport : {Transport::Tcp, Transport::Local}) {
        SCOPED_TRACE(transportName(transport));
        // Each transport gets its own capture, so entries from the previous iteration cannot
        // satisfy these waits.
        LogCapture capture;
        SocketPair pair = SocketPair::open(transport);
        ASSERT_TRUE(pair.ok());
        const BaseChannel::Id name = registerChannel(pair)->id();
        pair.disconnectClient();
        // The log entry with id 27 carries the disconnected channel's id. After it appears, the
        // channel must no longer be registered.
        ASSERT_TRUE(waitUntil([&] { return capture.contains(27); }));
        EXPECT_EQ(capture.find(27)->field("id"), name);
        EXPECT_TRUE(names().isEmpty());

        // Sending to the removed name must not reach any channel. It produces entry 26 at warning
        // level, naming the target.
        emit manager->sendMessage_signal(name, newUpdate(1));
        ASSERT_TRUE(waitUntil([&] { return capture.contains(26); }));
        EXPECT_EQ(capture.find(26)->field("target"), name);
        EXPECT_EQ(capture.find(26)->level, Log::LevelWarning);
    }
}

TEST_F(ManagerTest, AnyBytesOnARegisteredSocketRefreshItsLastMessageTime)
{
    SocketPair registered = SocketPair::open(Transport::Local);
    SocketPair unregistered = SocketPair::open(Transport::Tcp);
    ASSERT_TRUE(registered.ok() && unregistered.ok());
    BaseChannel *channel = registerChannel(registered);
    std::unique_ptr<BaseChannel> loose(unregistered.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>()));
    const qint64 before = channel->lastMessageTime();
    const qint64 looseBefore = loose->lastMessageTime();
    // Spinning until the clock is more than 2 ms past the start means any refresh gives a strictly
    // larger time.
    while (QDateTime::currentMSecsSinceEpoch() <= before + 2)
        QThread::msleep(1);

    // Only half of a frame's length: the time moves all the same.
    registered.send(lengthOnly(100).left(2));
    // The same two bytes go to a channel that was built but never registered.
    unregistered.send(lengthOnly(100).left(2));
    EXPECT_TRUE(waitUntil([&] { return channel->lastMessageTime() > before; }));
    // A channel nobody registered keeps the time of its construction.
    EXPECT_TRUE(waitUntil([&] { return loose->device()->bytesAvailable() == 2; }));
    EXPECT_EQ(loose->lastMessageTime(), looseBefore);
}

TEST(RemoteLoggerTest, WritesEachMessageAsOneFrame)
{
    SocketPair pair = SocketPair::open(Transport::Tcp);
    ASSERT_TRUE(pair.ok());
    std::unique_ptr<BaseChannel> channel(pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>()));
    vrk::communication::RemoteLogger logger(channel.get());
    // The messages are sent through the slot directly, with no manager involved.
    logger.sendMessage_slot(newUpdate(41));
    logger.sendMessage_slot(newUpdate(42));
    FrameCollector frames(pair.client.get());
    QList<QByteArray> got;
    ASSERT_TRUE(waitUntil([&] {
        got += frames.take();
        return got.size() == 2;
    }));
    CoreMsg m;
    // The second frame decoding as the second message shows the two writes were not merged into
    // one frame.
    ASSERT_TRUE(m.ParseFromArray(got[1].constData(), got[1].size()));
    EXPECT_EQ(m.update().timestamp(), 42u);
}

} // namespace
