#include "common/rest/sessions/downloadhandler.h"

#include "common/log/logger.h"

#include <QDateTime>
#include <QStringList>

#include <openssl/crypto.h>

namespace vrk::rest {

namespace {

const QStringList kLoopbackAddresses{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};

bool sameClient(const QString &stored, const QString &given)
{
    return stored == given || (kLoopbackAddresses.contains(stored) && kLoopbackAddresses.contains(given));
}

// A guessed id must not be narrowed down by how long a comparison takes.
bool sameId(const QString &a, const QString &b)
{
    return a.size() == b.size()
           && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0;
}

} // namespace

DownloadHandler::DownloadHandler(Clock clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
{
    m_cleanupTimer.setInterval(kCleanupIntervalMs);
    connect(&m_cleanupTimer, &QTimer::timeout, this, &DownloadHandler::cleanUpDownloadId_slot);

    // The way m_calls reaches the slots from another thread: the caller
    // waits for the slot, which fills its result pointer on the owner thread.
    const auto blocking = Qt::BlockingQueuedConnection;
    connect(this, &DownloadHandler::addDownloadId_signal, this, &DownloadHandler::addDownloadId_slot, blocking);
    connect(this, &DownloadHandler::removeDownloadId_signal, this, &DownloadHandler::removeDownloadId_slot,
            blocking);
    connect(this, &DownloadHandler::getUserIdForDownload_signal, this,
            &DownloadHandler::getUserIdForDownload_slot, blocking);
}

DownloadHandler::~DownloadHandler() = default;

void DownloadHandler::addDownloadId(quint64 userId, const QString &downloadId, const QString &sourceIp,
                                    bool *result)
{
    if (!m_calls.call(&DownloadHandler::addDownloadId_slot, &DownloadHandler::addDownloadId_signal, userId, downloadId,
                      sourceIp, result)
        && result)
        *result = false;
}

void DownloadHandler::removeDownloadId(quint64 userId, bool *result)
{
    if (!m_calls.call(&DownloadHandler::removeDownloadId_slot, &DownloadHandler::removeDownloadId_signal, userId,
                      result)
        && result)
        *result = false;
}

void DownloadHandler::getUserIdForDownload(const QString &downloadId, const QString &sourceIp, quint64 *userId)
{
    // A caller may hand in a set id: without the ids it must still read as
    // no match.
    if (!m_calls.call(&DownloadHandler::getUserIdForDownload_slot, &DownloadHandler::getUserIdForDownload_signal,
                      downloadId, sourceIp, userId)
        && userId)
        *userId = 0;
}

void DownloadHandler::addDownloadId_slot(quint64 userId, const QString &downloadId, const QString &sourceIp,
                                         bool *result)
{
    bool stored = false;
    const auto finish = [&] {
        if (result)
            *result = stored;
    };
    if (downloadId.isEmpty() || sourceIp.isEmpty())
        return finish();
    const qint64 now = m_clock();
    // An expired id is gone for every look-up, whether or not the clean-up
    // has run since.
    const auto held = m_downloadIds.find(userId);
    if (held != m_downloadIds.end() && expired(*held, now))
        m_downloadIds.erase(held);
    if (m_downloadIds.contains(userId)) {
        VRK_LOG(Log::LevelWarning, 3809, "common.rest", "DownloadHandler: Re-generate download ID",
                logField("userId", userId));
        return finish();
    }
    // One id means one user: a second holder would make the look-up ambiguous.
    for (const DownloadEntry &entry : qAsConst(m_downloadIds)) {
        if (sameId(entry.downloadId, downloadId) && !expired(entry, now))
            return finish();
    }

    m_downloadIds.insert(userId, DownloadEntry{downloadId, sourceIp, now});
    if (!m_cleanupTimer.isActive()) {
        m_cleanupTimer.start();
        VRK_LOG(Log::LevelDebug, 3810, "common.rest", "DownloadHandler: Timer started");
    }
    stored = true;
    finish();
}

void DownloadHandler::removeDownloadId_slot(quint64 userId, bool *result)
{
    const bool removed = m_downloadIds.remove(userId) > 0;
    stopCheck();
    if (result)
        *result = removed;
}

void DownloadHandler::getUserIdForDownload_slot(const QString &downloadId, const QString &sourceIp,
                                                quint64 *userId)
{
    quint64 found = 0;
    if (!downloadId.isEmpty()) {
        const qint64 now = m_clock();
        for (auto it = m_downloadIds.begin(); it != m_downloadIds.end(); ++it) {
            // The clean-up runs only once a second: an expired id waiting for
            // it must not serve a download meanwhile.
            if (!sameId(it->downloadId, downloadId) || !sameClient(it->sourceIp, sourceIp) || expired(*it, now))
                continue;
            found = it.key();
            m_downloadIds.erase(it);
            stopCheck();
            break;
        }
    }
    if (userId)
        *userId = found;
}

void DownloadHandler::cleanUpDownloadId_slot()
{
    const qint64 now = m_clock();
    const int stored = m_downloadIds.size();
    for (auto it = m_downloadIds.begin(); it != m_downloadIds.end();) {
        if (expired(*it, now))
            it = m_downloadIds.erase(it);
        else
            ++it;
    }
    // Only a pass that drops ids warns: a warning each second while an id
    // waits would bury the log, and each id is dropped once.
    if (m_downloadIds.size() < stored)
        VRK_LOG(Log::LevelWarning, 3811, "common.rest", "DownloadHandler: Clean up outdated download IDs",
                logField("Download IDs stored", stored));
    stopCheck();
}

bool DownloadHandler::expired(const DownloadEntry &entry, qint64 now)
{
    return now - entry.created >= kMaxAgeMs;
}

void DownloadHandler::stopCheck()
{
    if (!m_downloadIds.isEmpty())
        return;
    m_cleanupTimer.stop();
    VRK_LOG(Log::LevelDebug, 3812, "common.rest",
            "DownloadHandler: Timer has stopped because of empty download id list");
}

} // namespace vrk::rest
