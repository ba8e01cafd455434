// Framing, queueing and sending of the channels over real loopback TCP and
// local socket pairs.
#include "common/protocol/CoreMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "common/base/exception.h"
#include "socketpair.h"
#include "support/log_capture.h"

#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using vrk::communication::BaseChannel;
using vrk::protocol::CoreMsg;
using namespace test;

namespace {

CoreMsg updateMessage(quint64 timestamp, const std::string &dataId = std::string())
{
    CoreMsg m;
    m.mutable_update()->set_timestamp(timestamp);
    if (!dataId.empty())
        m.set_data_id(dataId);
    return m;
}

CoreMsg *newUpdate(quint64 timestamp, const std::string &dataId = std::string())
{
    return new CoreMsg(updateMessage(timestamp, dataId));
}

class ChannelTest : public ::testing::TestWithParam<Transport>
{
protected:
    void SetUp() override
    {
        capture.emplace();
        pair = SocketPair::open(GetParam());
        ASSERT_TRUE(pair.ok());
        channel = pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>());
        QObject::connect(channel, &BaseChannel::messageReceived_signal, [this] { ++received; });
        QObject::connect(channel, &BaseChannel::finishedReading_signal, [this] { ++passes; });
        QObject::connect(channel, &BaseChannel::disconnected_signal, [this] { ++disconnects; });
    }
    void TearDown() override { delete channel; }

    // A new connection and channel with fresh counts, for each row of a table.
    void startAfresh()
    {
        TearDown();
        channel = nullptr;
        received = passes = disconnects = 0;
        SetUp();
    }

    // Takes every queued message; they must all be CoreMsg.
    std::vector<std::unique_ptr<CoreMsg>> takeAll()
    {
        std::vector<std::unique_ptr<CoreMsg>> all;
        while (google::protobuf::Message *m = channel->takeMessage())
            all.emplace_back(static_cast<CoreMsg *>(m));
        return all;
    }

    // Sends and waits until the channel has read what was sent.
    void sendAndRead(const QByteArray &bytes)
    {
        const int before = passes;
        pair.send(bytes);
        ASSERT_TRUE(waitUntil([&] { return passes > before; }));
    }

    std::optional<LogCapture> capture;
    SocketPair pair;
    BaseChannel *channel = nullptr;
    int received = 0;
    int passes = 0;
    int disconnects = 0;
};

TEST_P(ChannelTest, TwoFramesInOneWriteAreQueuedInOrderInOnePass)
{
    pair.send(frameOf(encode(updateMessage(1))) + frameOf(encode(updateMessage(2))));
    ASSERT_TRUE(waitUntil([&] { return received == 2; }));
    EXPECT_EQ(passes, 1);
    const auto all = takeAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->update().timestamp(), 1u);
    EXPECT_EQ(all[1]->update().timestamp(), 2u);
    EXPECT_EQ(channel->takeMessage(), nullptr);
}

TEST_P(ChannelTest, FrameSplitOverWritesIsDeliveredOnceAfterItsLastPiece)
{
    const QByteArray bytes = frameOf(encode(updateMessage(7, std::string(300, 'x'))));
    // Three bytes of the length alone first: nothing may be read from them.
    const QList<QByteArray> pieces = {bytes.left(3), bytes.mid(3, 11), bytes.mid(14, 100), bytes.mid(114)};
    for (int i = 0; i < pieces.size(); ++i) {
        sendAndRead(pieces[i]);
        if (i + 1 < pieces.size()) {
            EXPECT_EQ(received, 0) << "after piece " << i;
        }
    }
    EXPECT_TRUE(capture->contains(12));
    ASSERT_EQ(received, 1);
    const auto all = takeAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->update().timestamp(), 7u);
    EXPECT_EQ(all[0]->data_id(), std::string(300, 'x'));
}

TEST_P(ChannelTest, ZeroLengthFrameIsSkippedAndTheFramesBehindItAreRead)
{
    pair.send(lengthOnly(0) + frameOf(encode(updateMessage(3))) + lengthOnly(0) + frameOf(encode(updateMessage(4))));
    ASSERT_TRUE(waitUntil([&] { return received == 2; }));
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(capture->contains(3115));
    const auto all = takeAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->update().timestamp(), 3u);
    EXPECT_EQ(all[1]->update().timestamp(), 4u);
    EXPECT_TRUE(channel->device()->isOpen());
}

