/*
 * Runs each Scheduler tick as a timed burst. The tick emits timeout again and again, and the
 * receiver reports through the bool whether it is done. After the burst the interval is shortened
 * and the budget moves by burstStep toward minBurst or maxBurst. Then the timer restarts.
 */
#include "core/scancache/cleanupscheduler.h"

#include <QElapsedTimer>

namespace vrk {
namespace core {

CleanupScheduler::CleanupScheduler(int initialInterval, int maxInterval, float factor, int minBurst, int maxBurst,
                                   int burstStep, QObject *parent)
    : Scheduler(initialInterval, maxInterval, factor, parent),
      m_minBurst(qMax(0, minBurst)),
      m_maxBurst(qMax(m_minBurst, maxBurst)),
      m_burstStep(qMax(0, burstStep)),
      m_burst(float(m_minBurst))
{
    // The base class's tick handler is swapped for the burst loop.
    disconnect(&m_timer, &QTimer::timeout, this, &CleanupScheduler::internal_timeout_slot);
    connect(&m_timer, &QTimer::timeout, this, &CleanupScheduler::cleanup_internal_timeout_slot);
}

void CleanupScheduler::increaseBurst()
{
    m_burst = qMin(m_burst + float(m_burstStep), float(m_maxBurst));
}

void CleanupScheduler::decreaseBurst()
{
    m_burst = qMax(m_burst - float(m_burstStep), float(m_minBurst));
}

void CleanupScheduler::cleanup_internal_timeout_slot()
{
    QElapsedTimer clock;
    clock.start();
    bool finished = false;
    const qint64 budget = qint64(m_burst);
    // This is a do-while, so at least one step runs even with a zero budget. An elapsed time equal
    // to the budget still allows one more step.
    do {
        emit timeout(finished);
    } while (!finished && clock.elapsed() <= budget);

    decreaseInterval();
    if (finished)
        decreaseBurst();
    else
        increaseBurst();
    restart();
}

} // namespace core
} // namespace vrk
