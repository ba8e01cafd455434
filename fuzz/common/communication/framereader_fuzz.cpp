// Feeds arbitrary bytes to a channel's frame reader, cut into pieces of
// arbitrary sizes as a socket might deliver them: split lengths, huge and
// negative lengths, zero lengths, garbage and incomplete payloads.
//
// Input: two bytes that choose how the rest is cut and which limits of an
// owner apply (a smaller frame limit, a read budget), then the stream.
// After every piece the reader must have taken everything but a partial
// length, or have closed the device; once the channel is gone its budget
// must be whole again; nothing may crash or hang.
#include "support/null_log_output.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/protocol/messagefactory.h"
#include "platform/system/cryptoatexit.h"

#include <QIODevice>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A socket stand-in: what is fed becomes available to read at once.
class FeedDevice : public QIODevice
{
public:
    FeedDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return isOpen() ? qint64(m_data.size() - m_pos) + QIODevice::bytesAvailable() : 0;
    }

    void feed(const char *data, int size)
    {
        if (!isOpen())
            return;
        if (m_pos > 0) {
            m_data.remove(0, m_pos);
            m_pos = 0;
        }
        m_data.append(data, size);
        emit readyRead();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_data.size() - m_pos);
        if (n <= 0)
            return isOpen() ? 0 : -1;
        std::memcpy(data, m_data.constData() + m_pos, size_t(n));
        m_pos += int(n);
        return n;
    }
    qint64 writeData(const char *, qint64 len) override { return len; }

private:
    QByteArray m_data;
    int m_pos = 0;
};

using fuzz::NullOutput;

const bool s_logging = [] {
    QWriteLocker lock(&Log::loggerLock);
    Log::Logger::instance().addOutput(lock, new NullOutput, Log::LevelDump, {});
    return true;
}();

} // namespace

// libFuzzer owns main(): this runs first of ours, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)s_logging;
    if (size < 2)
        return 0;
    const unsigned maxPiece = 1u + (data[0] & 0x7f);
    quint32 state = (quint32(data[0]) << 8 | data[1]) * 2654435761u | 1u;
    const char *stream = reinterpret_cast<const char *>(data) + 2;
    const size_t length = size - 2;

    // Shared with nobody, so every frame within its limit can reserve.
    std::shared_ptr<vrk::communication::ReadBudget> budget;
    if (data[1] & 2)
        budget = std::make_shared<vrk::communication::ReadBudget>(64 + qint64(data[1]) * 97);
    auto *device = new FeedDevice;
    auto channel = std::make_unique<vrk::communication::BaseChannel>(device, QStringLiteral("fuzz"),
                                                                      vrk::protocol::agentMsgFactory());
    if (data[1] & 1)
        channel->setMaxFrameSize(1 + quint32(data[1]) * 37);
    channel->setReadBudget(budget);
    size_t at = 0;
    unsigned round = 0;
    while (at < length) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t piece = qMin<size_t>(length - at, data[0] & 0x80 ? length : 1 + state % maxPiece);
        device->feed(stream + at, int(piece));
        at += piece;
        if (device->isOpen() && device->bytesAvailable() >= 4)
            std::abort(); // a whole length was left unread
        // Leave some messages queued for the channel to delete.
        if (++round % 3 != 0) {
            while (google::protobuf::Message *m = channel->takeMessage())
                delete m;
        }
    }
    channel.reset();
    if (budget && budget->used() != 0)
        std::abort(); // a reservation outlived its channel
    return 0;
}
