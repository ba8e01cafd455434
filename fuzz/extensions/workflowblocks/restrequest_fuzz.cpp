// Feeds a REST connection's bytes, as nginx's handler frames them, to the
// back end's side of a request: the channel's frame reader, the choice of
// workflow and the request head's context values, then the ParseJsonBody
// block reading the body chunks from the same channel. The socket is a
// stand-in that hands over the next piece whenever it is waited on and
// closes when the input is used up; everything runs on this thread, where
// the manager would hand the channel to the run's own thread. The back end's
// token check before that step is left out: its first header pair is seen
// here as any other.
//
// Input: two bytes, then the rest.
//   byte 0, bit 7 clear: the rest is the framed stream itself (a head
//   message, body chunks); set: the rest is a request body, sent after a
//   fixed POST head in chunks cut by the low bits, each chunk a frame.
//   bytes 0 and 1 also choose how the stream is cut into arrivals.
// What must hold: no crash, hang or unbounded growth; the head's URL,
// method, source and headers reach the run's values as sent, and a routed
// workflow's URL expression takes the URL; with a body of its own, the block
// stores exactly what QJsonDocument makes of it (same types and values) and
// fails exactly when that fails.
#include "support/qt_leak_suppressions.h"
#include "support/null_log_output.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowdefinition.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "platform/system/cryptoatexit.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtEndian>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using vrk::protocol::FrontendMsg;
using vrk::protocol::FrontendMsg_Head;

// A socket stand-in: each wait delivers the next piece at once; with
// nothing left it closes, as a peer that hung up.
class FeedDevice : public QIODevice
{
public:
    explicit FeedDevice(QList<QByteArray> pieces) : m_pieces(std::move(pieces))
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return isOpen() ? qint64(m_data.size() - m_pos) + QIODevice::bytesAvailable() : 0;
    }
    bool waitForReadyRead(int) override { return feedNext(); }

    bool feedNext()
    {
        if (!isOpen())
            return false;
        if (m_pieces.isEmpty()) {
            close();
            return false;
        }
        if (m_pos > 0) {
            m_data.remove(0, m_pos);
            m_pos = 0;
        }
        m_data.append(m_pieces.takeFirst());
        emit readyRead();
        return true;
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
    QList<QByteArray> m_pieces;
    QByteArray m_data;
    int m_pos = 0;
};

// The TCP channel's one difference that matters here: connected while the
// socket is open.
class FeedChannel : public vrk::communication::BaseChannel
{
public:
    explicit FeedChannel(FeedDevice *device)
        : BaseChannel(device, QStringLiteral("127.0.0.1:1"), vrk::protocol::frontendMsgFactory())
    {
    }
    bool isConnected() const override { return device()->isOpen(); }
};

using fuzz::NullOutput;

struct Fixture
{
    Fixture()
    {
        // Up to DEBUG: the channel's DUMP lines, which framereader_fuzz
        // builds, would take most of the time here.
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().addOutput(lock, new NullOutput, Log::LevelDebug, {});
    }

    int argc = 1;
    char name[8] = "fuzz";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    vrk::workflow::BlockCreators creators = [] {
        vrk::workflow::BlockCreators made;
        vrk::workflowblocks::registerBlocks(made);
        return made;
    }();
    vrk::AssetMap assets;
    vrk::workflow::WorkflowFactory factory{creators, &assets};
};

Fixture &fixture()
{
    static Fixture *made = new Fixture;
    return *made;
}

struct Cutter
{
    quint32 state;
    unsigned maxPiece;
    bool whole;

    int next(int left)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return whole ? left : qMin<int>(left, int(1 + state % maxPiece));
    }
};

QByteArray frameOf(const FrontendMsg &message)
{
    std::string payload;
    message.SerializePartialToString(&payload);
    char length[4];
    qToLittleEndian<qint32>(qint32(payload.size()), length);
    return QByteArray(length, 4) + QByteArray::fromStdString(payload);
}

// A POST head as nginx's handler sends it, then the body in chunks.
QByteArray framedBody(const QByteArray &body, Cutter &cut)
{
    FrontendMsg head;
    auto *h = head.mutable_head();
    h->set_method(vrk::protocol::FrontendMsg_Head_Method_HTTP_POST);
    h->set_url("/admin/config/rule");
    h->set_source("127.0.0.1");
    auto *header = h->add_headers();
    header->set_key("apikey");
    header->set_value("0123456789abcdef");
    QByteArray stream = frameOf(head);
    int at = 0;
    do {
        const int piece = cut.next(body.size() - at);
        FrontendMsg chunk;
        chunk.mutable_body()->set_data(body.constData() + at, size_t(piece));
        at += piece;
        chunk.mutable_body()->set_last_chunk(at == body.size());
        stream += frameOf(chunk);
    } while (at < body.size());
    return stream;
}

