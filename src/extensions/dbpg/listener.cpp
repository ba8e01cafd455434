/*
 * Keeps one libpq connection subscribed with LISTEN to every channel booked through book(), and
 * delivers each notification to that channel's callbacks from a worker thread running run().
 * m_mutex guards the connection, the set of listened channels, the bookings, the probe state and
 * the lost/restored flags, while m_stop is atomic. The loop waits on the socket or on wake(),
 * reads under the lock and then calls back without it. It periodically NOTIFYs a private channel
 * to prove the link is alive, and on failure it drops the connection and reconnects with every
 * LISTEN replayed.
 */
#include "listener.h"

#include <algorithm>
#include <utility>

namespace dbpg {

namespace {

// Upper bound on each wait, so stop and reconnect timing are rechecked at least this often when
// nothing arrives.
constexpr int kPollMs = 500;
// Minimum gap between reconnect attempts made by run(); book() connects at once.
constexpr auto kReconnectEvery = std::chrono::seconds(1);
// A pseudo-event rather than a channel: it is never LISTENed, and its bookings receive the probe's
// proof with age_ms.
const std::string kProvenEvent = "on_connection_proven";

// A dead peer behind a live-looking TCP connection is noticed by the kernel
// within seconds rather than after the system's two idle hours. A local
// socket ignores these; the probes cover it.
ConnectionParams withShortKeepalives(ConnectionParams params)
{
    // With idle 5 s, interval 2 s and count 3, a silent peer is dropped after about 5 + 3×2 = 11
    // s. tcp_user_timeout caps unacknowledged sent data at 10000 ms.
    params.set("keepalives", "1");
    params.set("keepalives_idle", "5");
    params.set("keepalives_interval", "2");
    params.set("keepalives_count", "3");
    params.set("tcp_user_timeout", "10000");
    return params;
}

} // namespace

// A null Now falls back to Clock::now. An injected one drives the probe timing and age_ms.
Listener::Listener(ConnectionParams params, Now now)
    : m_params(withShortKeepalives(std::move(params))), m_now(now ? std::move(now) : Now(Clock::now))
{
}

Listener::~Listener()
{
    // stop() skips the join when running on the worker thread. Destroying a still-joinable
    // std::thread would call std::terminate, hence the detach.
    stop();
    // The thread itself may hold the last reference.
    if (m_thread.joinable())
        m_thread.detach();
    if (m_connection)
        PQfinish(m_connection);
}

void Listener::stop()
{
    // Set before waking, so the woken loop sees it as soon as its wait returns.
    m_stop.store(true);
    wake();
    // A callback may call stop() on the worker thread, and joining itself is not possible.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void Listener::wake()
{
    m_wake.wake();
}

// Caller holds m_mutex. On failure m_connection is null again, so it is either absent or listening
// on every booked channel.
bool Listener::connectLocked(std::string *error)
{
    m_connection = m_params.connect("dbpg-listener", error);
    if (!m_connection)
        return false;
    // Blocking mode lets PQsendQuery flush the probe completely.
    PQsetnonblocking(m_connection, 0);
    // Unique per backend session, e.g. pid 4242 gives dbpg_probe_4242.
    m_probeChannel = "dbpg_probe_" + std::to_string(PQbackendPID(m_connection));
    m_probing = false;
    m_probeSent = Clock::time_point();
    bool listening = listenLocked(m_probeChannel, error);
    // A new session has no subscriptions, so every channel booked so far is LISTENed again.
    for (auto it = m_listening.begin(); listening && it != m_listening.end(); ++it)
        listening = listenLocked(*it, error);
    if (!listening) {
        PQfinish(m_connection);
        m_connection = nullptr;
        return false;
    }
    // Only a reconnect after a loss reports a restore, not the first connect.
    if (m_lost) {
        m_lost = false;
        m_restored = true;
    }
    return true;
}

bool Listener::listenLocked(const std::string &event, std::string *error)
{
    // A channel name is an identifier: it can only be quoted, not bound.
    char *quoted = PQescapeIdentifier(m_connection, event.data(), event.size());
    if (!quoted) {
        *error = PQerrorMessage(m_connection);
        return false;
    }
    const std::string statement = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    PGresult *result = PQexec(m_connection, statement.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        *error = PQresultErrorMessage(result);
    PQclear(result);
    return ok;
}

// Connects on first use and LISTENs once per distinct name. On any failure, nothing is recorded.
// The thread starts on the first success and holds a shared_ptr to the listener, so the listener
// must be owned by one.
bool Listener::book(const QString &event, zel_callback callback, void *context, std::string *error)
{
    const std::string name = event.toStdString();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connection && !connectLocked(error))
            return false;
        // The proof pseudo-event is fed by probes, not by a channel.
        if (name != kProvenEvent && !m_listening.count(name)) {
            if (!listenLocked(name, error))
                return false;
            m_listening.insert(name);
        }
        m_bookings.push_back({name, callback, context});
        if (!m_thread.joinable())
            m_thread = std::thread([self = shared_from_this()] { self->run(); });
    }
    // LISTEN may have read notifications off the socket; let the thread look.
    wake();
    return true;
}

bool Listener::probeLocked(Clock::time_point now)
{
    // On connect m_probeSent is reset to the epoch, so the first call probes at once. After that
    // it probes only with no probe outstanding and kProbeEvery elapsed.
    if (m_probing || now - m_probeSent < kProbeEvery)
        return true;
    char *quoted = PQescapeIdentifier(m_connection, m_probeChannel.data(), m_probeChannel.size());
    if (!quoted)
        return false;
    // A fresh payload per probe keeps a late answer to an earlier probe from counting.
    m_probePayload = std::to_string(++m_probeCount);
    // The payload is digits only: nothing to quote.
    const std::string statement = std::string("NOTIFY ") + quoted + ", '" + m_probePayload + "'";
    PQfreemem(quoted);
    // Sent without waiting for the result; readLocked() drains it. A failure here counts as a lost
    // connection in run().
    if (!PQsendQuery(m_connection, statement.c_str()))
        return false;
    m_probing = true;
    m_probeSent = now;
    return true;
}

bool Listener::readLocked(std::vector<Event> *events, Clock::time_point now)
{
    // A failed read or a bad status reports the connection as lost.
    if (!PQconsumeInput(m_connection) || PQstatus(m_connection) != CONNECTION_OK)
        return false;
    // The probe's own command result; a LISTEN of book() may have taken it.
    while (!PQisBusy(m_connection)) {
        PGresult *result = PQgetResult(m_connection);
        if (!result)
            break;
        PQclear(result);
    }
    const int ownPid = PQbackendPID(m_connection);
    while (PGnotify *notify = PQnotifies(m_connection)) {
        if (notify->relname == m_probeChannel) {
            // Only this session's answer to the current probe proves the link. Other traffic on
            // the probe channel is dropped.
            if (m_probing && notify->be_pid == ownPid && notify->extra == m_probePayload) {
                m_probing = false;
                // The empty channel marks the event as a proof; it carries the send time for
                // age_ms.
                events->push_back({std::string(),
                                   QVariantMap{{QStringLiteral("event"), QString::fromStdString(kProvenEvent)}},
                                   m_probeSent});
            }
        } else {
            // relname and extra are copied into the event before PQfreemem releases them.
            events->push_back({notify->relname,
                               QVariantMap{{QStringLiteral("event"), QString::fromUtf8(notify->relname)},
                                           {QStringLiteral("payload"), QString::fromUtf8(notify->extra)},
                                           {QStringLiteral("pid"), notify->be_pid}},
                               Clock::time_point()});
        }
        PQfreemem(notify);
    }
    // A server that takes the probe and never answers is as good as gone.
    return !(m_probing && now - m_probeSent > kProbeWait);
}

int Listener::waitMsLocked(Clock::time_point now) const
{
    // While a probe is outstanding, it polls for the answer and the timeout.
    if (m_probing)
        return kPollMs;
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(m_probeSent + kProbeEvery - now).count();
    // Waits until the next probe is due. If that is 120 ms away it waits 120. An overdue probe
    // gives a negative value that clamps to 0, and anything beyond 500 is capped at 500.
    return int(std::clamp<long long>(due, 0, kPollMs));
}

void Listener::run()
{
    auto lastAttempt = m_now();
    while (!m_stop.load()) {
        int socket = -1;
        int waitMs = kPollMs;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto now = m_now();
            if (!m_connection && now - lastAttempt >= kReconnectEvery) {
                lastAttempt = now;
                std::string ignored;
                connectLocked(&ignored);
            }
            if (m_connection) {
                socket = PQsocket(m_connection);
                waitMs = waitMsLocked(now);
            }
        }

        m_wake.wait(socket, waitMs);
        if (m_stop.load())
            break;

        std::vector<Event> events;
        bool lost = false;
        bool restored = false;
        std::vector<Booking> bookings;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared after the wait under the lock: a wake() from book() after this point stays
            // pending for the next wait.
            m_wake.clear();
            // Leaving the block releases the lock before looping.
            if (!m_connection)
                continue;
            // Told before the events read since: those postdate the restore.
            restored = std::exchange(m_restored, false);
            const auto now = m_now();
            lost = !readLocked(&events, now) || !probeLocked(now);
            if (lost) {
                PQfinish(m_connection);
                m_connection = nullptr;
                m_lost = true;
                m_probing = false;
                // The next reconnect attempt waits a full kReconnectEvery from this loss.
                lastAttempt = m_now();
            }
            // Copied so that callbacks which book do not change the list being walked.
            bookings = m_bookings;
        }

