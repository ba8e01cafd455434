/*
 * Records, on a monotonic or injected clock, the latest moment up to which the module has proved
 * delivery, and judges whether that proof is within kBoundMs of now.
 */
#include "common/sql/eventproof.h"

#include <chrono>

namespace vrk::sql {

namespace {

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

EventProof::EventProof(Clock clock) : m_clock(clock ? std::move(clock) : Clock(steadyMs)) {}

void EventProof::proven(qint64 ageMs)
{
    // A negative age counts as zero; for example, now 10000 and age 400 give 9600.
    const qint64 at = now() - qMax<qint64>(0, ageMs);
    // A late proof never moves the mark back.
    qint64 seen = m_provenAt.load();
    // The compare-exchange reloads seen on failure, so concurrent proofs settle on the largest
    // time.
    while (at > seen && !m_provenAt.compare_exchange_weak(seen, at)) {
    }
}

bool EventProof::take(const QVariantMap &notification)
{
    if (notification.value(QStringLiteral("event")).toString() != QLatin1String(kEvent))
        return false;
    proven(notification.value(QStringLiteral("age_ms")).toLongLong());
    return true;
}

bool EventProof::isRecent() const
{
    const qint64 at = m_provenAt.load();
    return at != kNever && now() - at <= kBoundMs;
}

} // namespace vrk::sql
