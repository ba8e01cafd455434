/*
 * Accepts local TCP connections for REST requests, wraps each in a TcpChannel and keeps it in
 * restChannels while it waits for its first message, a disconnect or a timeout. The first message
 * must carry the back-end token as its first header; the header is stripped, and the request goes
 * with its channel to the workflow manager, or the channel is dropped. releaseChannel cuts a
 * channel's two signal links and removes it from the set, and each path calls it before handing
 * the channel on or deleting it.
 */
#include "common/rest/frontend/restbackend.h"

#include "common/communication/tcpchannel.h"
#include "common/log/logger.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/protocol/messagefactory.h"
#include "common/workflow/workflowmanager.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace vrk::rest {

namespace {

const char kTokenHeader[] = ":backend-token";

// Runs through the whole text whatever differs, so the time taken tells
// nothing about how much of a guess was right.
bool sameInConstantTime(const std::string &a, const QByteArray &b)
{
    // A length mismatch returns at once; only equal-length texts reach the loop.
    if (a.size() != size_t(b.size()))
        return false;
    unsigned char difference = 0;
    // OR-ing the XOR of each byte pair keeps any differing bit set, so one mismatch anywhere
    // leaves difference non-zero.
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[int(i)]);
    return difference == 0;
}

// True when the head's first pair carries the token; the pair is removed so
// the workflow never sees it.
bool takeBackendToken(protocol::FrontendMsg *request, const QByteArray &token)
{
    // An empty configured token lets no request through.
    if (token.isEmpty() || !request->has_head() || request->head().headers_size() == 0)
        return false;
    const auto &first = request->head().headers(0);
    if (first.key() != kTokenHeader || !sameInConstantTime(first.value(), token))
        return false;
    // Removes exactly the first header; the others keep their order.
    request->mutable_head()->mutable_headers()->DeleteSubrange(0, 1);
    return true;
}

} // namespace

void RestBackend::handleNewConnection_slot()
{
    // Drains every connection queued since the last signal, not just one.
    while (restServer->hasPendingConnections()) {
        QTcpSocket *socket = restServer->nextPendingConnection();
        auto *channel = new communication::TcpChannel(socket, protocol::frontendMsgFactory());
        VRK_LOG(Log::LevelDebug, 49, "common.rest", "Accepting REST connection on local socket",
                logField("socketDescriptor", channel->id()));
        restChannels.insert(channel);
        // Queued, so the slot runs later from the event loop, by which time the channel may
        // already be released.
        connect(channel, &communication::BaseChannel::messageReceived_signal, this, &RestBackend::startWorkflow_slot,
                Qt::QueuedConnection);
        connect(channel, &communication::BaseChannel::disconnected_signal, this,
                &RestBackend::handleRestDisconnect_slot);
    }
}

void RestBackend::startWorkflow_slot()
{
    // A call queued before the channel was released (handed on, dropped or
    // freed) still arrives; the pointer is only compared until it is known
    // to be one of ours.
    auto *channel = static_cast<communication::BaseChannel *>(sender());
    if (!channel || !restChannels.contains(channel)) {
        VRK_LOG(Log::LevelDebug, 1111, "common.rest", "Trying to use removed rest channel");
        return;
    }
    // Released first, so a later queued message or disconnect from this channel is ignored and the
    // channel can no longer be timed out here.
    releaseChannel(channel);
    // dynamic_cast gives null both when no message is held and when it is not a FrontendMsg; the
    // request is freed when this method returns.
    std::unique_ptr<protocol::FrontendMsg> request(dynamic_cast<protocol::FrontendMsg *>(channel->takeMessage()));
    if (!request) {
        VRK_LOG(Log::LevelDebug, 477, "common.rest", "RestBackend: No request arrived within the given timeout",
                logField("channel", channel->id()));
        channel->deleteLater();
        return;
    }
    // The token compared is m_backendToken, the same text generateNginxConfig writes into
    // nginx.conf.
    if (!takeBackendToken(request.get(), m_backendToken.toLatin1())) {
        VRK_LOG(Log::LevelWarning, 7160, "common.rest", "REST connection without a valid back-end token dropped",
                logField("channel", channel->id()));
        channel->deleteLater();
        return;
    }
    workflowManager->handleRestRequest(channel, request.get());
}

void RestBackend::handleRestDisconnect_slot()
{
    auto *channel = static_cast<communication::BaseChannel *>(sender());
    if (!channel || !restChannels.contains(channel))
        return;
    releaseChannel(channel);
    // Deferred because the channel is the sender of the signal now being handled.
    channel->deleteLater();
}

void RestBackend::timeoutRestRequest_slot()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 limit = requestTimer->interval();
    // Iterates a copy, since releaseChannel removes entries from restChannels.
    const auto waiting = restChannels;
    for (communication::BaseChannel *channel : waiting) {
        // A channel is dropped once its age reaches the timer interval: with an interval of 30000
        // ms, a gap of 29999 keeps it and 30000 drops it.
        if (now - channel->lastMessageTime() < limit)
            continue;
        VRK_LOG(Log::LevelWarning, 169, "common.rest", "Rest channel timed out", logField("id", channel->id()));
        releaseChannel(channel);
        channel->deleteLater();
    }
}

void RestBackend::releaseChannel(communication::BaseChannel *channel)
{
    disconnect(channel, &communication::BaseChannel::messageReceived_signal, this, &RestBackend::startWorkflow_slot);
    disconnect(channel, &communication::BaseChannel::disconnected_signal, this,
               &RestBackend::handleRestDisconnect_slot);
    // Only forgets the channel; deleting or handing it on is the caller's choice.
    restChannels.remove(channel);
}

} // namespace vrk::rest
