#pragma once
// When a cache of database state may answer in place of the database. Every
// such cache (the credentials, the shared settings) follows this one rule:
// - the change events that clear it are booked, and every change is
//   announced: the announcing triggers are in place and fire for every
//   session, replicas' too (checked at set-up and after each restore);
// - the event path has proven itself lately (EventProof): a stalled
//   server process or a dropped connection delivers nothing and says nothing;
// - the entry is no older than kEntryLifeMs, for the writes that announce
//   nothing all the same (a trigger switched off after the check, a table
//   without one);
// - the entry was kept since the events last started to flow: a loss and a
//   restore each start a new epoch, and entries of an older one never answer.
//
//   vrk::sql::CacheRule rule;                      // tests pass a clock of their own
//   rule.follow(store, {"on_param_changed"}, [&] { return triggersInPlace(); });
//   // first thing in handleDatabaseNotification:
//   if (rule.take(notification) != vrk::sql::CacheRule::Event::Other) return;
//   // before reading the database, for the entry the read fills:
//   const vrk::sql::CacheRule::Stamp stamp = rule.stamp();
//   // before answering from an entry:
//   if (rule.answers(entry.stamp)) return entry.value;
//
// Thread safety: every member may be called from any thread. The checks of
// follow() and of a restore run one at a time, outside any lock of the cache.

#include "common/sql/eventproof.h"

#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <mutex>

namespace vrk::sql {

class DbPrivate;

class CacheRule
{
public:
    // No entry answers past this age, whatever the events say.
    static constexpr qint64 kEntryLifeMs = 5000;

    // When an entry was read and in which epoch; taken before the read.
    struct Stamp
    {
        qint64 at = 0;
        quint64 epoch = 0;
    };

    // What a notification was to the rule.
    enum class Event {
        Proof,    // recorded
        Lost,     // the cache stops answering
        Restored, // the triggers were checked again; a new epoch began
        Other,    // the owner's own event (a change)
    };

    // Milliseconds on a monotonic clock; tests pass their own. restarted,
    // when given, is called whenever a new epoch is about to begin, before
    // the cache may answer in it: a cache that counts its changes counts
    // this one too, so that a read begun before it is not kept.
    explicit CacheRule(EventProof::Clock clock = EventProof::Clock(), std::function<void()> restarted = {});

    CacheRule(const CacheRule &) = delete;
    CacheRule &operator=(const CacheRule &) = delete;

    // Books each change event and the proofs on the store, then follows when
    // every booking succeeded and announced() says every change is
    // announced. announced is kept and asked again after each restore.
    // Whether the cache follows.
    bool follow(DbPrivate &store, const QStringList &changeEvents, std::function<bool()> announced);
    Event take(const QVariantMap &notification);

    // Starts a new epoch, following or not (tests; follow() and take() use it).
    void restart(bool following);

    bool isFollowing() const { return (m_state.load() & 1) != 0; }
    // Following, and proven lately.
    bool isAnswering() const;
    Stamp stamp() const;
    // Whether an entry of that stamp may answer now.
    bool answers(const Stamp &stamp) const;

    qint64 now() const { return m_proof.now(); }
    EventProof &proof() { return m_proof; }
    const EventProof &proof() const { return m_proof; }

private:
    EventProof m_proof;
    const std::function<void()> m_restarted;
    // The epoch in the upper bits, following in the lowest: every restart
    // changes the whole value, so one load tells both.
    std::atomic<quint64> m_state{0};
    // Guards the check and the bookings' outcome; never held by a lookup.
    std::mutex m_checkMutex;
    std::function<bool()> m_announced;
    bool m_booked = false;
};

} // namespace vrk::sql
