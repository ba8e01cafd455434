#pragma once
// One stream of protocol messages in both directions over a socket that the
// channel owns. Every message travels as one frame: a 4-byte little-endian
// length, then the message's protobuf encoding.
//
//   auto *channel = new vrk::communication::TcpChannel(socket, [] { return new vrk::protocol::AgentMsg; });
//   connect(channel, &BaseChannel::messageReceived_signal, ...);   // then takeMessage()
//   channel->waitForSend(reply, BaseChannel::defaultSendTimeout());
//
// Thread safety: a channel belongs to the thread of its QObject. read_slot,
// send_slot, enqueueMessage, takeMessage, close and the device waits belong
// on that thread. From any thread one may emit send_signal, call
// waitForSend, sendFromAnyThread, isConnected, lastMessageTime and
// updateLastMessageTime; the socket object itself is only ever touched on the
// channel's thread, and waits from other threads sleep on a condition that
// the channel's thread signals. A channel that enabled writes from any thread
// lets sendFromAnyThread put a frame on the wire from the calling thread,
// through its own handle on the socket, under a lock that the channel's own
// sends take too.
//
// Ownership: a message handed to send_slot, send_signal or waitForSend
// belongs to the channel, which deletes it once written (or when the write
// fails). A message returned by takeMessage belongs to the caller.
//
// An owner that does not trust its peer yet bounds what the peer can make
// it hold: a smaller frame limit, one message at a time until it has looked
// at each, and a byte budget shared with other channels (ReadBudget):
//
//   channel->setMaxFrameSize(64 * 1024);
//   channel->setHoldAfterEachMessage(true);   // then resumeReading() per message
//   channel->setReadBudget(budget);

#include "common/communication/readbudget.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <google/protobuf/message.h>

#include <atomic>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(google::protobuf::Message *)

namespace vrk::communication {

class BaseChannel : public QObject
{
    Q_OBJECT
public:
    using Id = QString;
    using MessageFactory = std::function<google::protobuf::Message *()>;

    // Frame lengths from 1 to MaxPayloadSize are accepted.
    static constexpr quint32 MaxPayloadSize = 0x4000000 - 1;

    BaseChannel(QIODevice *device, Id name, MessageFactory factory);
    ~BaseChannel() override;

    const Id &id() const { return m_name; }
    QIODevice *device() const { return m_device; }

    // Closes the device; does nothing when called from another thread.
    void close();

    // Writes one frame; returns the payload length, or -1. Deletes the message.
    int writeFrame(google::protobuf::Message *message);

    // Frame lengths above bytes (at most MaxPayloadSize) are refused as
    // over-long ones are: the device is closed. Channel thread only.
    void setMaxFrameSize(quint32 bytes);
    quint32 maxFrameSize() const { return m_maxFrameSize; }

    // While set, reading stops after each message queued until
    // resumeReading; the bytes behind it wait in the socket. Channel thread
    // only.
    void setHoldAfterEachMessage(bool hold);
    // Reads on after a hold; nothing when not held. From another thread the
    // call is passed to the channel's thread.
    void resumeReading();

    // A frame to be gathered reserves its whole length from budget, shared
    // with other channels, before its payload is read; while the budget
    // cannot take it the channel stops reading, and a frame longer than the
    // budget's limit is refused. Frames read whole in one go need no
    // reservation. Null: no budget. Only bounds memory when the socket's
    // own read buffer is bounded too. Channel thread only.
    void setReadBudget(std::shared_ptr<ReadBudget> budget);

    void updateLastMessageTime();
    qint64 lastMessageTime() const;

    static int defaultSendTimeout() { return 60000; }

    virtual void disconnectFromPeer();
    virtual bool waitForDisconnected(int msecs);
    // Sends and waits until the bytes have left. msecs bounds each round of
    // waiting; a round without progress ends the wait with false. Throws
    // vrk::Exception "Channel is disconnected" when the channel is not or no
    // longer connected.
    virtual bool waitForSend(google::protobuf::Message *message, int msecs);
    virtual google::protobuf::Message *takeMessage();

