#include "connectionpool.h"

#include "commandtable.h"
#include "platform/system/socketinput.h"
#include "platform/system/stoprequest.h"

#include <algorithm>
#include <set>

namespace dbpg {

namespace {

// Readable also when the server closed the socket; a failed poll counts as
// readable, so the reads still decide.
bool hasInput(PGconn *connection)
{
    return vrk::platform::hasPendingInput(PQsocket(connection));
}

// Every pool of the process, so that a stop reaches the waiters of a pool
// that a set-up under way has not published yet.
// Never destroyed: a module the host still holds at exit destroys its pool
// after this library's static objects are gone.
std::mutex &poolsMutex()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}
std::set<ConnectionPool *> &pools()
{
    static auto *all = new std::set<ConnectionPool *>;
    return *all;
}

} // namespace

ConnectionPool::ConnectionPool(ConnectionParams params, int size, vrk::platform::StopRequest *stop)
    : m_params(std::move(params)), m_stop(stop)
{
    for (int i = 0; i < size; ++i) {
        m_slots.push_back(std::make_unique<Slot>());
        m_free.push_back(m_slots.back().get());
    }
    std::lock_guard<std::mutex> lock(poolsMutex());
    pools().insert(this);
}

ConnectionPool::~ConnectionPool()
{
    {
        std::lock_guard<std::mutex> lock(poolsMutex());
        pools().erase(this);
    }
    for (auto &slot : m_slots)
        if (slot->connection)
            PQfinish(slot->connection);
}

ConnectionPool::Slot *ConnectionPool::acquire(std::chrono::milliseconds wait, std::string *error)
{
    Slot *slot = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto stopped = [this] { return m_stop && m_stop->isRequested(); };
        if (m_free.empty() && !stopped()) {
            m_freed.wait_for(lock, wait, [&] { return !m_free.empty() || stopped(); });
            if (stopped()) {
                *error = "stopped: no free database connection";
                return nullptr;
            }
        }
        if (m_free.empty()) {
            *error = stopped() ? "stopped: no free database connection" : "no free database connection";
            return nullptr;
        }
        // An open connection first: opening one may fail while the server
        // takes no new sessions, though those it has still work.
        auto open = std::find_if(m_free.rbegin(), m_free.rend(), [](const Slot *free) {
            return free->connection && PQstatus(free->connection) == CONNECTION_OK;
        });
        auto taken = open != m_free.rend() ? std::prev(open.base()) : std::prev(m_free.end());
        slot = *taken;
        m_free.erase(taken);
    }
    // A connection that the server ended while it sat here still looks open
    // until read. Its last words arrive first and the end of the stream after
    // them, and one read takes only the first, so it takes two (neither
    // blocks) to find out. An idle connection has nothing to read, which one
    // poll tells without reading.
    if (slot->connection && PQstatus(slot->connection) == CONNECTION_OK && hasInput(slot->connection)) {
        for (int read = 0; read < 2 && PQstatus(slot->connection) == CONNECTION_OK; ++read)
            PQconsumeInput(slot->connection);
    }
    if (!slot->connection || PQstatus(slot->connection) != CONNECTION_OK) {
        if (slot->connection)
            PQfinish(slot->connection);
        // A log-in the stop comes into ends at once; one begun after it
        // (the last writes of a stop) has its time limit.
        slot->connection = m_params.open("dbpg", m_stop && m_stop->isRequested() ? nullptr : m_stop, error);
        slot->prepared.assign(size_t(commandCount()), false);
        slot->lockBounded = false;
        slot->lockTimeout.clear();
        if (!slot->connection) {
            release(slot);
            return nullptr;
        }
    }
    return slot;
}

void ConnectionPool::release(Slot *slot)
{
    // A connection still inside a transaction (a batch cut short) would run
    // the next caller's statement in it; it is dropped like a broken one.
    if (slot->connection
        && (PQstatus(slot->connection) != CONNECTION_OK || PQtransactionStatus(slot->connection) != PQTRANS_IDLE)) {
        PQfinish(slot->connection);
        slot->connection = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(slot);
    }
    m_freed.notify_one();
}

void ConnectionPool::wakeWaiters()
{
    // Under the mutex: a waiter between its test and its wait cannot miss it.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_freed.notify_all();
}

void ConnectionPool::stopWaits()
{
    std::lock_guard<std::mutex> lock(poolsMutex());
    for (ConnectionPool *pool : pools())
        pool->wakeWaiters();
}

} // namespace dbpg
