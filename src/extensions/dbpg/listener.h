#pragma once
// Delivers LISTEN/NOTIFY events to booked callbacks from one thread of its
// own, over one connection of its own. When that connection drops, every
// booking is told with the event "on_lost_connection"; the listener then
// reconnects once a second and listens again to every booked event, and
// once it listens again every booking is told "on_connection_restored"
// (never at the first connect). Notifications sent in between are lost, so
// a booking that keeps copies reads them again then. Each callback (with
// its context) hears either event once, however many events it booked.
//
// Made with std::make_shared: its thread holds a reference, so a callback
// may drop the last other owner (a handler that sets the module up again)
// without the listener going away under the thread. Owners call stop()
// before letting go.

#include "common/extension/zel_abi.h"
#include "connectionpool.h"
#include "platform/system/wakeupevent.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dbpg {

class Listener : public std::enable_shared_from_this<Listener>
{
public:
    explicit Listener(ConnectionParams params);
    ~Listener();

    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // LISTENs to the event (once per name) and adds the booking; the event
    // is delivered from the moment this returns true.
    bool book(const QString &event, zel_callback callback, void *context, std::string *error);
    // Delivers nothing more; waits for the thread unless called from it.
    void stop();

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
    // Calls each distinct callback and context once with the bare event.
    void tellEveryBooking(const std::vector<Booking> &bookings, const QString &event);

    const ConnectionParams m_params;
    std::mutex m_mutex;
    PGconn *m_connection = nullptr;
    std::vector<Booking> m_bookings;
    std::set<std::string> m_listening;
    // Set when the connection drops; a later connect then owes the bookings
    // "on_connection_restored", which m_restored holds until delivered.
    bool m_lost = false;
    bool m_restored = false;
    vrk::platform::WakeupEvent m_wake;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace dbpg