// Same JSON types and values, strictly: 1 is not 1.0 nor true.
bool sameTree(const QVariant &a, const QVariant &b)
{
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        if (x.size() != y.size())
            return false;
        for (auto i = x.cbegin(), j = y.cbegin(); i != x.cend(); ++i, ++j) {
            if (i.key() != j.key() || !sameTree(i.value(), j.value()))
                return false;
        }
        return true;
    }
    if (a.userType() == QMetaType::QVariantList) {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!sameTree(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    if (a.userType() == QMetaType::Nullptr)
        return true;
    return a == b;
}

void checkHead(const FrontendMsg_Head &head, const vrk::workflow::WorkflowExecutor &executor, bool routed)
{
    const QVariantMap &values = executor.context()->values;
    const QString url = QString::fromStdString(head.url());
    if (values.value(QStringLiteral("rest.url")) != url
        || values.value(QStringLiteral("source")) != QString::fromStdString(head.source())
        || values.value(QStringLiteral("rest.method")) != vrk::workflow::methodNames().value(int(head.method())))
        std::abort();
    // The last of a repeated name wins.
    for (const auto &header : head.headers()) {
        if (!values.contains(QStringLiteral("rest.header.") + QString::fromStdString(header.key())))
            std::abort();
    }
    if (routed && !executor.workflow()->anchoredUrlExpression().match(url).hasMatch())
        std::abort();
}

} // namespace

// Built before the first input, so that what the fixture keeps for good is
// not taken for a leak of that input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fixture &f = fixture();
    if (size < 2)
        return 0;
    const bool ownBody = data[0] & 0x80;
    Cutter cut{(quint32(data[0]) << 8 | data[1]) * 2654435761u | 1u, 1u + (data[0] & 0x3f), (data[0] & 0x40) != 0};
    const QByteArray rest(reinterpret_cast<const char *>(data) + 2, int(size - 2));
    const QByteArray stream = ownBody ? framedBody(rest, cut) : rest;

    QList<QByteArray> pieces;
    for (int at = 0; at < stream.size();) {
        const int piece = cut.next(stream.size() - at);
        pieces.append(stream.mid(at, piece));
        at += piece;
    }
    auto *device = new FeedDevice(pieces);
    auto *channel = new FeedChannel(device);

    // The back end starts a run on the connection's first message.
    std::unique_ptr<google::protobuf::Message> first(channel->takeMessage());
    while (!first && device->feedNext())
        first.reset(channel->takeMessage());
    auto *request = dynamic_cast<FrontendMsg *>(first.get());
    if (!request) {
        delete channel;
        return 0;
    }
    const FrontendMsg_Head &head = request->head();
    std::unique_ptr<vrk::workflow::WorkflowExecutor> executor(
        f.factory.createExecutorForRequest(int(head.method()), QByteArray::fromStdString(head.url())));
    const bool routed = executor != nullptr;
    if (!executor)
        executor.reset(f.factory.createExecutor(QStringLiteral("invalid_rest_request.workflow")));
    if (!executor)
        std::abort();
    executor->requester = channel;
    vrk::workflow::WorkflowExecutor::parseRestRequest(executor.get(), head);
    checkHead(head, *executor, routed);

    // The run holds its channel as "rest", as the executor puts it there.
    executor->context()->objects.insert(QStringLiteral("rest"), channel);
    std::unique_ptr<vrk::workflow::BaseWorkflowBlock> block(
        f.creators.value(QStringLiteral("ParseJsonBody"))(executor->context()));
    const bool parsed = block->run({{QStringLiteral("output"), QStringLiteral("item")}});
    const QVariant item = executor->context()->values.value(QStringLiteral("item"));
    if (parsed != item.isValid())
        std::abort();
    if (ownBody) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(rest, &error);
        if (parsed != (error.error == QJsonParseError::NoError))
            std::abort();
        if (parsed && !sameTree(item, document.toVariant())) {
            std::fprintf(stderr, "stored:   %s\nexpected: %s\n",
                         QJsonDocument::fromVariant(item).toJson(QJsonDocument::Compact).constData(),
                         document.toJson(QJsonDocument::Compact).constData());
            std::abort();
        }
    } else if (parsed && item.userType() != QMetaType::QVariantMap && item.userType() != QMetaType::QVariantList) {
        std::abort();
    }

    // The run's context closes the channel and schedules it for deletion.
    block.reset();
    executor.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
