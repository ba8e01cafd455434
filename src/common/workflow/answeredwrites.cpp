/*
 * Keeps a bounded ring of answered writes behind one mutex. record() appends until kCapacity is
 * reached, then overwrites the oldest slot and notes that slot's time. since() reads the ring back
 * starting from the oldest slot, and lookBackFrom() computes the fromMs to give it.
 */
#include "common/workflow/answeredwrites.h"

#include <QElapsedTimer>
#include <QMutexLocker>

namespace vrk::workflow {

bool AnsweredWrites::isWrite(const QString &method)
{
    // The method is upper-cased first, so "patch" counts as a write as well.
    const QString upper = method.toUpper();
    return upper == QLatin1String("POST") || upper == QLatin1String("PUT") || upper == QLatin1String("DELETE")
        || upper == QLatin1String("PATCH");
}

qint64 AnsweredWrites::nowMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

void AnsweredWrites::record(Write write)
{
    // A client chooses the path: a line that names it stays short.
    if (write.path.size() > kMaxPathChars)
        write.path = write.path.left(kMaxPathChars) + QStringLiteral("...");
    QMutexLocker lock(&m_mutex);
    // Under the lock: the ring then stays in the order of its times.
    if (write.atMs == 0)
        write.atMs = nowMs();
    if (m_ring.size() < kCapacity) {
        m_ring.append(std::move(write));
        return;
    }
    // Once the ring is full, m_next is the oldest slot, and its time becomes the dropped mark that
    // since() compares against.
    m_droppedUpToMs = qMax(m_droppedUpToMs, m_ring[m_next].atMs);
    m_ring[m_next] = std::move(write);
    m_next = (m_next + 1) % kCapacity;
}

AnsweredWrites::Window AnsweredWrites::since(qint64 fromMs) const
{
    QMutexLocker lock(&m_mutex);
    Window window;
    window.cut = m_droppedUpToMs >= fromMs;
    // Starting at m_next yields oldest first in both states, since m_next stays 0 until the ring
    // is full.
    for (int i = 0; i < m_ring.size(); ++i) {
        const Write &write = m_ring[(m_next + i) % m_ring.size()];
        if (write.atMs >= fromMs)
            window.writes.append(write);
    }
    return window;
}

void AnsweredWrites::markStopBegan()
{
    QMutexLocker lock(&m_mutex);
    if (m_stopBeganMs < 0)
        m_stopBeganMs = nowMs();
}

qint64 AnsweredWrites::lookBackFrom(qint64 quitAskedMs) const
{
    QMutexLocker lock(&m_mutex);
    // Example: a stop that began at 50000 with quit asked at 62000 gives 40000; with no stop
    // marked, 62000 gives 52000.
    const qint64 began = m_stopBeganMs >= 0 ? qMin(m_stopBeganMs, quitAskedMs) : quitAskedMs;
    return began - kLookBackMs;
}

} // namespace vrk::workflow
