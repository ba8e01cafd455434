#include "connectionpool.h"

#include "commandtable.h"
#include "platform/system/socketinput.h"

#include <algorithm>

namespace dbpg {

namespace {

// Readable also when the server closed the socket; a failed poll counts as
// readable, so the reads still decide.
bool hasInput(PGconn *connection)
{
    return vrk::platform::hasPendingInput(PQsocket(connection));
}

} // namespace

ConnectionPool::ConnectionPool(ConnectionParams params, int size) : m_params(std::move(params))
{
    for (int i = 0; i < size; ++i) {
        m_slots.push_back(std::make_unique<Slot>());
        m_free.push_back(m_slots.back().get());
    }
}

ConnectionPool::~ConnectionPool()
{
    for (auto &slot : m_slots)
        if (slot->connection)
            PQfinish(slot->connection);
}

ConnectionPool::Slot *ConnectionPool::acquire(std::chrono::milliseconds wait, std::string *error)
{
    Slot *slot = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_freed.wait_for(lock, wait, [this] { return !m_free.empty(); })) {
            *error = "no free database connection";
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
        slot->connection = m_params.connect("dbpg");
        slot->prepared.assign(size_t(commandCount()), false);
        if (PQstatus(slot->connection) != CONNECTION_OK) {
            *error = PQerrorMessage(slot->connection);
            PQfinish(slot->connection);
            slot->connection = nullptr;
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

} // namespace dbpg
