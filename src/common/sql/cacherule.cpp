#include "common/sql/cacherule.h"

#include "common/sql/dbprivate.h"

namespace vrk::sql {

CacheRule::CacheRule(EventProof::Clock clock, std::function<void()> restarted)
    : m_proof(std::move(clock)), m_restarted(std::move(restarted))
{
}

bool CacheRule::follow(DbPrivate &store, const QStringList &changeEvents, std::function<bool()> announced)
{
    {
        std::lock_guard<std::mutex> lock(m_checkMutex);
        m_announced = std::move(announced);
    }
    // Every booking is tried, so that the proofs reach the store even when a
    // change event could not be booked; it then never follows.
    bool booked = true;
    for (const QString &event : changeEvents)
        booked = store.subscribe(event) && booked;
    booked = store.subscribe(QLatin1String(EventProof::kEvent)) && booked;

    std::lock_guard<std::mutex> lock(m_checkMutex);
    m_booked = booked;
    restart(booked && m_announced && m_announced());
    return isFollowing();
}

CacheRule::Event CacheRule::take(const QVariantMap &notification)
{
    if (m_proof.take(notification))
        return Event::Proof;
    const QString event = notification.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("on_lost_connection")) {
        std::lock_guard<std::mutex> lock(m_checkMutex);
        restart(false);
        return Event::Lost;
    }
    // Changes made while the events were lost were never announced, and the
    // triggers may have changed meanwhile too (a restore of the database).
    if (event == QLatin1String("on_connection_restored")) {
        std::lock_guard<std::mutex> lock(m_checkMutex);
        restart(m_booked && m_announced && m_announced());
        return Event::Restored;
    }
    return Event::Other;
}

void CacheRule::restart(bool following)
{
    if (m_restarted)
        m_restarted();
    quint64 state = m_state.load();
    while (!m_state.compare_exchange_weak(state, (((state >> 1) + 1) << 1) | (following ? 1 : 0))) {
    }
}

bool CacheRule::isAnswering() const
{
    return isFollowing() && m_proof.isRecent();
}

CacheRule::Stamp CacheRule::stamp() const
{
    // The epoch first: a restart between the two reads leaves the older
    // epoch, so the entry never answers rather than answer too long.
    const quint64 epoch = m_state.load();
    return Stamp{now(), epoch};
}

bool CacheRule::answers(const Stamp &stamp) const
{
    const quint64 state = m_state.load();
    if ((state & 1) == 0 || stamp.epoch != state || !m_proof.isRecent())
        return false;
    const qint64 age = now() - stamp.at;
    return age >= 0 && age <= kEntryLifeMs;
}

} // namespace vrk::sql
