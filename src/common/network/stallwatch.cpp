/*
 * Watches one transfer for stalls with a single-shot timer that progress reports restart, and
 * hands out restarts from a count the transfer owns. beginTry resets the progress mark at each
 * request. takeRestart spends from the shared count, and dropReply cuts an old reply loose.
 */
#include "common/network/stallwatch.h"

#include <QNetworkReply>

namespace vrk {

StallWatch::StallWatch(const Rules &rules, int &restartsTaken, std::function<void()> onStall)
    : m_rules(rules)
    , m_restartsTaken(restartsTaken)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(rules.timeoutMs);
    // Single-shot, so onStall runs once for each timeoutMs of silence and not again until progress
    // or beginTry restarts the timer.
    connect(&m_timer, &QTimer::timeout, this, std::move(onStall));
}

void StallWatch::beginTry()
{
    m_progressMark = 0;
    m_progressSeen = false;
    if (m_rules.fromRequest)
        m_timer.start();
    else
        m_timer.stop();
}

void StallWatch::progress(qint64 received)
{
    // The first report restarts a watch that began with the request, and
    // starts one that waited for it.
    if (!m_timer.isActive() || !m_progressSeen) {
        m_progressSeen = true;
        m_timer.start();
    }
    // With step 257 and mark 0, progress 200 leaves the timer running; 300 restarts it and moves
    // the mark to 300.
    if (received - m_progressMark >= m_rules.progressStep) {
        m_progressMark = received;
        m_timer.start();
    }
}

void StallWatch::stop()
{
    m_timer.stop();
}

bool StallWatch::isActive() const
{
    return m_timer.isActive();
}

bool StallWatch::takeRestart()
{
    // The count is a reference into the transfer's result, so restarts taken stay counted in that
    // result.
    if (m_restartsTaken >= m_rules.restarts)
        return false;
    ++m_restartsTaken;
    return true;
}

void StallWatch::dropReply(QNetworkReply *reply, QObject *receiver)
{
    reply->disconnect(receiver);
    m_timer.stop();
    reply->abort();
    reply->deleteLater();
}

} // namespace vrk
