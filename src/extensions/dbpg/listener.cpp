#include "listener.h"

#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <utility>

namespace dbpg {

namespace {

constexpr int kPollMs = 500;
constexpr auto kReconnectEvery = std::chrono::seconds(1);

} // namespace

Listener::Listener(ConnectionParams params) : m_params(std::move(params)) {}

Listener::~Listener()
{
    stop();
    // The thread itself may hold the last reference.
    if (m_thread.joinable())
        m_thread.detach();
    if (m_connection)
        PQfinish(m_connection);
}

void Listener::stop()
{
    m_stop.store(true);
    wake();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void Listener::wake()
{
    m_wake.wake();
}

bool Listener::connectLocked(std::string *error)
{
    m_connection = m_params.connect("dbpg-listener");
    if (PQstatus(m_connection) != CONNECTION_OK) {
        *error = PQerrorMessage(m_connection);
        PQfinish(m_connection);
        m_connection = nullptr;
        return false;
    }
    PQsetnonblocking(m_connection, 0);
    for (const std::string &event : m_listening) {
        if (!listenLocked(event, error)) {
            PQfinish(m_connection);
            m_connection = nullptr;
            return false;
        }
    }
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

bool Listener::book(const QString &event, zel_callback callback, void *context, std::string *error)
{
    const std::string name = event.toStdString();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connection && !connectLocked(error))
            return false;
        if (!m_listening.count(name)) {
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

void Listener::run()
{
    auto lastAttempt = std::chrono::steady_clock::now();
    while (!m_stop.load()) {
        int socket = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_connection && std::chrono::steady_clock::now() - lastAttempt >= kReconnectEvery) {
                lastAttempt = std::chrono::steady_clock::now();
                std::string ignored;
                connectLocked(&ignored);
            }
            if (m_connection)
                socket = PQsocket(m_connection);
        }

        m_wake.wait(socket, kPollMs);
        if (m_stop.load())
            break;

        std::vector<std::pair<std::string, QVariantMap>> events;
        bool lost = false;
        bool restored = false;
        std::vector<Booking> bookings;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_wake.clear();
            if (!m_connection)
                continue;
            // Told before the events read since: those postdate the restore.
            restored = std::exchange(m_restored, false);
            if (!PQconsumeInput(m_connection) || PQstatus(m_connection) != CONNECTION_OK)
                lost = true;
            while (PGnotify *notify = PQnotifies(m_connection)) {
                events.emplace_back(notify->relname,
                                    QVariantMap{{QStringLiteral("event"), QString::fromUtf8(notify->relname)},
                                                {QStringLiteral("payload"), QString::fromUtf8(notify->extra)},
                                                {QStringLiteral("pid"), notify->be_pid}});
                PQfreemem(notify);
            }
            if (lost) {
                PQfinish(m_connection);
                m_connection = nullptr;
                m_lost = true;
                lastAttempt = std::chrono::steady_clock::now();
            }
            bookings = m_bookings;
        }

        // Callbacks run without the lock, so they may book in turn.
        // A callback may have stopped the listener: deliver nothing after that.
        if (restored)
            tellEveryBooking(bookings, QStringLiteral("on_connection_restored"));
        for (auto &event : events)
            for (const Booking &b : bookings)
                if (b.event == event.first && !m_stop.load()) {
                    QVariantMap copy = event.second;
                    b.callback(&copy, b.context);
                }
        if (lost)
            tellEveryBooking(bookings, QStringLiteral("on_lost_connection"));
    }
}

void Listener::tellEveryBooking(const std::vector<Booking> &bookings, const QString &event)
{
    std::vector<std::pair<zel_callback, void *>> told;
    for (const Booking &b : bookings) {
        if (m_stop.load())
            break;
        const auto target = std::make_pair(b.callback, b.context);
        if (std::find(told.begin(), told.end(), target) != told.end())
            continue;
        told.push_back(target);
        QVariantMap message{{QStringLiteral("event"), event}};
        b.callback(&message, b.context);
    }
}

} // namespace dbpg
