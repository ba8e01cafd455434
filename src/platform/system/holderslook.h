#pragma once
// portholders::holdersOf on a thread of its own, for a thread that must keep
// answering while it waits: a look reads the descriptor tables of every
// process, which beside a process of many threads or descriptors takes far
// longer than an answer may wait. One look at a time; its result comes to
// the callback on the thread this object lives on, through its event loop.
// The next look begins only when the caller asks, so looks never run back
// to back by themselves.
//
//   HoldersLook look([&](const portholders::Look &seen) {
//       if (!seen.holders.isEmpty()) retry.start();   // a timer that calls look.start(inodes)
//       else shutPort();
//   });
//   look.start(inodes);
//
// Thread safety: start(), busy() and the destructor on the owner's thread
// only. The destructor cancels a look under way and waits for it: at most
// the read of one descriptor table.

#include "platform/system/portholders.h"

#include <QObject>
#include <QSet>

#include <atomic>
#include <functional>
#include <thread>

namespace vrk::platform {

class HoldersLook : public QObject
{
public:
    using Answer = std::function<void(const portholders::Look &)>;

    explicit HoldersLook(Answer answer, QObject *parent = nullptr);
    ~HoldersLook() override;
    HoldersLook(const HoldersLook &) = delete;
    HoldersLook &operator=(const HoldersLook &) = delete;

    // Begins a look for the holders of inodes (this process left out);
    // false, and nothing begun, while one is under way.
    bool start(const QSet<quint64> &inodes);
    // From start() until its answer has been called.
    bool busy() const { return m_busy; }

private:
    void finish();

    Answer m_answer;
    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    bool m_busy = false;
};

} // namespace vrk::platform
