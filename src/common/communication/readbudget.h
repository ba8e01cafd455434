#pragma once
// A cap on the bytes that a set of channels may hold at once for frames
// they are still gathering. A peer may announce a frame of up to the
// channel's frame limit and send it slowly; without a shared cap every
// connection could hold that much. A channel reserves a frame's whole
// length before it reads the frame's first bytes, so a frame once begun can
// always complete: were bytes granted piecemeal, channels could share out
// the cap between half frames and wait on each other for good. A channel
// whose reservation is refused stops reading (what the peer sends waits in
// the socket and then in the kernel) and tries again once another channel
// gives bytes back.
//
//   auto budget = std::make_shared<vrk::communication::ReadBudget>(256 << 20);
//   channel->setReadBudget(budget);      // on the channel's thread
//   qint64 held = budget->used();        // any thread
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the count and the waiters. A waiter is called after the mutex is
// released, on the thread that gave the bytes back.

#include <QMutex>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

namespace vrk::communication {

class ReadBudget
{
public:
    using Wake = std::function<void()>;

    // limit: the most bytes reserved at once; at least 1.
    explicit ReadBudget(qint64 limit);

    qint64 limit() const { return m_limit; }
    qint64 used() const;

    // Reserves bytes when that many are free. Otherwise wake is registered
    // and called once, the next time bytes are given back (an expired wake
    // is skipped), and the result is false.
    bool reserve(qint64 bytes, const std::weak_ptr<Wake> &wake);
    // Counts bytes in even past the limit, for bytes a channel holds already.
    void force(qint64 bytes);
    void release(qint64 bytes);

private:
    const qint64 m_limit;
    mutable QMutex m_mutex;
    qint64 m_used = 0;
    std::vector<std::weak_ptr<Wake>> m_waiting;
};

} // namespace vrk::communication
