#pragma once
// How a class's blocking public calls reach the thread that owns it: the
// call runs there, and a caller on another thread waits for its answer.
//
//   OwnerCall m_calls{this};      // a member of the owner
//   return m_calls.ask(QString(), &Pool::folder_slot, &Pool::folder_signal, id, OwnerCall::answer);
//   m_calls.run([&] { m_cache.clear(); });
//
// Thread contract: on the owner's thread a call runs directly, so a call
// made from inside another owner call never waits on itself. From another
// thread it is a blocking queued call (the owner's signal, connected with
// Qt::BlockingQueuedConnection to its slot, or the callable posted the same
// way): it keeps its place among the events already queued to the owner,
// and the answers may live in the caller's frame. When the owner's thread
// is not running, or the owner closed the calls, nothing is posted and the
// answers keep their starting values, at once. A waiting caller is released
// when its call has run, when the owner is destroyed (Qt drops the posted
// call unrun), or by close(), which serves the calls already posted. An
// owner whose loop can end while others still call it closes there; without
// that, such a caller waits until the owner is destroyed or moves to a
// thread that runs. Never logs: the logger is built on this folder.

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QReadWriteLock>
#include <QThread>

#include <atomic>
#include <type_traits>
#include <utility>

namespace vrk {

class OwnerCall
{
public:
    // Where a slot called through ask() takes the pointer to the answer.
    struct AnswerPointer
    {
    };
    static constexpr AnswerPointer answer{};

    explicit OwnerCall(QObject *owner)
        : m_owner(owner)
    {
    }
    // Drops the calls still waiting, as Qt would once the owner is gone,
    // but while the gate their callers hold still exists.
    ~OwnerCall()
    {
        m_closed.store(true, std::memory_order_release);
        while (!m_gate.tryLockForWrite()) {
            QCoreApplication::removePostedEvents(m_owner, QEvent::MetaCall);
            QThread::yieldCurrentThread();
        }
        m_gate.unlock();
    }
    OwnerCall(const OwnerCall &) = delete;
    OwnerCall &operator=(const OwnerCall &) = delete;

    bool onOwnerThread() const { return QThread::currentThread() == m_owner->thread(); }

    // The owner's thread runs and the calls are open.
    bool ownerRunning() const
    {
        const QThread *thread = m_owner->thread();
        return thread && thread->isRunning() && !m_closed.load(std::memory_order_acquire);
    }

    // The owner closed the calls (close() without a later open()).
    bool closed() const { return m_closed.load(std::memory_order_acquire); }

    // Owner's thread, as its loop starts again after a close().
    void open() { m_closed.store(false, std::memory_order_release); }

    // Owner's thread, once its loop has ended: later calls answer at once,
    // and those let in before are served here, as no loop will take them.
    void close()
    {
        m_closed.store(true, std::memory_order_release);
        while (!m_gate.tryLockForWrite()) {
            QCoreApplication::sendPostedEvents(m_owner, QEvent::MetaCall);
            QThread::yieldCurrentThread();
        }
        m_gate.unlock();
    }

    // direct() on the owner's thread; from another, handOver(), which must
    // block until the owner's thread has run the call. True when either ran.
    template <typename Direct, typename HandOver>
    bool reach(Direct &&direct, HandOver &&handOver) const
    {
        if (onOwnerThread()) {
            direct();
            return true;
        }
        // Held until the call has run, so close() knows who still waits.
        QReadLocker gate(&m_gate);
        if (!ownerRunning())
            return false;
        handOver();
        return true;
    }

    // A callable with no signal of its own.
    template <typename Call>
    bool run(Call &&call) const
    {
        const auto invoke = [&call] { call(); };
        return reach(invoke, [&] { QMetaObject::invokeMethod(m_owner, invoke, Qt::BlockingQueuedConnection); });
    }

    // The slot with args on the owner's thread, else the signal (connected
    // blocking queued to it) with the same args; answers go through the
    // pointers or references among args.
    template <typename SlotOwner, typename R, typename... P, typename SignalOwner, typename RS, typename... S,
              typename... A>
    bool call(R (SlotOwner::*slot)(P...), RS (SignalOwner::*signal)(S...), A &&...args) const
    {
        return reach([&] { (static_cast<SlotOwner *>(m_owner)->*slot)(args...); },
                     [&] { emit(static_cast<SignalOwner *>(m_owner)->*signal)(args...); });
    }

    // call() with OwnerCall::answer among args standing for a pointer to a
    // value that starts as fallback; answers that value.
    template <typename T, typename SlotOwner, typename R, typename... P, typename SignalOwner, typename RS,
              typename... S, typename... A>
    T ask(T fallback, R (SlotOwner::*slot)(P...), RS (SignalOwner::*signal)(S...), A &&...args) const
    {
        T value = std::move(fallback);
        call(slot, signal, answerOr(&value, std::forward<A>(args))...);
        return value;
    }

private:
    template <typename T, typename A>
    static decltype(auto) answerOr(T *value, A &&arg)
    {
        if constexpr (std::is_same_v<std::decay_t<A>, AnswerPointer>)
            return value;
        else
            return std::forward<A>(arg);
    }

    QObject *const m_owner;
    // Read-held by each caller from another thread until its call has run.
    mutable QReadWriteLock m_gate;
    std::atomic<bool> m_closed{false};
};

} // namespace vrk