TEST_P(ChannelTest, LargestAcceptedLengthKeepsTheChannelOpen)
{
    sendAndRead(lengthOnly(67108863) + QByteArray(100, 'a'));
    EXPECT_TRUE(channel->device()->isOpen());
    EXPECT_FALSE(capture->contains(891));
    EXPECT_EQ(received, 0);
}

struct RefusedLength
{
    const char *name;
    qint32 length;
};

TEST_P(ChannelTest, RefusedLengthsCloseTheDevice)
{
    const RefusedLength cases[] = {
        {"64 MiB", 67108864},
        {"-1", -1},
        {"most negative", std::numeric_limits<qint32>::min()},
        {"largest", std::numeric_limits<qint32>::max()},
    };
    for (const RefusedLength &c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        // A good frame behind the refused length must not be delivered.
        pair.send(lengthOnly(c.length) + frameOf(encode(updateMessage(5))));
        ASSERT_TRUE(waitUntil([&] { return !channel->device()->isOpen(); }));
        EXPECT_TRUE(capture->contains(891));
        EXPECT_EQ(received, 0);
        EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }));
        EXPECT_TRUE(waitUntil([&] { return !pair.clientConnected(); }));
    }
}

// An owner's smaller frame limit: the limit itself is read, one byte more
// closes the device before any payload is taken.
TEST_P(ChannelTest, OwnersFrameLimitRefusesLongerFrames)
{
    const QByteArray payload = encode(updateMessage(1, std::string(1000, 'p')));
    const struct
    {
        const char *name;
        quint32 limit;
        bool delivered;
    } cases[] = {
        {"at the limit", quint32(payload.size()), true},
        {"one byte above", quint32(payload.size()) - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        channel->setMaxFrameSize(c.limit);
        pair.send(frameOf(payload));
        if (c.delivered) {
            ASSERT_TRUE(waitUntil([&] { return received == 1; }));
            EXPECT_TRUE(channel->device()->isOpen());
        } else {
            ASSERT_TRUE(waitUntil([&] { return !channel->device()->isOpen(); }));
            EXPECT_TRUE(capture->contains(891));
            EXPECT_EQ(received, 0);
        }
    }
}

// Held after each message, the channel leaves the next frame in the socket
// until its owner resumes, also when both came in one write.
TEST_P(ChannelTest, HeldChannelReadsOneMessageUntilResumed)
{
    channel->setHoldAfterEachMessage(true);
    pair.send(frameOf(encode(updateMessage(1))) + frameOf(encode(updateMessage(2, std::string(10000, 'h'))))
              + frameOf(encode(updateMessage(3))));
    ASSERT_TRUE(waitUntil([&] { return received == 1; }));
    // More events change nothing while it is held.
    const int passesBefore = passes;
    waitUntil([&] { return passes > passesBefore + 3; }, 300);
    EXPECT_EQ(received, 1);
    EXPECT_GT(channel->device()->bytesAvailable(), 0);

    channel->resumeReading();
    EXPECT_EQ(received, 2);
    channel->setHoldAfterEachMessage(false);
    channel->resumeReading();
    ASSERT_TRUE(waitUntil([&] { return received == 3; }));
    const auto all = takeAll();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]->data_id().size(), 10000u);
    EXPECT_EQ(all[2]->update().timestamp(), 3u);
}