        // Callbacks run without the lock, so they may book in turn.
        // A callback may have stopped the listener: deliver nothing after that.
        // In the order read: a proof follows the changes committed before it.
        if (restored)
            tellEachCallback(bookings, {{QStringLiteral("event"), QStringLiteral("on_connection_restored")}});
        for (const Event &event : events) {
            // A proof goes only to bookings of kProvenEvent.
            if (event.channel.empty()) {
                tellEachCallback(bookings, event.message, kProvenEvent, &event.probeSent);
                continue;
            }
            for (const Booking &b : bookings)
                if (b.event == event.channel && !m_stop.load()) {
                    QVariantMap copy = event.message;
                    b.callback(&copy, b.context);
                }
        }
        // Told last, after the events that were read before the loss.
        if (lost)
            tellEachCallback(bookings, {{QStringLiteral("event"), QStringLiteral("on_lost_connection")}});
    }
}

// Tells each distinct callback/context pair at most once. With an empty bookedEvent it tells every
// booking; otherwise only that event's bookings. age_ms is measured at delivery: sent at t=1000 ms
// and delivered at t=1040 ms gives 40, including time spent in earlier callbacks.
void Listener::tellEachCallback(const std::vector<Booking> &bookings, const QVariantMap &message,
                                const std::string &bookedEvent, const Clock::time_point *probeSent)
{
    std::vector<std::pair<zel_callback, void *>> told;
    for (const Booking &b : bookings) {
        if (m_stop.load())
            break;
        if (!bookedEvent.empty() && b.event != bookedEvent)
            continue;
        const auto target = std::make_pair(b.callback, b.context);
        if (std::find(told.begin(), told.end(), target) != told.end())
            continue;
        told.push_back(target);
        QVariantMap copy = message;
        if (probeSent) {
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(m_now() - *probeSent);
            copy.insert(QStringLiteral("age_ms"), qint64(age.count()));
        }
        b.callback(&copy, b.context);
    }
}

} // namespace dbpg
