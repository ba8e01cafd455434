#include "common/communication/basechannel.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/protocol/messagecodec.h"
#include "common/protocol/messagedump.h"
#include "platform/system/socketwriter.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>
#include <QtEndian>

namespace vrk::communication {

namespace {
const char *const kCategory = "common.communication";
// The read buffer keeps its memory between frames up to this size, so that
// small frames cost no allocation; a larger frame's memory goes with it.
constexpr int kKeptReadBuffer = 64 * 1024;
// Frames up to this size are encoded on the stack.
constexpr int kStackFrame = 4096;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Owns a message on its way through a queued call: when the call is dropped
// (its receiver destroyed first) the message goes with it.
struct PendingMessage
{
    explicit PendingMessage(google::protobuf::Message *m) : message(m) {}
    ~PendingMessage() { delete message; }
    google::protobuf::Message *take()
    {
        google::protobuf::Message *m = message;
        message = nullptr;
        return m;
    }
    google::protobuf::Message *message;
};

[[noreturn]] void throwDisconnected() { throw vrk::Exception(QStringLiteral("Channel is disconnected")); }

// A frame mostly fits the socket's send buffer: writing it at once saves
// polling for writability first.
void writeOutNow(QIODevice *device)
{
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->flush();
    else if (auto *local = qobject_cast<QLocalSocket *>(device))
        local->flush();
}
} // namespace

// What the channel's thread publishes for waiters elsewhere: how far the
// sends handed over by waitForSend have got, the socket's pending bytes and
// whether it is still connected.
//
// The counts are atomics so that the channel's thread publishes them
// without a lock on every send; it takes the mutex only to wake someone,
// and a waiter registers itself before it looks at them, so no wake-up is
// lost between the look and the wait.
struct BaseChannel::SendState
{
    QMutex mutex;
    QWaitCondition changed;
    std::atomic<qint64> bytesToWrite{0};
    // Running totals of bytes handed to the device and reported written: a
    // waiter knows its own bytes are out once written reaches what was
    // queued up to its send, whatever other threads send meanwhile.
    std::atomic<qint64> queued{0};
    std::atomic<qint64> written{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> alive{true};
    std::atomic<int> waiters{0};

    // Writes from other threads. The channel's thread holds writeLock while
    // it hands bytes to the device and publishes bytesToWrite, so a writer
    // elsewhere that sees nothing pending knows that the device's buffer is
    // empty and stays so while it holds the lock: its frame cannot cut into
    // another. Null writer: such writes are off or the connection ended.
    QMutex writeLock;
    std::unique_ptr<vrk::platform::SocketWriter> writer;
    // What the socket did not take of a frame written elsewhere; the
    // channel's thread writes it before anything else.
    QByteArray tail;
    // sendFromAnyThread calls passed to the channel's thread, not yet written.
    std::atomic<int> handedOver{0};

    void wake()
    {
        if (waiters.load() > 0) {
            QMutexLocker lock(&mutex);
            changed.wakeAll();
        }
    }
};

// The budget may call a channel's wake after the channel is gone, from the
// thread that gave bytes back; the channel clears its pointer here under the
// mutex before it goes, so a wake either posts to a live channel or does
// nothing. A posted call dies with its channel.
struct BaseChannel::ReadWake
{
    explicit ReadWake(BaseChannel *c) : channel(c) {}
    void wake()
    {
        QMutexLocker lock(&mutex);
        if (channel)
            QMetaObject::invokeMethod(channel, &BaseChannel::read_slot, Qt::QueuedConnection);
    }
    QMutex mutex;
    BaseChannel *channel;
};

namespace {
// Counts a waiter in for as long as it holds the state's mutex or waits.
template <class State>
struct Waiting
{
    explicit Waiting(State &s) : state(s) { state.waiters.fetch_add(1); }
    ~Waiting() { state.waiters.fetch_sub(1); }
    State &state;
};
} // namespace

BaseChannel::BaseChannel(QIODevice *device, Id name, MessageFactory factory)
    : QObject(nullptr),
      m_device(device),
      m_name(std::move(name)),
      m_factory(std::move(factory)),
      m_sendState(std::make_shared<SendState>())
{
    static const int registered = [] {
        qRegisterMetaType<google::protobuf::Message *>("google::protobuf::Message*");
        qRegisterMetaType<Id>("BaseChannel::Id");
        qRegisterMetaType<Id>("vrk::communication::BaseChannel::Id");
        return 0;
    }();
    Q_UNUSED(registered);

    m_lastMessageTime.exchange(nowMs());
    resetReadBuffer();
    m_device->setParent(this);
    connect(m_device, &QIODevice::readyRead, this, &BaseChannel::read_slot);
    connect(this, &BaseChannel::send_signal, this, &BaseChannel::send_slot);
    connect(m_device, &QIODevice::bytesWritten, this, &BaseChannel::bytesWritten_slot);
    connect(this, &BaseChannel::disconnected_signal, this, &BaseChannel::publishSendState);
}

BaseChannel::~BaseChannel()
{
    if (m_readWake) {
        QMutexLocker lock(&m_readWake->mutex);
        m_readWake->channel = nullptr;
    }
    resetReadBuffer();
    {
        SendState &state = *m_sendState;
        QMutexLocker writing(&state.writeLock);
        state.writer.reset();
        writing.unlock();
        QMutexLocker lock(&state.mutex);
        state.alive = false;
        state.connected = false;
        state.changed.wakeAll();
    }
    // Closing the socket may emit disconnected; nobody must see that from a
    // channel that is half gone.
    QObject::disconnect(m_device, nullptr, this, nullptr);
    blockSignals(true);
    if (m_open)
        m_device->close();
    delete m_device;
    qDeleteAll(m_messages);
}

bool BaseChannel::onOwnThread() const { return thread() == QThread::currentThread(); }

void BaseChannel::close()
{
    if (!onOwnThread())
        return;
    m_open = false;
    m_device->close();
    publishSendState();
}

int BaseChannel::writeFrame(google::protobuf::Message *message)
{
    const size_t size = message->ByteSizeLong();
    if (size > size_t(std::numeric_limits<int>::max() - 4)) {
        delete message;
        return -1;
    }
    // One buffer, length first, so that the frame reaches the socket in one
    // write; the socket copies it, so a small frame needs no heap buffer.
    // ByteSizeLong cached the sizes that the encoding below relies on.
    const int frameSize = int(size) + 4;
    char small[kStackFrame];
    QByteArray large;
    char *frame = small;
    if (frameSize > kStackFrame) {
        large.resize(frameSize);
        frame = large.data();
    }
    qToLittleEndian<qint32>(qint32(size), frame);
    message->SerializeWithCachedSizesToArray(reinterpret_cast<quint8 *>(frame) + 4);
    delete message;
    const qint64 written = m_device->write(frame, frameSize);
    if (written > 0)
        m_sendState->queued.fetch_add(written);
    return written < 0 ? -1 : int(size);
}

void BaseChannel::setMaxFrameSize(quint32 bytes)
{
    m_maxFrameSize = qBound<quint32>(1, bytes, MaxPayloadSize);
}

void BaseChannel::setHoldAfterEachMessage(bool hold)
{
    m_holdAfterMessage = hold;
}

void BaseChannel::resumeReading()
{
    if (!onOwnThread()) {
        QMetaObject::invokeMethod(this, [this] { resumeReading(); }, Qt::QueuedConnection);
        return;
    }
    if (!m_held)
        return;
    m_held = false;
    // From a receiver inside a pass: that pass reads on.
    if (!m_reading)
        read_slot();
}

void BaseChannel::setReadBudget(std::shared_ptr<ReadBudget> budget)
{
    if (budget == m_budget)
        return;
    if (m_budget)
        m_budget->release(m_budgetHeld);
    if (budget)
        budget->force(m_budgetHeld);
    m_budget = std::move(budget);
    if (m_budget && !m_budgetWake) {
        m_readWake = std::make_shared<ReadWake>(this);
        m_budgetWake = std::make_shared<ReadBudget::Wake>(
            [wake = std::weak_ptr<ReadWake>(m_readWake)] {
                if (const std::shared_ptr<ReadWake> target = wake.lock())
                    target->wake();
            });
    }
}

void BaseChannel::updateLastMessageTime() { m_lastMessageTime.exchange(nowMs()); }

qint64 BaseChannel::lastMessageTime() const { return m_lastMessageTime.load(std::memory_order_relaxed); }

void BaseChannel::disconnectFromPeer() {}

bool BaseChannel::waitForDisconnected(int msecs) { return false; }

bool BaseChannel::waitForSend(google::protobuf::Message *message, int msecs)
{
    return onOwnThread() ? waitForSendHere(message, msecs) : waitForSendElsewhere(message, msecs);
}

bool BaseChannel::waitForSendHere(google::protobuf::Message *message, int msecs)
{
    send_slot(message);
    if (!isConnected())
        throwDisconnected();
    const qint64 before = bytesToWrite();
    if (before > 0) {
        writeOutNow(m_device);
        if (!isConnected())
            throwDisconnected();
    }
    qint64 left = bytesToWrite();
    while (left > 0) {
        waitForBytesWritten(msecs);
        // A socket drops what it still holds when it disconnects, so an
        // empty buffer after a disconnection proves nothing.
        if (!isConnected())
            throwDisconnected();
        const qint64 now = bytesToWrite();
        if (now >= left)
            return false; // a whole round went by without a byte leaving
        left = now;
    }
    VRK_LOG(Log::LevelDump, 117, kCategory, "BaseChannel: waitForSend finished", logField("id", m_name),
            logField("bytesWritten", before - left));
    return true;
}

bool BaseChannel::waitForSendElsewhere(google::protobuf::Message *message, int msecs)
{
    // The caller may outlive the channel; from here on only the shared state is used.
    const std::shared_ptr<SendState> state = m_sendState;
    const Id name = m_name;
    auto pending = std::make_shared<PendingMessage>(message);
    auto target = std::make_shared<qint64>(0);
    // Set, under the mutex, once this very send has run: calls from several
    // threads may reach the channel's thread in any order, so another send
    // being done says nothing about this one.
    auto sent = std::make_shared<bool>(false);

    Waiting<SendState> waiting(*state);
    QMutexLocker lock(&state->mutex);
    if (!state->alive)
        throwDisconnected();
    lock.unlock();

    // A queued call rather than send_signal, so that the completion of this
    // very send can be told apart from others.
    QMetaObject::invokeMethod(
        this,
        [this, pending, state, target, sent] {
            send_slot(pending->take());
            publishSendState();
            QMutexLocker done(&state->mutex);
            *target = state->queued.load();
            *sent = true;
            state->changed.wakeAll();
        },
        Qt::QueuedConnection);

    lock.relock();
    while (!*sent) {
        if (!state->alive)
            throwDisconnected();
        if (!state->changed.wait(&state->mutex, QDeadlineTimer(msecs)) && !*sent)
            return false; // the channel's thread did not get to the send
    }
    if (!state->connected)
        throwDisconnected();

    const qint64 before = *target - state->written.load();
    qint64 seen = state->written.load();
    QDeadlineTimer round(msecs);
    while (state->written.load() < *target) {
        if (!state->connected)
            throwDisconnected();
        if (state->written.load() > seen) {
            seen = state->written.load();
            round.setRemainingTime(msecs);
        }
        if (round.hasExpired())
            return false; // a whole round went by without a byte leaving
        state->changed.wait(&state->mutex, round);
    }
    lock.unlock();
    VRK_LOG(Log::LevelDump, 117, kCategory, "BaseChannel: waitForSend finished", logField("id", name),
            logField("bytesWritten", before));
    return true;
}

google::protobuf::Message *BaseChannel::takeMessage()
{
    return m_messages.isEmpty() ? nullptr : m_messages.takeFirst();
}

void BaseChannel::send_slot(google::protobuf::Message *message)
{
    VRK_LOG(Log::LevelDump, 43, kCategory, "Sending message", logField("msg", vrk::protocol::redactedDump(*message)),
            logField("time", nowMs()));
    QMutexLocker writing(&m_sendState->writeLock);
    writeTail();
    const int rc = writeFrame(message);
    if (rc < 0) {
        VRK_LOG(Log::LevelError, 1711, kCategory, "Message sending failed", logField("id", m_name));
    } else {
        VRK_LOG(Log::LevelDump, 9, kCategory, "Message sent", logField("id", m_name), logField("length", rc));
    }
    publishBytesToWrite();
}

void BaseChannel::read_slot()
{
    // Tells resumeReading, called by a receiver inside this pass, that the
    // pass reads on by itself.
    struct Reading
    {
        explicit Reading(bool &flag) : flag(flag), before(flag) { flag = true; }
        ~Reading() { flag = before; }
        bool &flag;
        const bool before;
    } reading(m_reading);
    QIODevice *const device = m_device;
    // Only this pass takes bytes out of the device, and the socket adds none
    // before control is back in the event loop: the count is asked for again
    // only once the bytes known of are used up.
    qint64 available = device->bytesAvailable();
    while (!m_held && available != 0 && device->isOpen()) {
        VRK_LOG(Log::LevelDump, 10, kCategory, "Reading message", logField("id", m_name),
                logField("incomingFrameSize", m_expectedFrameSize), logField("bufferSize", m_readBuffer.size()),
                logField("available", available));
        if (m_expectedFrameSize == 0) {
            if (available < 4) {
                VRK_LOG(Log::LevelDump, 12, kCategory, "Trying to read frame size but not enough data available");
                break;
            }
            char raw[4];
            if (device->read(raw, 4) != 4) {
                VRK_LOG(Log::LevelWarning, 3115, kCategory, "Channel possibly disconnected", logField("id", m_name));
                m_expectedFrameSize = 0;
                break;
            }
            available -= 4;
            m_expectedFrameSize = qFromLittleEndian<qint32>(raw);
            if (m_expectedFrameSize == 0) {
                // An empty message encodes to nothing; the frames behind it
                // are already buffered and get no readyRead of their own.
                VRK_LOG(Log::LevelWarning, 3115, kCategory, "Channel possibly disconnected", logField("id", m_name));
                if (available == 0)
                    available = device->bytesAvailable();
                continue;
            }
            VRK_LOG(Log::LevelDump, 11, kCategory, "Read frame size", logField("incomingFrameSize", m_expectedFrameSize));
            // A frame longer than the whole budget could never be reserved.
            if (quint32(m_expectedFrameSize) > m_maxFrameSize
                || (m_budget && m_expectedFrameSize > m_budget->limit())) {
                device->close();
                VRK_LOG(Log::LevelInfo, 891, kCategory, "Invalid length of payload received");
                break;
            }
        }

        const qint64 remaining = qint64(m_expectedFrameSize) - m_readBuffer.size();
        if (available > 0 && remaining != 0) {
            // Never past this frame's end; never more than is there, so that
            // a large announced length costs memory only as its bytes arrive.
            const int chunk = int(qMin(remaining, available));
            if (m_readBuffer.isEmpty() && chunk == remaining && chunk <= kStackFrame) {
                // The whole payload is there: no need to gather it.
                char payload[kStackFrame];
                const qint64 got = device->read(payload, chunk);
                if (got == chunk) {
                    available -= got;
                    VRK_LOG(Log::LevelDump, 13, kCategory, "Read data", logField("remainingDataSize", remaining),
                            logField("newBufferSize", chunk), logField("available", device->bytesAvailable()));
                    deliverFrame(payload, chunk);
                    if (available == 0)
                        available = device->bytesAvailable();
                    continue;
                }
                if (got > 0)
                    m_readBuffer.append(payload, int(got));
                if (!gotBytes(got))
                    break;
            } else {
                if (m_budget && m_budgetHeld == 0) {
                    if (!m_budget->reserve(m_expectedFrameSize, m_budgetWake)) {
                        // The budget wakes this channel once bytes come back.
                        VRK_LOG(Log::LevelDebug, 5509, kCategory, "Read budget used up, reading paused",
                                logField("id", m_name), logField("budget", m_budget->limit()));
                        break;
                    }
                    m_budgetHeld = m_expectedFrameSize;
                }
                const int old = m_readBuffer.size();
                m_readBuffer.resize(old + chunk);
                const qint64 got = device->read(m_readBuffer.data() + old, chunk);
                if (got < chunk)
                    m_readBuffer.resize(old + int(qMax<qint64>(got, 0)));
                if (!gotBytes(got))
                    break;
            }
            VRK_LOG(Log::LevelDump, 13, kCategory, "Read data", logField("remainingDataSize", remaining),
                    logField("newBufferSize", m_readBuffer.size()), logField("available", device->bytesAvailable()));
        }

        if (m_readBuffer.size() == m_expectedFrameSize) {
            deliverFrame(m_readBuffer.constData(), m_readBuffer.size());
            resetReadBuffer();
        }
        available = device->bytesAvailable();
    }
    VRK_LOG(Log::LevelDump, 44, kCategory, "Read finished", logField("lastMessageTime", lastMessageTime()));
    emit finishedReading_signal();
}

bool BaseChannel::gotBytes(qint64 got)
{
    if (got > 0)
        return true;
    VRK_LOG(Log::LevelWarning, 3116, kCategory, "Read no data, channel possibly disconnected", logField("id", m_name));
    disconnectFromPeer();
    m_expectedFrameSize = 0;
    resetReadBuffer();
    return false;
}

void BaseChannel::deliverFrame(const char *payload, int size)
{
    VRK_LOG(Log::LevelDump, 14, kCategory, "Frame reading done");
    google::protobuf::Message *message = m_factory();
    if (vrk::protocol::decodeMessage(payload, size, *message)) {
        VRK_LOG(Log::LevelDump, 15, kCategory, "Incoming message", logField("msg", vrk::protocol::redactedDump(*message)));
        // Before the signal, so that a receiver may resume at once.
        if (m_holdAfterMessage)
            m_held = true;
        enqueueMessage(message);
    } else {
        VRK_LOG(Log::LevelWarning, 16, kCategory, "Error parsing protobuf message from agent", logField("id", m_name));
        delete message;
    }
    m_expectedFrameSize = 0;
}

void BaseChannel::resetReadBuffer()
{
    if (m_budgetHeld > 0) {
        const qint64 held = m_budgetHeld;
        m_budgetHeld = 0;
        m_budget->release(held);
    }
    if (m_readBuffer.capacity() > kKeptReadBuffer) {
        m_readBuffer = QByteArray();
    }
    if (m_readBuffer.capacity() == 0)
        m_readBuffer.reserve(1024); // marks the capacity as kept by resize(0)
    m_readBuffer.resize(0);
}

void BaseChannel::bytesWritten_slot(qlonglong bytes)
{
    m_sendState->written.fetch_add(bytes);
    publishBytesToWrite();
}

void BaseChannel::enqueueMessage(google::protobuf::Message *message)
{
    appendMessage(message);
    emit messageReceived_signal();
    VRK_LOG(Log::LevelDump, 47, kCategory, "Incoming message");
}

bool BaseChannel::isConnected() const { return false; }

qintptr BaseChannel::socketDescriptor() const { return -1; }

bool BaseChannel::waitForReadyRead(int msecs)
{
    // The device may only be used on its own thread.
    return onOwnThread() && m_device->waitForReadyRead(msecs);
}

bool BaseChannel::waitForBytesWritten(int msecs)
{
    if (!onOwnThread())
        return waitForBytesWrittenElsewhere(msecs);
    return m_device->waitForBytesWritten(msecs);
}

qint64 BaseChannel::bytesToWrite() const
{
    return onOwnThread() ? m_device->bytesToWrite() : publishedBytesToWrite();
}

void BaseChannel::publishSendState()
{
    const bool connected = isConnected();
    m_sendState->connected.store(connected);
    if (!connected) {
        // The device let its handle go or is about to; ours goes too, so
        // the peer sees the connection end.
        QMutexLocker writing(&m_sendState->writeLock);
        m_sendState->writer.reset();
        m_sendState->tail.clear();
    }
    publishBytesToWrite();
}

void BaseChannel::enableWritesFromAnyThread()
{
    if (!onOwnThread() || !isConnected())
        return;
    QMutexLocker writing(&m_sendState->writeLock);
    if (m_sendState->writer)
        return;
    auto writer = std::make_unique<vrk::platform::SocketWriter>(socketDescriptor());
    if (writer->isValid())
        m_sendState->writer = std::move(writer);
}

void BaseChannel::writeTail()
{
    QByteArray &tail = m_sendState->tail;
    if (tail.isEmpty())
        return;
    // Counted as queued when its frame was written.
    m_device->write(tail);
    tail.clear();
}

void BaseChannel::sendFromAnyThread(google::protobuf::Message *message)
{
    if (onOwnThread()) {
        send_slot(message);
        writeOutNow(m_device);
        return;
    }
    SendState &state = *m_sendState;
    {
        QMutexLocker writing(&state.writeLock);
        const size_t size = message->ByteSizeLong();
        if (state.writer && state.handedOver.load() == 0 && state.tail.isEmpty() && state.bytesToWrite.load() == 0
            && state.connected.load() && size <= size_t(kStackFrame - 4)) {
            char frame[kStackFrame];
            const int frameSize = int(size) + 4;
            qToLittleEndian<qint32>(qint32(size), frame);
            message->SerializeWithCachedSizesToArray(reinterpret_cast<quint8 *>(frame) + 4);
            const qint64 taken = state.writer->writeSome(frame, frameSize);
            if (taken > 0) {
                VRK_LOG(Log::LevelDump, 43, kCategory, "Sending message",
                        logField("msg", vrk::protocol::redactedDump(*message)), logField("time", nowMs()));
                delete message;
                state.queued.fetch_add(frameSize);
                state.written.fetch_add(taken);
                if (taken < frameSize) {
                    state.tail = QByteArray(frame + taken, frameSize - int(taken));
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            QMutexLocker writing(&m_sendState->writeLock);
                            writeTail();
                            publishBytesToWrite();
                            writing.unlock();
                            writeOutNow(m_device);
                        },
                        Qt::QueuedConnection);
                }
                return;
            }
            // Nothing taken: the socket is full or failing, which the
            // channel's thread finds out for itself.
        }
        state.handedOver.fetch_add(1);
    }
    auto pending = std::make_shared<PendingMessage>(message);
    QMetaObject::invokeMethod(
        this,
        [this, pending] {
            send_slot(pending->take());
            writeOutNow(m_device);
            m_sendState->handedOver.fetch_sub(1);
        },
        Qt::QueuedConnection);
}