// Two channels share a budget smaller than their two frames: the second
// does not begin its frame while the first holds its reservation, its bytes
// wait in the kernel rather than in memory, and it reads on as soon as the
// first gives the bytes back, by completing its frame or by going away in
// the middle of it. A frame longer than the whole budget is refused.
TEST_P(ChannelTest, SharedReadBudgetPausesReadingAndResumesWhenBytesComeBack)
{
    constexpr qint64 kBudget = 256 * 1024;
    constexpr qint64 kSocketBuffer = 16 * 1024;
    // What a local socket's device layer may read ahead of its reader.
    constexpr qint64 kReadAhead = 16 * 1024;
    const QByteArray first = frameOf(encode(updateMessage(1, std::string(200 * 1024, 'a'))));
    const QByteArray second = frameOf(encode(updateMessage(2, std::string(200 * 1024, 'b'))));
    for (const bool completeFirst : {true, false}) {
        SCOPED_TRACE(completeFirst ? "first frame completed" : "first channel destroyed");
        capture.emplace(Log::LevelDebug); // not the large frames' dumps
        TearDown();
        received = passes = disconnects = 0;
        pair = SocketPair::open(GetParam());
        ASSERT_TRUE(pair.ok());
        pair.boundServerReadBuffer(kSocketBuffer);
        channel = pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>());
        QObject::connect(channel, &BaseChannel::messageReceived_signal, [this] { ++received; });
        SocketPair otherPair = SocketPair::open(GetParam());
        ASSERT_TRUE(otherPair.ok());
        otherPair.boundServerReadBuffer(kSocketBuffer);
        std::unique_ptr<BaseChannel> other(otherPair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>()));
        int otherReceived = 0;
        QObject::connect(other.get(), &BaseChannel::messageReceived_signal, [&] { ++otherReceived; });

        auto budget = std::make_shared<vrk::communication::ReadBudget>(kBudget);
        channel->setReadBudget(budget);
        other->setReadBudget(budget);
        qint64 peak = 0;
        auto watch = [&] { peak = qMax(peak, budget->used()); };

        const int firstPart = 150 * 1024;
        pair.client->write(first.left(firstPart));
        ASSERT_TRUE(waitUntil([&] {
            watch();
            return channel->device()->bytesAvailable() == 0 && budget->used() == first.size() - 4;
        }));
        otherPair.client->write(second);
        ASSERT_TRUE(waitUntil([&] {
            watch();
            return capture->contains(5509);
        }));
        // Paused: nothing more reserved or delivered, the socket's buffer bounded.
        waitUntil([&] { watch(); return false; }, 300);
        EXPECT_EQ(budget->used(), first.size() - 4);
        EXPECT_EQ(otherReceived, 0);
        EXPECT_LE(other->device()->bytesAvailable(), kSocketBuffer + kReadAhead);
        EXPECT_TRUE(other->device()->isOpen());

        if (completeFirst) {
            pair.client->write(first.mid(firstPart));
            ASSERT_TRUE(waitUntil([&] { watch(); return received == 1; }));
        } else {
            delete channel;
            channel = nullptr;
        }
        ASSERT_TRUE(waitUntil([&] { watch(); return otherReceived == 1; }));
        EXPECT_EQ(budget->used(), 0);
        EXPECT_LE(peak, kBudget);
        std::unique_ptr<google::protobuf::Message> message(other->takeMessage());
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(static_cast<CoreMsg *>(message.get())->data_id(), std::string(200 * 1024, 'b'));

        // Longer than the whole budget: it could never be reserved.
        otherPair.send(lengthOnly(qint32(kBudget + 1)) + QByteArray(100, 'x'));
        EXPECT_TRUE(waitUntil([&] { return !other->device()->isOpen(); }));
    }
}

TEST_P(ChannelTest, UndecodablePayloadIsDroppedAndTheNextFrameDelivered)
{
    CoreMsg incomplete;
    incomplete.mutable_update(); // the timestamp is required
    const QByteArray whole = encode(updateMessage(9, "abcdef"));
    const struct
    {
        const char *name;
        QByteArray payload;
    } cases[] = {
        {"garbage", QByteArray("\xff\xff\xff\xff\xff", 5)},
        {"missing required field", encode(incomplete)},
        {"ends inside a field", whole.left(whole.size() - 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        capture.emplace();
        const int before = received;
        pair.send(frameOf(c.payload) + frameOf(encode(updateMessage(10))));
        ASSERT_TRUE(waitUntil([&] { return received == before + 1; }));
        const auto warning = capture->find(16);
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(warning->field("id"), channel->id());
        const auto all = takeAll();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]->update().timestamp(), 10u);
    }
}

TEST_P(ChannelTest, SentMessagesReachThePeerAsFrames)
{
    FrameCollector frames(pair.client.get());
    channel->send_slot(newUpdate(11));
    EXPECT_TRUE(channel->waitForSend(newUpdate(12, "z"), BaseChannel::defaultSendTimeout()));
    QList<QByteArray> got;
    ASSERT_TRUE(waitUntil([&] {
        got += frames.take();
        return got.size() == 2;
    }));
    CoreMsg a, b;
    ASSERT_TRUE(a.ParseFromArray(got[0].constData(), got[0].size()));
    ASSERT_TRUE(b.ParseFromArray(got[1].constData(), got[1].size()));
    EXPECT_EQ(a.update().timestamp(), 11u);
    EXPECT_EQ(b.data_id(), "z");
    const auto sent = capture->find(9);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->field("length"), QString::number(got[0].size()));
    EXPECT_TRUE(capture->contains(117));
}

