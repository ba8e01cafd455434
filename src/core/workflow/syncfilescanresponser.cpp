#include "core/workflow/syncfilescanresponser.h"

#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/protocol/BackendMsg.pb.h"
#include "core/workflow/scancancellation.h"

#include <QThread>

#include <memory>
#include <utility>

namespace vrk::core {

namespace {

const char kCategory[] = "core.workflow";

// A response on its way to the channel's thread. Should the channel be
// destroyed first, the queued call is dropped with it and this frees the
// message.
class PendingResponse
{
public:
    explicit PendingResponse(protocol::BackendMsg *message) : m_message(message) {}
    ~PendingResponse() { delete m_message; }
    PendingResponse(const PendingResponse &) = delete;
    PendingResponse &operator=(const PendingResponse &) = delete;
    protocol::BackendMsg *take() { return std::exchange(m_message, nullptr); }

private:
    protocol::BackendMsg *m_message;
};

} // namespace

protocol::BackendMsg *buildRestResponse(int code, const QString &body, bool last,
                                        const QMap<QString, QString> &headers)
{
    auto *message = new protocol::BackendMsg;
    auto *response = message->mutable_response();
    response->set_code(code);
    response->set_body(body.toStdString());
    response->set_last(last);
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        auto *header = response->add_headers();
        header->set_key(it.key().toStdString());
        header->set_value(it.value().toStdString());
    }
    return message;
}

SyncFileScanResponser::SyncFileScanResponser(const AssetMap &assets, QObject *parent)
    : QObject(parent), cancelWaitMs(kCancelScanWaitMs), m_assets(assets)
{
    qRegisterMetaType<SyncScanWait *>("vrk::core::SyncScanWait*");
    qRegisterMetaType<protocol::BackendMsg *>("vrk::protocol::BackendMsg*");
    qRegisterMetaType<vrk::communication::BaseChannel *>("vrk::communication::BaseChannel*");
    connect(this, &SyncFileScanResponser::timeout_signal, this, &SyncFileScanResponser::timeout_slot,
            Qt::QueuedConnection);
    connect(this, &SyncFileScanResponser::handleDisconnected_signal, this,
            &SyncFileScanResponser::handleDisconnected_slot, Qt::QueuedConnection);
    connect(this, &SyncFileScanResponser::sendResult_signal, this, &SyncFileScanResponser::sendResult_slot,
            Qt::QueuedConnection);
}

void SyncFileScanResponser::handOver(vrk::communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    auto pending = std::make_shared<PendingResponse>(message);
    if (!channel)
        return;
    // Nothing to move: the answer goes straight into the responder's queue,
    // behind whatever an earlier hand-over queued before moving it here.
    if (channel->thread() == thread()) {
        emit sendResult_signal(channel, pending->take());
        return;
    }
    // moveToThread works only on the object's own thread; called from
    // anywhere else it fails and leaves the socket where it was.
    QMetaObject::invokeMethod(
        channel,
        [this, channel, pending] {
            // Once moved, the channel may be answered, or deleted after a
            // disconnect, on the responder's thread at once. So the answer is
            // queued first, under the lock that the slot takes before it
            // touches the channel: the slot still runs after the move, and
            // nothing queued for the channel later can overtake it.
            QMutexLocker lock(&m_mutex);
            emit sendResult_signal(channel, pending->take());
            if (channel->thread() != thread())
                channel->moveToThread(thread());
        },
        Qt::QueuedConnection);
}

bool SyncFileScanResponser::takeChannel(vrk::communication::BaseChannel *channel)
{
    QMutexLocker lock(&m_mutex);
    if (m_done.contains(channel))
        return false;
    m_done.insert(channel);
    // Whatever was queued for this channel was queued while it lived, so it
    // reaches this thread before the forgetting does; until then its address
    // cannot belong to a new channel.
    connect(
        channel, &QObject::destroyed, this,
        [this, channel] {
            QMutexLocker forget(&m_mutex);
            m_done.remove(channel);
        },
        Qt::QueuedConnection);
    return true;
}

void SyncFileScanResponser::timeout_slot(SyncScanWait *wait)
{
    std::unique_ptr<SyncScanWait> owned(wait);
    if (!owned)
        return;
    const QString body = variantMapToJson({{QStringLiteral("data_id"), owned->dataId}});
    VRK_LOG(Log::LevelInfo, 4474, kCategory, "Synchronous scan: timeout happened", logField("dataId", owned->dataId));
    handOver(owned->channel, buildRestResponse(408, body, true, {}));
}

void SyncFileScanResponser::handleDisconnected_slot(SyncScanWait *wait)
{
    std::unique_ptr<SyncScanWait> owned(wait);
    if (!owned)
        return;
    vrk::communication::BaseChannel *channel = owned->channel;
    // Already answered, with a result or a 408 after which the scan runs
    // on: that answer closed the channel and deletes it.
    if (channel && !takeChannel(channel))
        return;
    QString status;
    if (!cancelScanByDataId(m_assets, {owned->dataId}, status, cancelWaitMs)) {
        VRK_LOG(Log::LevelWarning, 4475, kCategory,
                "Synchronous scan: can't cancel scan request when client disconnected",
                logField("data_id", owned->dataId));
    }
    if (channel)
        channel->deleteLater();
}

void SyncFileScanResponser::sendResult_slot(vrk::communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    std::unique_ptr<protocol::BackendMsg> owned(message);
    if (!channel || !takeChannel(channel))
        return;
    bool sent = false;
    try {
        sent = channel->waitForSend(owned.release(), vrk::communication::BaseChannel::defaultSendTimeout());
    } catch (const Exception &) {
        // The peer left; the other waiting clients still get their answers.
        sent = false;
    }
    if (!sent)
        VRK_LOG(Log::LevelWarning, 4476, kCategory, "Synchronous scan: Cannot send message to Frontend");
    channel->close();
    channel->deleteLater();
}

} // namespace vrk::core
