#pragma once
// A fixed number of libpq connections shared by the calling threads. A call
// borrows one connection for its whole statement, so concurrent zel_invoke
// calls never share a connection (libpq allows one thread per connection).
// Connections open lazily and reopen after they broke, also when the server
// ended one while it sat idle in the pool.
//
// Once the stop given at construction is requested, no acquire waits for a
// slot: a call that finds none free fails. A log-in under way then ends at
// once; one begun afterwards has its time limit. stopWaits() ends the waits
// already under way, in every pool of the process, and a wait the stop
// ended takes no slot, not even one freed meanwhile: that is a cancelled
// call's, and a log-in on it would only start over what the stop ended.

#include "connectionparams.h"

#include <QString>

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrk::platform {
class StopRequest;
}

namespace dbpg {

class ConnectionPool
{
public:
    struct Slot
    {
        PGconn *connection = nullptr;
        std::vector<bool> prepared;
        // The start's lock limit is set on the session (see the module);
        // lockTimeout is the session's lock_timeout then, as the server
        // writes it ("30s").
        bool lockBounded = false;
        QString lockTimeout;
    };

    // stop is not owned and outlives the pool.
    ConnectionPool(ConnectionParams params, int size, vrk::platform::StopRequest *stop);
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    // Waits up to the given time for a free slot with an open connection;
    // null with an error text otherwise.
    Slot *acquire(std::chrono::milliseconds wait, std::string *error);
    // A connection that broke, or that is left inside a transaction, is
    // closed here and reopened by a later acquire.
    void release(Slot *slot);

    // Wakes every acquire that waits in any pool, so that it sees the stop.
    static void stopWaits();

private:
    void wakeWaiters();

    const ConnectionParams m_params;
    vrk::platform::StopRequest *const m_stop;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot *> m_free;
    std::mutex m_mutex;
    std::condition_variable m_freed;
};

} // namespace dbpg