TEST_P(ChannelTest, WaitForSendFromOtherThreadsDeliversEveryMessage)
{
    constexpr int perThread = 25;
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    auto sender = [&](quint64 base) {
        for (int i = 0; i < perThread; ++i) {
            try {
                // A round only ends without progress when no byte at all
                // leaves; a busy machine must not pass for that.
                if (!channel->waitForSend(newUpdate(base + i), 20000))
                    ++failures;
            } catch (const vrk::Exception &) {
                ++failures;
            }
        }
        ++finished;
    };
    std::thread a(sender, 1000), b(sender, 2000);
    FrameCollector frames(pair.client.get());
    QList<QByteArray> got;
    const bool done = waitUntil([&] {
        got += frames.take();
        return finished == 2 && got.size() == 2 * perThread;
    }, 60000);
    a.join();
    b.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 0);
    // Each thread's messages arrive in the order it sent them.
    quint64 lastA = 0, lastB = 0;
    for (const QByteArray &f : got) {
        CoreMsg m;
        ASSERT_TRUE(m.ParseFromArray(f.constData(), f.size()));
        quint64 &last = m.update().timestamp() < 2000 ? lastA : lastB;
        EXPECT_GT(m.update().timestamp(), last);
        last = m.update().timestamp();
    }
}

// Sends from many threads reach the channel's thread in whatever order
// they were handed over; each wait must still end on its own send, never on
// a later one that happened to run first.
TEST_P(ChannelTest, WaitForSendElsewhereNeverEndsBeforeItsOwnSend)
{
    constexpr int threads = 8;
    constexpr int perThread = 60;
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::atomic<int> early{0};
    // Whether the channel's thread has begun sending the message with this data id.
    auto handedOver = [&](const QString &dataId) {
        const auto entries = capture->entries();
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            if (it->id == 43 && it->field("msg").contains(dataId))
                return true;
        }
        return false;
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const QString dataId = QStringLiteral("t%1-i%2-end").arg(t).arg(i);
                try {
                    if (!channel->waitForSend(newUpdate(1, dataId.toStdString()), 20000))
                        ++failures;
                    else if (!handedOver(dataId))
                        ++early;
                } catch (const vrk::Exception &) {
                    ++failures;
                }
            }
            ++finished;
        });
    }
    FrameCollector frames(pair.client.get());
    int got = 0;
    const bool done = waitUntil([&] {
        got += frames.take().size();
        return finished == threads && got == threads * perThread;
    }, 60000);
    for (std::thread &t : senders)
        t.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(early, 0);
}

TEST_P(ChannelTest, WaitForSendOnDisconnectedChannelSendsThenThrows)
{
    pair.disconnectClient();
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
    try {
        channel->waitForSend(newUpdate(1), 1000);
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Channel is disconnected");
    }
    EXPECT_TRUE(capture->contains(1711));

    // From another thread the send is handed over and the wait ends the same way.
    QString message;
    std::atomic<bool> done{false};
    std::thread other([&] {
        try {
            channel->waitForSend(newUpdate(2), 1000);
        } catch (const vrk::Exception &e) {
            message = e.message();
        }
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); });
    other.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(message, "Channel is disconnected");
}

TEST_P(ChannelTest, WaitForSendFromAnotherThreadGivesUpWhenThePeerStopsReading)
{
    capture.emplace(Log::LevelWarning); // the messages are too big to print at every send
    const std::string big(2 * 1024 * 1024, 'b');
    // The peer's socket takes no more than this from the system: it has stopped reading.
    if (GetParam() == Transport::Tcp)
        static_cast<QTcpSocket *>(pair.client.get())->setReadBufferSize(1024);
    else
        static_cast<QLocalSocket *>(pair.client.get())->setReadBufferSize(1024);
    std::atomic<bool> done{false};
    bool gaveUp = false;
    std::thread other([&] {
        for (int i = 0; i < 64 && !gaveUp; ++i)
            gaveUp = !channel->waitForSend(newUpdate(i, big), 300);
        done = true;
    });
    const bool finished = waitUntil([&] { return done.load(); }, 60000);
    other.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(gaveUp);
    EXPECT_TRUE(channel->isConnected());
}

