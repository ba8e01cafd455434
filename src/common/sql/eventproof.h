#pragma once
// When the database module's listening connection last proved that it
// delivers: a cache of database state that the change events clear may
// answer only while that proof is recent. A connection can look open and
// deliver nothing (a stopped server process, a firewall that dropped it), so
// the absence of "on_lost_connection" proves nothing. The caches use it
// through sql::CacheRule.
//
//   vrk::sql::EventProof proof;
//   // in handleDatabaseNotification:
//   if (event == "on_connection_proven") proof.proven(notification["age_ms"].toLongLong());
//   // before answering from the cache:
//   if (!proof.isRecent()) readTheDatabase();
//
// Thread safety: every member may be called from any thread.

#include <QVariantMap>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <limits>

namespace vrk::sql {

class EventProof
{
public:
    // The module proves its connection once a second; three missed proofs
    // and the caches stop answering.
    static constexpr qint64 kBoundMs = 3000;
    static constexpr char kEvent[] = "on_connection_proven";

    // Milliseconds on a monotonic clock; tests pass their own.
    using Clock = std::function<qint64()>;
    explicit EventProof(Clock clock = Clock());

    qint64 now() const { return m_clock(); }
    // Every change committed up to ageMs ago has been delivered. The age
    // must be the probe's as of this call (the listener takes it as it
    // calls): an older one would date the proof after the probe.
    void proven(qint64 ageMs);
    // True, after recording it, when the notification is a proof.
    bool take(const QVariantMap &notification);
    bool isRecent() const;
    // Whether a proof came from a probe sent at or after that time (on
    // now()'s clock): every change committed before it has been delivered.
    bool provenSince(qint64 time) const { return m_provenAt.load() >= time; }

private:
    const Clock m_clock;
    // On m_clock; kNever until the first proof.
    static constexpr qint64 kNever = std::numeric_limits<qint64>::min();
    std::atomic<qint64> m_provenAt{kNever};
};

} // namespace vrk::sql
