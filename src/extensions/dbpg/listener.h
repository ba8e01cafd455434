#pragma once
// Delivers LISTEN/NOTIFY events to booked callbacks from one thread of its
// own, over one connection of its own. When that connection drops, every
// booking is told with the event "on_lost_connection"; the listener then
// reconnects once a second and listens again to every booked event.

#include "common/extension/zel_abi.h"
#include "connectionpool.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dbpg {

class Listener
{
public:
    explicit Listener(ConnectionParams params);
    ~Listener();

    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // LISTENs to the event (once per name) and adds the booking; the event
    // is delivered from the moment this returns true.
    bool book(const QString &event, zel_callback callback, void *context, std::string *error);

private:
    struct Booking
    {
        std::string event;
        zel_callback callback;
        void *context;
    };

    void run();
    bool connectLocked(std::string *error);
    bool listenLocked(const std::string &event, std::string *error);
    void wake();

    const ConnectionParams m_params;
    std::mutex m_mutex;
    PGconn *m_connection = nullptr;
    std::vector<Booking> m_bookings;
    std::set<std::string> m_listening;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace dbpg
