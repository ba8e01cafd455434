/*
 * Tests OwnerCall, which serves calls on the thread where its owner QObject lives. Owner routes
 * value() through ask(). On the owner's own thread the slot runs directly, and from another thread
 * the signal is delivered blocking queued. When the owner thread never started or has finished, or
 * the calls were closed, ask() returns kFallback and the slot does not run. ranOn, order and a
 * MetaCall event counter record where and in what order the slot ran, and semaphores hold threads
 * at fixed points so that each case is reached deterministically.
 */
#include "common/base/ownercall.h"

#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using vrk::OwnerCall;

// ask() answers this when the slot did not run; it differs from every 40 + add answer used here.
constexpr int kFallback = -1;

// An owner as the classes that use OwnerCall have one: an answering slot,
// and its signal connected blocking queued to it.
class Owner : public QObject
{
    Q_OBJECT

public:
    Owner()
    {
        // First, so it runs on the caller's thread before the call waits.
        connect(
            this, &Owner::value_signal, this,
            [this](int, int *) {
                // posting is released once the signal has been emitted, which tells a test that
                // the call is on its way.
                if (posting)
                    posting->release();
            },
            Qt::DirectConnection);
        connect(this, &Owner::value_signal, this, &Owner::value_slot, Qt::BlockingQueuedConnection);
    }

    // value(2) answers 42 when the slot runs and kFallback otherwise.
    int value(int add)
    {
        return calls.ask(kFallback, &Owner::value_slot, &Owner::value_signal, add, OwnerCall::answer);
    }

    OwnerCall calls{this};
    QSemaphore *posting = nullptr;
    // Run inside the slot, where tests use it to make nested calls.
    std::function<void()> inside;
    // Atomic because the slot writes it on the owner thread while the test reads it on its own
    // thread.
    std::atomic<QThread *> ranOn{nullptr};
    QStringList order;

signals:
    void value_signal(int add, int *answer);

public slots:
    void value_slot(int add, int *answer)
    {
        ranOn = QThread::currentThread();
        order.append(QStringLiteral("call"));
        if (inside)
            inside();
        *answer = 40 + add;
    }
};

// Counts the QEvent::MetaCall events that reach the owner, which is how queued calls arrive;
// returning false lets each event through.
class MetaCallCounter : public QObject
{
public:
    using QObject::QObject;
    std::atomic<int> count{0};

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
};

enum class Where {
    OwnerThread,
    AnotherThread,
    NeverStarted,
    Finished,
    Closed,
};

struct WhereRow
{
    const char *name;
    Where where;
    int answer;
    bool ran;
    // Expected MetaCall events for one value() and one run(): 2 when both cross threads, 0 when
    // they run directly or not at all.
    int metaCalls;
};

// Every way a call can find its owner, with what ask() and run() answer.
TEST(OwnerCall, AnswersByWhereTheOwnerIs)
{
    const WhereRow rows[] = {
        {"called on the owner thread runs directly", Where::OwnerThread, 42, true, 0},
        {"called from another thread waits for the owner thread", Where::AnotherThread, 42, true, 2},
        {"owner thread never started answers the fallback", Where::NeverStarted, kFallback, false, 0},
        {"owner thread finished answers the fallback", Where::Finished, kFallback, false, 0},
        {"calls closed answers the fallback", Where::Closed, kFallback, false, 0},
    };
    for (const WhereRow &row : rows) {
        SCOPED_TRACE(row.name);
        auto owner = std::make_unique<Owner>();
        auto *counter = new MetaCallCounter(owner.get());
        owner->installEventFilter(counter);
        QSemaphore closed;
        QSemaphore hold;
        std::unique_ptr<QThread> thread;
        if (row.where == Where::Closed) {
            // The Closed thread has no event loop: it closes the calls, signals that, then waits
            // on hold so the thread is still running when the call is made.
            thread.reset(QThread::create([&] {
                owner->calls.close();
                closed.release();
                hold.acquire();
            }));
        } else {
            thread = std::make_unique<QThread>();
        }
        if (row.where != Where::OwnerThread)
            owner->moveToThread(thread.get());
        if (row.where == Where::AnotherThread || row.where == Where::Closed)
            thread->start();
        // Started and then stopped, so the owner sits on a thread that no longer runs.
        if (row.where == Where::Finished) {
            thread->start();
            thread->quit();
            ASSERT_TRUE(thread->wait());
        }
        if (row.where == Where::Closed)
            closed.acquire();

        EXPECT_EQ(owner->value(2), row.answer);
        bool ran = false;
        EXPECT_EQ(owner->calls.run([&] { ran = true; }), row.ran);
        EXPECT_EQ(ran, row.ran);
        QThread *expectedThread = row.where == Where::OwnerThread ? QThread::currentThread() : thread.get();
        EXPECT_EQ(owner->ranOn.load(), row.ran ? expectedThread : nullptr);
        EXPECT_EQ(counter->count.load(), row.metaCalls);

        // Frees the Closed thread so that quit and wait can finish; a thread that was never
        // started also passes wait.
        hold.release();
        thread->quit();
        ASSERT_TRUE(thread->wait());
        owner.reset();
    }
}

