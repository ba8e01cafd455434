#pragma once
// A fixed number of libpq connections shared by the calling threads. A call
// borrows one connection for its whole statement, so concurrent zel_invoke
// calls never share a connection (libpq allows one thread per connection).
// Connections open lazily and reopen after they broke, also when the server
// ended one while it sat idle in the pool.

#include "connectionparams.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dbpg {

class ConnectionPool
{
public:
    struct Slot
    {
        PGconn *connection = nullptr;
        std::vector<bool> prepared;
    };

    ConnectionPool(ConnectionParams params, int size);
    ~ConnectionPool();

    // Waits up to the given time for a free slot with an open connection;
    // null with an error text otherwise.
    Slot *acquire(std::chrono::milliseconds wait, std::string *error);
    // A connection that broke, or that is left inside a transaction, is
    // closed here and reopened by a later acquire.
    void release(Slot *slot);

private:
    const ConnectionParams m_params;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot *> m_free;
    std::mutex m_mutex;
    std::condition_variable m_freed;
};

} // namespace dbpg
