#pragma once
// One-time download ids of the REST front end: a user is handed an id, and a
// later download request that presents it from the same client address is
// mapped back to the user, once. An id expires 10 s after it was added; the
// clean-up timer drops expired ids and warns only when it drops some.
//
//   vrk::rest::DownloadHandler downloads;              // on its owner thread
//   bool stored = false;
//   downloads.addDownloadId(userId, id, "10.0.0.5", &stored);
//   quint64 user = 0;
//   downloads.getUserIdForDownload(id, "10.0.0.5", &user);   // from any thread
//
// Thread safety: the handler lives on the thread that creates it, which must
// run an event loop. The map and the timer are touched only there: a public
// call on that thread runs its slot directly, any other thread waits for the
// slot through OwnerCall (the operation's signal, connected blocking
// queued). While the owner thread does not run, a call answers at once with
// false or user 0. "127.0.0.1" and "::1" count as one address.

#include "common/base/ownercall.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace vrk::rest {

class DownloadHandler : public QObject
{
    Q_OBJECT

public:
    struct DownloadEntry
    {
        QString downloadId;
        QString sourceIp;
        qint64 created = 0;
    };

    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    static constexpr int kCleanupIntervalMs = 1000;
    static constexpr qint64 kMaxAgeMs = 10000;

    // An empty clock reads the system time.
    explicit DownloadHandler(Clock clock = {}, QObject *parent = nullptr);
    ~DownloadHandler() override;

    // False for an empty id or address, when the user already has a pending
    // id, or when the id is pending for another user; an expired id counts as
    // none.
    void addDownloadId(quint64 userId, const QString &downloadId, const QString &sourceIp, bool *result);
    void removeDownloadId(quint64 userId, bool *result);
    // 0 when no pending, unexpired id matches; a match is consumed.
    void getUserIdForDownload(const QString &downloadId, const QString &sourceIp, quint64 *userId);

    // Owner thread only.
    bool timerActive() const { return m_cleanupTimer.isActive(); }

signals:
    void addDownloadId_signal(quint64 userId, const QString &downloadId, const QString &sourceIp, bool *result);
    void removeDownloadId_signal(quint64 userId, bool *result);
    void getUserIdForDownload_signal(const QString &downloadId, const QString &sourceIp, quint64 *userId);

public slots:
    void addDownloadId_slot(quint64 userId, const QString &downloadId, const QString &sourceIp, bool *result);
    void removeDownloadId_slot(quint64 userId, bool *result);
    void getUserIdForDownload_slot(const QString &downloadId, const QString &sourceIp, quint64 *userId);
    void cleanUpDownloadId_slot();

private:
    static bool expired(const DownloadEntry &entry, qint64 now);
    void stopCheck();

    QMap<quint64, DownloadEntry> m_downloadIds;
    QTimer m_cleanupTimer;
    Clock m_clock;
    // How a public call reaches its slot.
    OwnerCall m_calls{this};
};

} // namespace vrk::rest