// A blocking queued call keeps its place behind work queued before it.
TEST(OwnerCall, CallFromAnotherThreadRunsAfterWorkQueuedBeforeIt)
{
    QThread thread;
    auto *owner = new Owner;
    owner->moveToThread(&thread);
    thread.start();

    QSemaphore busy;
    QSemaphore release;
    QSemaphore posting;
    owner->posting = &posting;
    // Occupies the owner thread until release is freed, so everything queued after it waits behind
    // it.
    QMetaObject::invokeMethod(
        owner,
        [&] {
            busy.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    busy.acquire();
    QMetaObject::invokeMethod(owner, [owner] { owner->order.append(QStringLiteral("queued")); }, Qt::QueuedConnection);

    int answer = 0;
    std::unique_ptr<QThread> caller(QThread::create([&] { answer = owner->value(1); }));
    caller->start();
    // Waits until value() has emitted its signal, so the blocking queued call sits behind the
    // queued append before the owner thread is let go.
    posting.acquire();
    release.release();
    ASSERT_TRUE(caller->wait());

    EXPECT_EQ(answer, 41);
    QStringList order;
    // order is copied on the owner thread, where the slot writes it.
    owner->calls.run([&] { order = owner->order; });
    EXPECT_EQ(order, (QStringList{"queued", "call"}));

    // The owner is deleted as its thread finishes rather than from this thread.
    QObject::connect(&thread, &QThread::finished, owner, &QObject::deleteLater);
    thread.quit();
    ASSERT_TRUE(thread.wait());
}

struct EndRow
{
    const char *name;
    bool destroy;    // else close()
    int answer;
};

// The owner's thread takes no more events while a caller waits: it either
// destroys the owner (Qt drops the call unrun) or closes the calls (which
// serves it). Neither leaves the caller waiting.
TEST(OwnerCall, CallerWaitingWhenTheOwnerEndsIsReleased)
{
    const EndRow rows[] = {
        {"owner destroyed", true, kFallback},
        {"calls closed", false, 42},
    };
    for (const EndRow &row : rows) {
        SCOPED_TRACE(row.name);
        QSemaphore posting;
        auto *owner = new Owner;
        owner->posting = &posting;
        // No event loop: only the end below can answer the caller.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // Waits until the caller's signal has been emitted, so the call is pending when the
            // owner ends.
            posting.acquire();
            if (row.destroy) {
                delete owner;
            } else {
                owner->calls.close();
                delete owner;
            }
        }));
        owner->moveToThread(thread.get());
        thread->start();

        int answer = 0;
        std::unique_ptr<QThread> caller(QThread::create([&] { answer = owner->value(2); }));
        caller->start();
        ASSERT_TRUE(caller->wait());
        ASSERT_TRUE(thread->wait());
        EXPECT_EQ(answer, row.answer);
    }
}

// A call made from inside an owner call is on the owner thread already.
TEST(OwnerCall, CallFromInsideAnOwnerCallRunsDirectly)
{
    QThread thread;
    auto *owner = new Owner;
    owner->moveToThread(&thread);
    thread.start();

    int nested = 0;
    int depth = 0;
    // The depth guard lets only the first slot run call value(1); a queued call that waits on its
    // own thread could never be served, so that nested call must run directly and give 41.
    owner->inside = [&] {
        if (depth++ == 0)
            nested = owner->value(1);
    };
    EXPECT_EQ(owner->value(2), 42);
    EXPECT_EQ(nested, 41);

    bool innerRan = false;
    // Nested run() calls must likewise run directly on the owner thread.
    EXPECT_TRUE(owner->calls.run([&] { owner->calls.run([&] { innerRan = true; }); }));
    EXPECT_TRUE(innerRan);

    QObject::connect(&thread, &QThread::finished, owner, &QObject::deleteLater);
    thread.quit();
    ASSERT_TRUE(thread.wait());
}

} // namespace

#include "ownercall_test.moc"
