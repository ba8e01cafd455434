#pragma once
// Wakes a thread that waits on a socket: a loop that sleeps in wait() until
// its connection has input returns at once when another thread calls wake().
// Wake-ups do not count: several before a wait end it once.
//
//   vrk::platform::WakeupEvent event;          // in the owner
//   event.wait(socket, 500);                    // the loop's thread
//   event.clear();                              // before looking at what woke it
//   event.wake();                               // any other thread
//
// Thread safety: wake() from any thread, even while another waits; wait()
// and clear() from the one thread that waits. Holds no lock. An event that
// is never cleared may be waited on by several threads: once woken, every
// wait returns at once.

namespace vrk::platform {

class WakeupEvent
{
public:
    // What a wait watches the descriptor for: input (or its end), or room
    // to write (a connection under way is writable once it is made).
    enum class Direction {
        Read,
        Write,
    };
    enum class Result {
        Woken,
        Ready,
        TimedOut,
    };

    WakeupEvent();
    ~WakeupEvent();

    WakeupEvent(const WakeupEvent &) = delete;
    WakeupEvent &operator=(const WakeupEvent &) = delete;

    // False when the kernel gave no event; wake() then does nothing and
    // wait() only watches the descriptor and the time.
    bool isValid() const { return m_fd >= 0; }

    void wake();
    // Returns once woken, once descriptor (when >= 0) is ready for the
    // direction, has closed or failed, or after timeoutMs. A wake-up stays
    // pending until clear() and wins over a ready descriptor.
    Result wait(int descriptor, int timeoutMs, Direction direction = Direction::Read);
    void clear();

private:
    int m_fd = -1;
};

} // namespace vrk::platform