TEST_P(ChannelTest, DestroyingTheChannelEndsAWaitForSendElsewhere)
{
    capture.emplace(Log::LevelWarning);
    if (GetParam() == Transport::Tcp)
        static_cast<QTcpSocket *>(pair.client.get())->setReadBufferSize(1024);
    else
        static_cast<QLocalSocket *>(pair.client.get())->setReadBufferSize(1024);
    const std::string big(8 * 1024 * 1024, 'b');
    std::atomic<bool> started{false}, done{false};
    QString error;
    std::thread other([&] {
        started = true;
        try {
            channel->waitForSend(newUpdate(1, big), 60000); // the peer never takes it all
        } catch (const vrk::Exception &e) {
            error = e.message();
        }
        done = true;
    });
    // Let the send run on this thread and the bytes back up, then drop the channel.
    waitUntil([&] { return started && channel->device()->bytesToWrite() > 0; });
    QCoreApplication::processEvents();
    delete channel;
    channel = nullptr;
    QElapsedTimer timer;
    timer.start();
    while (!done && !timer.hasExpired(10000))
        QThread::msleep(5);
    const bool finished = done;
    other.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(error, "Channel is disconnected");
}

// Senders on other threads write their frames themselves while the
// channel's own thread sends too, and large frames take the channel's
// thread: the peer still reads whole frames, each sender's in the order it
// sent them. A peer that reads nothing until the senders are done fills the
// socket, so that writes elsewhere find no room and pass their frames to the
// channel's thread, behind which the others then queue.
TEST_P(ChannelTest, SendsFromAnyThreadArriveWholeAndInEachSendersOrder)
{
    capture.emplace(Log::LevelWarning); // thousands of sends
    const struct
    {
        const char *name;
        bool writesEnabled;
        bool slowPeer;
    } cases[] = {
        {"handed to the channel's thread", false, false},
        {"written by the senders", true, false},
        {"written by the senders to a peer that waits", true, true},
    };
    constexpr int kSenders = 4;
    constexpr int kPerSender = 300;
    constexpr int kOwn = 200;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        if (c.writesEnabled)
            channel->enableWritesFromAnyThread();
        if (c.slowPeer) {
            if (GetParam() == Transport::Tcp)
                static_cast<QTcpSocket *>(pair.client.get())->setReadBufferSize(1024);
            else
                static_cast<QLocalSocket *>(pair.client.get())->setReadBufferSize(1024);
        }
        std::atomic<int> finished{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < kSenders; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kPerSender; ++i) {
                    // Near the largest frame written elsewhere, and past it.
                    const size_t padding = i % 7 == 0 ? 3900 : i % 11 == 0 ? 9000 : 40;
                    channel->sendFromAnyThread(
                        newUpdate(quint64(t + 1) * 100000 + quint64(i), std::string(padding, 'p')));
                }
                ++finished;
            });
        }
        FrameCollector frames(pair.client.get());
        QList<QByteArray> got;
        int own = 0;
        const int expected = kSenders * kPerSender + kOwn;
        const bool done = waitUntil([&] {
            if (own < kOwn)
                channel->send_slot(newUpdate(quint64(own++)));
            if (!c.slowPeer || finished == kSenders)
                got += frames.take();
            return finished == kSenders && got.size() == expected;
        }, 60000);
        for (std::thread &t : senders)
            t.join();
        ASSERT_TRUE(done) << got.size() << " of " << expected;
        std::vector<quint64> last(kSenders + 1, 0);
        std::vector<bool> first(kSenders + 1, true);
        for (const QByteArray &f : got) {
            CoreMsg m;
            ASSERT_TRUE(m.ParseFromArray(f.constData(), f.size()));
            const quint64 stamp = m.update().timestamp();
            const size_t sender = size_t(stamp / 100000);
            ASSERT_LE(sender, size_t(kSenders));
            if (!first[sender])
                EXPECT_GT(stamp, last[sender]);
            first[sender] = false;
            last[sender] = stamp;
        }
        EXPECT_TRUE(channel->isConnected());
    }
}

