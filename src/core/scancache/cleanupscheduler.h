#pragma once
// A Scheduler that drives a clean-up in bursts: at each tick its receiver
// does small steps of work until it reports that it is done or the burst
// budget has run out. The budget adapts: a clean-up that keeps running out of
// time gets burstStep more at the next tick, up to maxBurst; one that
// finishes early gets burstStep less, down to minBurst.
//
//   vrk::core::CleanupScheduler cleanup(60000, 600000, 0.5f, 10, 200, 10);
//   connect(&cleanup, QOverload<bool &>::of(&vrk::core::CleanupScheduler::timeout), this,
//           [this](bool &finished) { finished = removeSomeRows(); }, Qt::DirectConnection);
//   cleanup.start();
//
// The receiver must be connected directly (same thread): it writes into the
// emitter's bool. A tick blocks the owner's thread for at most the budget
// plus the receiver's last step.

#include "core/scancache/scheduler.h"

namespace vrk {
namespace core {

class CleanupScheduler : public Scheduler
{
    Q_OBJECT

public:
    // Budgets in milliseconds; the first burst gets minBurst, and maxBurst
    // below minBurst counts as minBurst.
    CleanupScheduler(int initialInterval, int maxInterval, float factor, int minBurst, int maxBurst, int burstStep,
                     QObject *parent = nullptr);

    int minBurst() const { return m_minBurst; }
    int maxBurst() const { return m_maxBurst; }
    float burst() const { return m_burst; }

Q_SIGNALS:
    void timeout(bool &finished);

public Q_SLOTS:
    virtual void increaseBurst();
    virtual void decreaseBurst();

protected Q_SLOTS:
    void cleanup_internal_timeout_slot();

protected:
    const int m_minBurst;
    const int m_maxBurst;
    const int m_burstStep;
    float m_burst;
};

} // namespace core
} // namespace vrk
