#pragma once
// Answers synchronous scans on the front-end channel the client keeps open:
// the result when it is ready, status 408 when the client's wait ran out,
// and a cancelled scan when the client went away first. Each channel gets
// one answer; a later one for an answered or disconnected channel is
// dropped.
//
//   vrk::core::SyncFileScanResponser responder(assets);
//   responder.moveToThread(&responderThread);
//   emit responder.timeout_signal(new vrk::core::SyncScanWait{dataId, channel});
//   emit responder.handleDisconnected_signal(new vrk::core::SyncScanWait{dataId, channel});
//   responder.handOver(channel, vrk::core::buildRestResponse(200, body, true, {}));
//
// A channel is handed over on its own thread: a queued call there moves it
// to the responder's thread, then the answer goes out through
// sendResult_signal (moveToThread only works from the object's own thread).
// A starter that moves the channel to the responder's thread itself, on
// the channel's thread, saves its answer that hop.
//
// Thread safety: the slots run on the responder's thread; the signals and
// handOver may be used from any thread.
//
// Lifetime: an answered or disconnected channel is deleted later, and its
// address may then come back as another channel. Answers for it that are
// under way until then are dropped; after it is destroyed nobody may hand
// it over again, so the starter of a scan forgets the channel once it has
// passed on a wait or an answer for it.

#include "common/base/assetregistry.h"
#include "common/protocol/BackendMsg.pb.h"

#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

namespace vrk::communication {
class BaseChannel;
} // namespace vrk::communication


namespace vrk::core {

// One waiting request; made on the heap by whoever starts the synchronous
// scan, deleted by the responder slot that receives it.
struct SyncScanWait
{
    QString dataId;
    vrk::communication::BaseChannel *channel = nullptr;
};

// A BackendMsg whose response carries code, body, last and one header
// entry per map entry, in map order. The caller owns it.
protocol::BackendMsg *buildRestResponse(int code, const QString &body, bool last,
                                        const QMap<QString, QString> &headers);

class SyncFileScanResponser : public QObject
{
    Q_OBJECT

public:
    explicit SyncFileScanResponser(const AssetMap &assets, QObject *parent = nullptr);

    // Hands a response (now the responder's) to the channel: on the
    // channel's thread sendResult_signal goes out and the channel moves to
    // the responder's thread, before the slot may touch it. A channel
    // destroyed before that takes the response with it. A channel already
    // on the responder's thread is answered without that detour.
    void handOver(vrk::communication::BaseChannel *channel, protocol::BackendMsg *message);

    // The time one cancellation waits per agent; tests lower it.
    int cancelWaitMs;

signals:
    void timeout_signal(vrk::core::SyncScanWait *wait);
    void handleDisconnected_signal(vrk::core::SyncScanWait *wait);
    void sendResult_signal(vrk::communication::BaseChannel *channel, vrk::protocol::BackendMsg *message);

public slots:
    void timeout_slot(vrk::core::SyncScanWait *wait);
    void handleDisconnected_slot(vrk::core::SyncScanWait *wait);
    void sendResult_slot(vrk::communication::BaseChannel *channel, vrk::protocol::BackendMsg *message);

private:
    // Marks the channel answered or given up; false when it already was.
    bool takeChannel(vrk::communication::BaseChannel *channel);

    AssetMap m_assets;
    // Guards m_done; a hand-over holds it while it queues and moves.
    QMutex m_mutex;
    // Channels already answered or given up, until they are destroyed;
    // later answers are dropped.
    QSet<vrk::communication::BaseChannel *> m_done;
};

} // namespace vrk::core

Q_DECLARE_METATYPE(vrk::core::SyncScanWait *)
Q_DECLARE_METATYPE(vrk::protocol::BackendMsg *)