// Once the channel's connection ends, so does the handle that other
// threads write through: the peer sees the end at once, and later sends
// from another thread are dropped without harm.
TEST_P(ChannelTest, SendFromAnyThreadEndsWithTheConnection)
{
    capture.emplace(Log::LevelError);
    const struct
    {
        const char *name;
        bool peerLeaves; // else this side hangs up
    } cases[] = {
        {"this side hangs up", false},
        {"the peer leaves", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        channel->enableWritesFromAnyThread();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread sender([&] {
            for (int i = 0; i < 100000 && !stop; ++i) {
                channel->sendFromAnyThread(newUpdate(quint64(i)));
                ++sent;
            }
        });
        ASSERT_TRUE(waitUntil([&] {
            pair.client->readAll();
            return sent > 50;
        }));
        if (c.peerLeaves)
            pair.disconnectClient();
        else
            channel->disconnectFromPeer();
        const bool ended = waitUntil([&] {
            pair.client->readAll();
            return disconnects == 1 && !pair.clientConnected();
        });
        stop = true;
        sender.join();
        ASSERT_TRUE(ended);
        std::thread late([&] { channel->sendFromAnyThread(newUpdate(1)); });
        late.join();
        QCoreApplication::processEvents();
        EXPECT_FALSE(channel->isConnected());
    }
}

TEST_P(ChannelTest, CloseActsOnlyOnTheChannelsOwnThread)
{
    std::thread other([&] { channel->close(); });
    other.join();
    EXPECT_TRUE(channel->device()->isOpen());
    EXPECT_TRUE(channel->isConnected());
    channel->close();
    EXPECT_FALSE(channel->device()->isOpen());
    EXPECT_TRUE(waitUntil([&] { return !pair.clientConnected(); }));
}

TEST_P(ChannelTest, DestroyingAChannelDeletesItsDeviceAndQueue)
{
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed" : "open");
        TearDown();
        SetUp();
        // Leave a message in the queue: the channel deletes it.
        pair.send(frameOf(encode(updateMessage(1))));
        ASSERT_TRUE(waitUntil([&] { return received == 1; }));
        if (closeFirst)
            channel->close();
        QPointer<QIODevice> device = channel->device();
        delete channel;
        channel = nullptr;
        EXPECT_TRUE(device.isNull());
        EXPECT_TRUE(waitUntil([&] { return !pair.clientConnected(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, ChannelTest, ::testing::Values(Transport::Tcp, Transport::Local),
                         [](const auto &info) { return std::string(transportName(info.param)); });

// Names -----------------------------------------------------------------

struct TcpNameCase
{
    const char *name;
    QHostAddress listen;
    QHostAddress connectTo;
    QString expectedAddress;
};

TEST(ChannelNameTest, TcpChannelIsNamedByPeerAddressAndPort)
{
    const TcpNameCase cases[] = {
        {"IPv4", QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHost), "127.0.0.1"},
        {"IPv6", QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QHostAddress::LocalHostIPv6), "::1"},
        // A dual-stack listener sees an IPv4 peer as ::ffff:127.0.0.1.
        {"IPv4-mapped", QHostAddress(QHostAddress::Any), QHostAddress(QHostAddress::LocalHost), "127.0.0.1"},
    };
    for (const TcpNameCase &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair = SocketPair::open(Transport::Tcp, c.listen, c.connectTo);
        if (!pair.ok()) {
            ADD_FAILURE() << "no loopback pair";
            continue;
        }
        const quint16 port = static_cast<QTcpSocket *>(pair.client.get())->localPort();
        std::unique_ptr<BaseChannel> channel(pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>()));
        EXPECT_EQ(channel->id(), QStringLiteral("%1:%2").arg(c.expectedAddress).arg(port));
    }
}

TEST(ChannelNameTest, LocalChannelIsNamedByServerPathAndDescriptor)
{
    SocketPair pair = SocketPair::open(Transport::Local);
    ASSERT_TRUE(pair.ok());
    const QString path = pair.localServer->fullServerName();
    EXPECT_TRUE(path.startsWith(QLatin1Char('/')));
    std::unique_ptr<BaseChannel> channel(pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>()));
    EXPECT_EQ(channel->id(), QStringLiteral("%1:%2").arg(path).arg(channel->socketDescriptor()));
    EXPECT_GE(channel->socketDescriptor(), 0);
}

// Local channel: waits and queue from other threads --------------------

class LocalChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pair = SocketPair::open(Transport::Local);
        ASSERT_TRUE(pair.ok());
        channel = static_cast<vrk::communication::LocalChannel *>(
            pair.makeChannel(vrk::protocol::envelopeFactory<CoreMsg>()));
    }
    void TearDown() override { delete channel; }

    LogCapture capture;
    SocketPair pair;
    vrk::communication::LocalChannel *channel = nullptr;
};

