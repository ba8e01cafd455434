#include "common/threads/modulethreads.h"

#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;

// Counts the queued calls that reach it; a marker event posted after them
// ends its run, so every call sent before the marker has been counted. It
// lives in itself, as the program's event-loop threads do, or on the test's
// thread.
class CountingThread : public QThread
{
public:
    static const QEvent::Type Marker = static_cast<QEvent::Type>(QEvent::User + 1);

    explicit CountingThread(bool livesInItself)
    {
        if (livesInItself)
            moveToThread(this);
    }

    std::atomic<int> calls{0};
    std::atomic<int> callsOffHome{0};
    std::atomic<int> starts{0};
    std::atomic<bool> markerSeen{false};

protected:
    void run() override
    {
        ++starts;
        // Each quit ends one exec (or makes the next return at once).
        for (int i = 0; i < 64 && !markerSeen; ++i)
            exec();
    }

    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::MetaCall) {
            ++calls;
            if (QThread::currentThread() != thread())
                ++callsOffHome;
        } else if (e->type() == Marker) {
            markerSeen = true;
            exit();
            return true;
        }
        return QThread::event(e);
    }
};

// Ends the threads that still run and delivers the application quits their
// ends queued, so none of them ends a later test's loop.
void finish(const std::vector<CountingThread *> &threads)
{
    for (CountingThread *t : threads)
        QCoreApplication::postEvent(t, new QEvent(CountingThread::Marker));
    for (CountingThread *t : threads) {
        EXPECT_TRUE(test::waitUntil([t] { return !t->isRunning(); }, kWaitMs));
        EXPECT_TRUE(t->wait(kWaitMs));
    }
    QCoreApplication::sendPostedEvents();
}

// Runs the application's loop; false when the safety timer had to end it.
bool applicationQuitByItself()
{
    bool timedOut = false;
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    safety.start(kWaitMs);
    QCoreApplication::exec();
    return !timedOut;
}

void emitAboutToQuit()
{
    QMetaMethod::fromSignal(&QCoreApplication::aboutToQuit).invoke(QCoreApplication::instance(), Qt::DirectConnection);
}

TEST(ModuleThreadsTest, EachStartLogsItsLineAndStartsTheList)
{
    struct Case
    {
        const char *name;
        void (vrk::ModuleThreads::*start)();
        quint64 id;
        QString message;
    };
    const std::vector<Case> cases{
        {"first init", &vrk::ModuleThreads::startFirstInit, 4078, "Starting first init module"},
        {"normal", &vrk::ModuleThreads::start, 158, "Starting module"},
        {"no database", &vrk::ModuleThreads::startNoDB, 4457, "Starting no-DB init module"},
    };
    for (const Case &c : cases) {
        for (const bool empty : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (empty ? ", empty list" : ", one thread"));
            test::LogCapture capture;
            CountingThread thread(true);
            vrk::ModuleThreads threads(QStringLiteral("core"));
            if (!empty)
                threads.addThread(&thread);

            (threads.*c.start)();

            const auto entries = capture.entries();
            ASSERT_EQ(entries.size(), 1) << capture.joined().toStdString();
            EXPECT_EQ(entries[0].id, c.id);
            EXPECT_EQ(entries[0].level, Log::LevelInfo);
            EXPECT_EQ(entries[0].category, "common.base");
            EXPECT_EQ(entries[0].message, c.message);
            ASSERT_EQ(entries[0].fields.size(), 1);
            EXPECT_EQ(entries[0].field("name"), "core");
            EXPECT_EQ(thread.isRunning(), !empty);
            finish({&thread});
        }
    }
}