void BaseChannel::publishBytesToWrite()
{
    m_sendState->bytesToWrite.store(m_device->bytesToWrite());
    m_sendState->wake();
}

qint64 BaseChannel::publishedBytesToWrite() const
{
    return m_sendState->bytesToWrite.load();
}

bool BaseChannel::isConnectedAsPublished() const
{
    return m_sendState->connected.load();
}

bool BaseChannel::waitForDisconnectedElsewhere(int msecs)
{
    const std::shared_ptr<SendState> state = m_sendState;
    Waiting<SendState> waiting(*state);
    QMutexLocker lock(&state->mutex);
    const QDeadlineTimer deadline(msecs);
    while (state->connected && state->alive) {
        if (!state->changed.wait(&state->mutex, deadline))
            break;
    }
    return !state->connected || !state->alive;
}

bool BaseChannel::waitForBytesWrittenElsewhere(int msecs)
{
    const std::shared_ptr<SendState> state = m_sendState;
    QThread::yieldCurrentThread();
    Waiting<SendState> waiting(*state);
    QMutexLocker lock(&state->mutex);
    if (state->bytesToWrite <= 0)
        return false;
    const qint64 seen = state->bytesToWrite;
    const QDeadlineTimer deadline(msecs);
    while (state->alive && state->bytesToWrite == seen) {
        if (!state->changed.wait(&state->mutex, deadline))
            break;
    }
    return state->bytesToWrite < seen;
}

} // namespace vrk::communication