TEST_F(LocalChannelTest, ReceiverCalledDirectlyCanTakeTheMessage)
{
    // The signal comes after the queue lock is released; a receiver on the
    // channel's thread taking the message would otherwise block for good.
    std::vector<std::unique_ptr<google::protobuf::Message>> taken;
    QObject::connect(channel, &BaseChannel::messageReceived_signal, channel,
                     [&] { taken.emplace_back(channel->takeMessage()); }, Qt::DirectConnection);
    pair.send(frameOf(encode(updateMessage(1))) + frameOf(encode(updateMessage(2))));
    ASSERT_TRUE(waitUntil([&] { return taken.size() == 2; }));
    EXPECT_NE(taken[0], nullptr);
    EXPECT_NE(taken[1], nullptr);
}

TEST_F(LocalChannelTest, WaitForReadyReadFromAnotherThread)
{
    // Nothing arrives: the wait ends without a message.
    bool got = true;
    std::thread([&] { got = channel->waitForReadyRead(50); }).join();
    EXPECT_FALSE(got);

    // A message already queued: the wait returns true and the message can be taken there.
    int received = 0;
    QObject::connect(channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    pair.send(frameOf(encode(updateMessage(5))));
    ASSERT_TRUE(waitUntil([&] { return received == 1; }));
    bool ready = false;
    std::thread([&] { ready = channel->waitForReadyRead(60000); }).join();
    EXPECT_TRUE(ready);
    std::unique_ptr<google::protobuf::Message> message;
    std::thread([&] { message.reset(channel->takeMessage()); }).join();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(static_cast<CoreMsg *>(message.get())->update().timestamp(), 5u);

    // A message arriving while another thread waits wakes it.
    std::atomic<int> woke{-1};
    std::thread waiter([&] { woke = channel->waitForReadyRead(20000) ? 1 : 0; });
    QThread::msleep(20);
    pair.send(frameOf(encode(updateMessage(6))));
    const bool finished = waitUntil([&] { return woke != -1; });
    waiter.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(woke, 1);
}

TEST_F(LocalChannelTest, DestroyingTheChannelWakesAWaiterElsewhere)
{
    std::atomic<int> woke{-1};
    std::thread waiter([&] { woke = channel->waitForReadyRead(60000) ? 1 : 0; });
    QThread::msleep(20);
    delete channel;
    channel = nullptr;
    QElapsedTimer timer;
    timer.start();
    while (woke == -1 && !timer.hasExpired(10000))
        QThread::msleep(5);
    const int result = woke;
    waiter.join();
    EXPECT_EQ(result, 0);
}

TEST_F(LocalChannelTest, DisconnectFromPeerStopsReadingAndDropsTheConnection)
{
    int received = 0;
    QObject::connect(channel, &BaseChannel::messageReceived_signal, [&] { ++received; });
    channel->disconnectFromPeer();
    EXPECT_FALSE(channel->isConnected());
    EXPECT_TRUE(channel->waitForDisconnected(60000)); // already unconnected: at once
    EXPECT_TRUE(waitUntil([&] { return !pair.clientConnected(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(channel->device()->bytesAvailable(), 0);
}

TEST_F(LocalChannelTest, BytesToWriteIsTheCountAsOfTheLastSendOrWrittenSignal)
{
    EXPECT_EQ(channel->bytesToWrite(), 0);
    channel->send_slot(newUpdate(1, std::string(1000, 'q')));
    // Nothing has been flushed yet: the count is that of the send.
    EXPECT_EQ(channel->bytesToWrite(), channel->device()->bytesToWrite());
    EXPECT_GT(channel->bytesToWrite(), 1000);
    EXPECT_TRUE(waitUntil([&] { return channel->bytesToWrite() == 0; }));
}

} // namespace
