/*
 * Gathers the request body by taking FrontendMsg messages off the "rest" channel and appending
 * each body chunk until one is marked last. It then parses the bytes and stores the value in the
 * context. One deadline covers the whole loop, and m_maxBytes bounds the running total. Every
 * failure throws Exception rather than returning false.
 */
#include "extensions/workflowblocks/parsejsonbody.h"

#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/json/jsonbodyparser.h"

#include <QDeadlineTimer>
#include <QThread>

#include <memory>
#include <utility>

namespace vrk::workflowblocks {

using namespace workflow;

ParseJsonBody::ParseJsonBody(WorkflowContext *context, int waitMs, qint64 maxBytes)
    : BaseWorkflowBlock(context)
    , m_waitMs(waitMs)
    , m_maxBytes(maxBytes)
{
    declaredOptions.insert(QStringLiteral("output"),
                           OptionSpec{QStringLiteral("context key for the parsed body"), 0, OptionLiteral, TypeText});
}

bool ParseJsonBody::execute()
{
    const QString output = option(QStringLiteral("output")).toString();
    // qobject_cast gives null both when "rest" is absent and when it holds some other kind of
    // object.
    auto *channel = qobject_cast<communication::BaseChannel *>(m_context->objects.value(QStringLiteral("rest")));
    if (!channel)
        throw Exception(QStringLiteral("No request channel to read the body from"));
    // Only the owning thread may read the socket.
    if (channel->thread() != QThread::currentThread())
        throw Exception(QStringLiteral("Request channel belongs to another thread"));

    QByteArray body;
    const QDeadlineTimer deadline(m_waitMs);
    for (;;) {
        if (deadline.hasExpired())
            throw Exception(QStringLiteral("Request body not complete in time"));
        // The unique_ptr deletes each taken message at the end of its pass, whether it was used or
        // skipped.
        std::unique_ptr<google::protobuf::Message> message(channel->takeMessage());
        if (!message) {
            // An owner that reads one message at a time has held the channel.
            channel->resumeReading();
            message.reset(channel->takeMessage());
        }
        if (!message) {
            // False at once on a closed socket; the deadline bounds the rest.
            if (!channel->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
                && !channel->isConnected())
                throw Exception(QStringLiteral("Request channel closed before the body was complete"));
            continue;
        }
        const auto *request = dynamic_cast<const protocol::FrontendMsg *>(message.get());
        // Messages of another type, or ones without a body, are passed over and the loop reads on.
        if (!request || !request->has_body())
            continue;
        const protocol::FrontendMsg_DataChunk &chunk = request->body();
        if (chunk.aborted())
            throw Exception(QStringLiteral("Request body aborted"));
        // Checked before appending and in qint64: with a 32 MiB limit and 31 MiB already held, a 2
        // MiB chunk throws and nothing of it is kept.
        if (qint64(body.size()) + qint64(chunk.data().size()) > m_maxBytes)
            throw Exception(QStringLiteral("Request body too large"));
        body.append(chunk.data().data(), int(chunk.data().size()));
        if (chunk.last_chunk())
            break;
    }

    JsonBodyParser::Result parsed = JsonBodyParser::parse(body);
    switch (parsed.outcome) {
    case JsonBodyParser::NotJson:
        throw Exception(QStringLiteral("Request body is not JSON: %1").arg(parsed.error));
    case JsonBodyParser::TooComplex:
        throw Exception(QStringLiteral("Request body too complex"));
    case JsonBodyParser::Parsed:
        break;
    }
    m_context->values.insert(output, std::move(parsed.value));
    return true;
}

} // namespace vrk::workflowblocks
