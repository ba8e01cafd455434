#pragma once
// Timers of the quarantine senders (vrk::core::Cloud, vrk::core::Sandbox).
//
//   m_checkTimer = makeSenderTimer(this, "check");   // in the constructor
//   m_checkTimer->setInterval(senderIntervalMs(sendIntervalSeconds));
//
// Thread safety: makeSenderTimer runs on the thread that builds the sender.

#include <QObject>
#include <QTimer>

#include <limits>

namespace vrk::core {

// A repeating timer owned by sender, which already lives on its own thread
// (a child must be made on its parent's thread, so it is moved there
// first). Named, so that it can be found among the sender's children.
inline QTimer *makeSenderTimer(QObject *sender, const char *name)
{
    auto *timer = new QTimer;
    timer->setObjectName(QLatin1String(name));
    timer->moveToThread(sender->thread());
    timer->setParent(sender);
    return timer;
}

// An interval in seconds as timer milliseconds: at least 1 s, since a 0 ms
// timer would spin and flood the receiver, and at most what QTimer takes.
inline int senderIntervalMs(qint64 seconds)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    if (seconds <= 1)
        return 1000;
    if (seconds > kMax / 1000)
        return kMax;
    return int(seconds * 1000);
}

} // namespace vrk::core
