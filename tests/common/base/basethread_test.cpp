/*
 * Tests for vrk::BaseThread and vrk::EventLoopThread. Each test drives a small subclass whose job
 * or initialize() either returns or fails, then starts the thread, waits for it and checks that
 * cleanup() ran and what failure() holds. A failure is expected to come back as a plain
 * vrk::Exception that keeps the thrown message and hint. A foreign exception is expected to become
 * a generic text that names the thread. The event-loop tests also expect that a failed
 * initialize() keeps the loop from running, that a throwing slot ends the thread with no Qt
 * warning, and that stop() ends the loop without a failure.
 */
#include "common/base/basethread.h"
#include "common/base/exception.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QRegularExpression>

#include <stdexcept>

namespace {

// job must be set before start(), because work() calls it directly on the worker thread.
class ThrowingThread : public vrk::BaseThread
{
public:
    std::function<void()> job;
    // Written on the worker thread and read only after wait() has returned, so the test sees the
    // final value.
    bool cleanedUp = false;

protected:
    void work() override { job(); }
    void cleanup() override { cleanedUp = true; }
};

TEST(BaseThreadTest, FailureKeptAndCleanupAlwaysRuns)
{
    struct Case
    {
        const char *name;
        std::function<void()> job;
        bool failed;
        QString message; // empty: matched by pattern below
    };
    // A normal return must leave failure() null. The two vrk subclasses must keep their own
    // message. A std::runtime_error is expected to be replaced by the generic text matched below.
    const std::vector<Case> cases{
        {"returns", [] {}, false, {}},
        {"family", [] { throw vrk::RestException(500, "rest broke"); }, true, "rest broke"},
        {"config", [] { throw vrk::MissingKeyException("Required key missing from config: x"); }, true,
         "Required key missing from config: x"},
        {"foreign", [] { throw std::runtime_error("boom"); }, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingThread t;
        t.setObjectName("worker");
        t.job = c.job;
        t.start();
        // Uses ASSERT so that a thread still running after 10 s ends this case before its state is
        // read.
        ASSERT_TRUE(t.wait(10000));
        EXPECT_TRUE(t.cleanedUp);
        ASSERT_EQ(t.failure() != nullptr, c.failed);
        if (!c.failed)
            continue;
        // typeid of the dereferenced pointer gives the dynamic type. Even a thrown RestException
        // must be stored as exactly vrk::Exception.
        EXPECT_EQ(typeid(*t.failure()), typeid(vrk::Exception));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(t.failure()->message(), c.message);
        } else {
            // The thread is expected to appear in its Qt debug form, with its address in lowercase
            // hex and the object name set above.
            const QRegularExpression pattern(
                R"(^Unknown exception occurred on thread , id='vrk::BaseThread\(0x[0-9a-f]+, name = "worker"\)'$)");
            EXPECT_TRUE(pattern.match(t.failure()->message()).hasMatch())
                << t.failure()->message().toStdString();
        }
    }
}

// Each flag picks a way for initialize() to fail. mark_slot is queued from initialize(), so
// enteredLoop becomes true only if the event loop later dispatches events.
class LoopWorker : public vrk::EventLoopThread
{
    Q_OBJECT
public:
    bool failInInit = false;
    bool failWithHint = false;
    bool enteredLoop = false;
    bool cleanedUp = false;

public Q_SLOTS:
    void boom_slot() { throw vrk::Exception("slot failed", "see the slot's log"); }
    void mark_slot() { enteredLoop = true; }

protected:
    // fail() is followed by no return, and the queued call is still posted. The tests nevertheless
    // expect a failure here to keep the loop from running, so enteredLoop stays false.
    void initialize() override
    {
        if (failInInit)
            fail(new vrk::RestException(503, "init failed"));
        if (failWithHint)
            fail(new vrk::Exception("init failed", "see /var/log/init.log"));
        QMetaObject::invokeMethod(this, "mark_slot", Qt::QueuedConnection);
    }
    void cleanup() override { cleanedUp = true; }
};

TEST(EventLoopThreadTest, InitializeFailureSkipsLoop)
{
    LoopWorker w;
    w.failInInit = true;
    w.start();
    ASSERT_TRUE(w.wait(10000));
    EXPECT_FALSE(w.enteredLoop);
    EXPECT_TRUE(w.cleanedUp);
    ASSERT_NE(w.failure(), nullptr);
    EXPECT_EQ(w.failure()->message(), "init failed");
    // A RestException built from only a code and a message has an empty hint.
    EXPECT_TRUE(w.failure()->hint().isEmpty());
}

// fail() keeps the hint of the error it is given: whoever reads the failure
// learns what to look at.
TEST(EventLoopThreadTest, FailureKeepsItsHint)
{
    LoopWorker w;
    w.failWithHint = true;
    w.start();
    ASSERT_TRUE(w.wait(10000));
    EXPECT_FALSE(w.enteredLoop);
    ASSERT_NE(w.failure(), nullptr);
    EXPECT_EQ(w.failure()->message(), "init failed");
    EXPECT_EQ(w.failure()->hint(), "see /var/log/init.log");
}

TEST(EventLoopThreadTest, ExceptionInSlotEndsThreadWithoutQtWarning)
{
    // Static so that the capture-less lambda, which converts to the plain function pointer
    // qInstallMessageHandler takes, can reach it.
    static QStringList warnings;
    warnings.clear();
    auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
        warnings << m;
    });
    LoopWorker w;
    w.start();
    // The call is queued, so boom_slot runs inside the thread's event dispatch once the loop is
    // running, and throws there.
    QMetaObject::invokeMethod(&w, "boom_slot", Qt::QueuedConnection);
    const bool ended = w.wait(10000);
    // The previous handler is restored before any ASSERT can leave the test early.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(ended);
    ASSERT_NE(w.failure(), nullptr);
    EXPECT_EQ(w.failure()->message(), "slot failed");
    EXPECT_EQ(w.failure()->hint(), "see the slot's log");
    EXPECT_TRUE(w.cleanedUp);
    // No Qt message may mention an exception: the slot's throw is expected to end the thread
    // through failure() rather than reach Qt's own reporting.
    for (const QString &m : warnings)
        EXPECT_FALSE(m.contains("exception", Qt::CaseInsensitive)) << m.toStdString();
}

TEST(EventLoopThreadTest, StopEndsLoop)
{
    LoopWorker w;
    w.start();
    // stop() is expected to return true once the loop has ended, with no failure recorded and
    // cleanup still run.
    EXPECT_TRUE(w.stop());
    EXPECT_EQ(w.failure(), nullptr);
    EXPECT_TRUE(w.cleanedUp);
}

// The first call, with the flag set, starts the thread and clears the flag. The second, on a
// thread already running, must leave the flag set again untouched.
TEST(StartThreadIfNotRunningTest, RunningThreadIsLeftAlone)
{
    LoopWorker w;
    std::atomic<bool> stopFlag{true};
    vrk::startThreadIfNotRunning(&w, stopFlag);
    EXPECT_FALSE(stopFlag.load());
    ASSERT_TRUE(w.isRunning());

    stopFlag = true;
    vrk::startThreadIfNotRunning(&w, stopFlag);
    EXPECT_TRUE(stopFlag.load());
    // Stops the thread so that w is not destroyed while it is still running.
    EXPECT_TRUE(w.stop());
}

} // namespace

#include "basethread_test.moc"