    // Lets sendFromAnyThread write on the calling thread. Channel thread
    // only, on a connected channel; ends with the connection.
    void enableWritesFromAnyThread();
    // Any thread; the caller keeps the channel alive during the call. Sends
    // the message (now the channel's) behind those sent before by this call.
    // When writes from any thread are enabled, nothing sent before is still
    // on its way and the socket takes the whole frame now, the calling
    // thread writes it itself; otherwise the channel's thread writes it out
    // as soon as it gets to it.
    void sendFromAnyThread(google::protobuf::Message *message);

signals:
    void disconnected_signal();
    void messageReceived_signal();
    void finishedReading_signal();
    void send_signal(google::protobuf::Message *message);

public slots:
    virtual void send_slot(google::protobuf::Message *message);
    virtual void read_slot();
    // Refreshes the pending byte count that waiters on other threads see.
    void bytesWritten_slot(qlonglong bytes);

protected:
    virtual void enqueueMessage(google::protobuf::Message *message);

public:
    virtual bool isConnected() const;
    virtual qintptr socketDescriptor() const;
    virtual bool waitForReadyRead(int msecs);
    virtual bool waitForBytesWritten(int msecs);
    virtual qint64 bytesToWrite() const;

protected:
    bool onOwnThread() const;

    // Appends without signalling; for subclasses that lock the queue.
    void appendMessage(google::protobuf::Message *message) { m_messages.append(message); }
    bool hasQueuedMessages() const { return !m_messages.isEmpty(); }

    // Publishes the socket's connection state and pending byte count to
    // waiters on other threads. Channel thread only; subclasses call it at
    // the end of their constructor, once isConnected answers for them.
    void publishSendState();
    // The pending byte count alone; after sends and written bytes.
    void publishBytesToWrite();
    // The pending byte count and connection state as last published.
    qint64 publishedBytesToWrite() const;
    bool isConnectedAsPublished() const;
    // Waits from another thread until the published state says disconnected.
    bool waitForDisconnectedElsewhere(int msecs);
    // Waits from another thread for the published byte count to change.
    bool waitForBytesWrittenElsewhere(int msecs);

private:
    struct SendState;
    struct ReadWake;

    // The rest of a frame that a write from another thread began; channel
    // thread, under the write lock.
    void writeTail();
    // Empties the read buffer and gives its reservation back.
    void resetReadBuffer();
    // Handles a read's result: false, with the pass's failure handled, when
    // it gave no bytes.
    bool gotBytes(qint64 got);
    // Decodes one complete payload and queues the message.
    void deliverFrame(const char *payload, int size);
    bool waitForSendHere(google::protobuf::Message *message, int msecs);
    bool waitForSendElsewhere(google::protobuf::Message *message, int msecs);

    QIODevice *m_device;
    const Id m_name;
    MessageFactory m_factory;
    QList<google::protobuf::Message *> m_messages;
    QByteArray m_readBuffer;
    qint32 m_expectedFrameSize = 0;
    quint32 m_maxFrameSize = MaxPayloadSize;
    bool m_holdAfterMessage = false;
    bool m_held = false;
    bool m_reading = false;
    std::shared_ptr<ReadBudget> m_budget;
    qint64 m_budgetHeld = 0; // the current frame's reservation in m_budget
    // What the budget calls to resume this channel; it outlives the channel
    // in the budget's list, so it reaches the channel only through ReadWake.
    std::shared_ptr<ReadWake> m_readWake;
    std::shared_ptr<ReadBudget::Wake> m_budgetWake;
    std::atomic<qint64> m_lastMessageTime{0};
    bool m_open = true;
    // Shared with waiters on other threads, so that a channel destroyed
    // under a waiter leaves it something valid to wake up on.
    std::shared_ptr<SendState> m_sendState;
};

} // namespace vrk::communication