TEST(ModuleThreadsTest, EndOfAnyListedThreadQuitsTheApplication)
{
    struct Case
    {
        const char *name;
        std::function<void(QThread &)> end; // null: its work returns by itself
    };
    const std::vector<Case> cases{
        {"loop told to quit", [](QThread &t) { t.quit(); }},
        {"work that returns", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CountingThread first(true);
        CountingThread last(false);
        std::unique_ptr<QThread> ending(c.end ? new QThread : QThread::create([] {}));
        vrk::ModuleThreads threads(QStringLiteral("core"));
        threads.addThread(&first);
        threads.addThread(ending.get());
        threads.addThread(&last);
        threads.start();
        if (c.end)
            c.end(*ending);

        EXPECT_TRUE(applicationQuitByItself());
        EXPECT_TRUE(ending->wait(kWaitMs));
        finish({&first, &last});
    }
}

// Ends as soon as it runs, and tells whether its end was tied to anything
// only after it had been started: an end that comes before the tie quits
// nothing, however seldom a start gives it the chance.
class EndsAtOnce : public QThread
{
public:
    std::atomic<int> tiedAfterStart{0};
    std::atomic<int> tied{0};

protected:
    void run() override {}

    void connectNotify(const QMetaMethod &signal) override
    {
        if (signal == QMetaMethod::fromSignal(&QThread::finished)) {
            ++tied;
            if (isRunning() || isFinished())
                ++tiedAfterStart;
        }
        QThread::connectNotify(signal);
    }
};

TEST(ModuleThreadsTest, AThreadThatEndsAtOnceIsTiedToTheQuitBeforeItStarts)
{
    EndsAtOnce ending;
    CountingThread other(true);
    vrk::ModuleThreads threads(QStringLiteral("core"));
    threads.addThread(&other);
    threads.addThread(&ending);
    threads.start();
    EXPECT_EQ(ending.tied, 1);
    EXPECT_EQ(ending.tiedAfterStart, 0);
    EXPECT_TRUE(applicationQuitByItself());
    EXPECT_TRUE(ending.wait(kWaitMs));
    finish({&other});
}

TEST(ModuleThreadsTest, AboutToQuitQuitsEachThreadOncePerAddition)
{
    // A thread living in itself is told on its own thread; one living on the
    // owner's thread is told by the owner's loop.
    for (const bool livesInItself : {true, false}) {
        SCOPED_TRACE(livesInItself ? "lives in itself" : "lives on the owner's thread");
        CountingThread once(livesInItself);
        CountingThread twice(livesInItself);
        vrk::ModuleThreads threads(QStringLiteral("core"));
        threads.addThread(&once);
        threads.addThread(&twice);
        threads.addThread(&twice);
        threads.start();

        emitAboutToQuit();
        // Queued: the owner's loop has not run yet. (A thread living in
        // itself may already have taken its calls.)
        if (!livesInItself) {
            EXPECT_EQ(once.calls, 0);
            EXPECT_EQ(twice.calls, 0);
        }
        finish({&once, &twice});
        EXPECT_EQ(once.calls, 1);
        EXPECT_EQ(twice.calls, 2);
        EXPECT_EQ(once.callsOffHome, 0);
        EXPECT_EQ(twice.callsOffHome, 0);
    }
}

TEST(ModuleThreadsTest, SecondStartStartsAddedThreadsAndLeavesRunningOnes)
{
    test::LogCapture capture;
    CountingThread early(true);
    CountingThread late(true);
    vrk::ModuleThreads threads(QStringLiteral("core"));
    threads.addThread(&early);
    threads.startFirstInit();
    ASSERT_TRUE(test::waitUntil([&] { return early.starts == 1; }, kWaitMs));
    EXPECT_FALSE(late.isRunning());

    threads.addThread(&late);
    threads.start();
    ASSERT_TRUE(test::waitUntil([&] { return late.starts == 1; }, kWaitMs));
    EXPECT_TRUE(early.isRunning());
    EXPECT_EQ(early.starts, 1);
    EXPECT_EQ(threads.threads(), (QList<QThread *>{&early, &late}));
    ASSERT_TRUE(capture.contains(4078));
    ASSERT_TRUE(capture.contains(158));

    // The thread connected to the application's quit twice still quits it.
    QCoreApplication::postEvent(&early, new QEvent(CountingThread::Marker));
    EXPECT_TRUE(applicationQuitByItself());
    finish({&early, &late});
}

} // namespace
