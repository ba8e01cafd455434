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
// A connection that stays open can still be dead: a stopped server process,
// or a firewall that dropped the idle connection, delivers nothing and says
// nothing. So once a second the listener sends a notification to itself on
// a channel of its own and waits for it to come back. The server delivers
// notifications in commit order, so when it is back every change committed
// before it was sent has been delivered. Bookings of "on_connection_proven"
// are then told, with "age_ms" the time since that probe was sent, taken as
// each callback is called: the time spent in the callbacks before it counts
// too, so that a receiver that subtracts the age from its own clock lands on
// the probe's sending, never after it. A cache of database state answers
// only while that proof is recent. A probe not back within kProbeWait counts
// as a lost connection.
//
// Made with std::make_shared: its thread holds a reference, so a callback
// may drop the last other owner (a handler that sets the module up again)
// without the listener going away under the thread. Owners call stop()
// before letting go.

#include "common/extension/zel_abi.h"
#include "connectionparams.h"
#include "platform/system/wakeupevent.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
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
    using Clock = std::chrono::steady_clock;
    // The time the probes are sent, waited for and aged on; tests pass
    // their own.
    using Now = std::function<Clock::time_point()>;

    static constexpr auto kProbeEvery = std::chrono::seconds(1);
    static constexpr auto kProbeWait = std::chrono::seconds(10);

    explicit Listener(ConnectionParams params, Now now = Now());
    ~Listener();

    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // LISTENs to the event (once per name) and adds the booking; the event
    // is delivered from the moment this returns true. "on_connection_proven"
    // is the listener's own and needs no LISTEN.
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

    struct Event
    {
        // Empty for a proof: it goes to the bookings of the proof event,
        // each told the age of the probe sent at probeSent.
        std::string channel;
        QVariantMap message;
        Clock::time_point probeSent;
    };

    void run();
    bool connectLocked(std::string *error);
    bool listenLocked(const std::string &event, std::string *error);
    // Sends the next probe when one is due; false when the send failed.
    bool probeLocked(Clock::time_point now);
    // Reads what arrived; false when the connection broke.
    bool readLocked(std::vector<Event> *events, Clock::time_point now);
    // How long the loop may sleep before the next probe is due.
    int waitMsLocked(Clock::time_point now) const;
    void wake();
    // Calls each distinct callback and context once with the message, only
    // those booked for the event when one is given; with probeSent, each
    // message carries "age_ms" as of its call.
    void tellEachCallback(const std::vector<Booking> &bookings, const QVariantMap &message,
                          const std::string &bookedEvent = std::string(),
                          const Clock::time_point *probeSent = nullptr);

    const ConnectionParams m_params;
    const Now m_now;
    std::mutex m_mutex;
    PGconn *m_connection = nullptr;
    std::vector<Booking> m_bookings;
    std::set<std::string> m_listening;
    // Set when the connection drops; a later connect then owes the bookings
    // "on_connection_restored", which m_restored holds until delivered.
    bool m_lost = false;
    bool m_restored = false;
    // The probe channel of the current connection, named after its server
    // process, and the probe under way.
    std::string m_probeChannel;
    std::string m_probePayload;
    quint64 m_probeCount = 0;
    bool m_probing = false;
    Clock::time_point m_probeSent;
    vrk::platform::WakeupEvent m_wake;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace dbpg
