// Waiting for the pool's thread to finish its start-up. The start-up is held
// at a gate so the waiter is known to block before the pool is ready, ends
// or is told to stop; no database is touched before the loop runs.

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "core/update/updatepool.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

namespace {

constexpr int kWaitMs = 30000;

class GatedPool : public vrk::core::UpdatePool
{
public:
    using UpdatePool::UpdatePool;

    enum class StartUp { Succeeds, Throws, EndsQuietly };
    StartUp startUp = StartUp::Succeeds;
    QSemaphore gate;

protected:
    void initialize() override
    {
        if (!gate.tryAcquire(1, kWaitMs))
            throw vrk::Exception(QStringLiteral("gate never opened"));
        switch (startUp) {
        case StartUp::Succeeds:
            UpdatePool::initialize();
            break;
        case StartUp::Throws:
            throw vrk::Exception(QStringLiteral("Package tables are from another version"));
        case StartUp::EndsQuietly:
            exit(0); // the loop returns at once
            break;
        }
    }
};

// A pool on empty folders and stores that are never set up.
struct PoolParts
{
    QTemporaryDir root;
    vrk::update::PackageDatabase engines{vrk::update::ContentType::Engine, QDir(root.path())};
    vrk::update::PackageDatabase databases{vrk::update::ContentType::Database, QDir(root.path())};
    vrk::audit::AuditLog audit;
    GatedPool pool{QDir(root.path()), QDir(root.path()), &engines, &databases, &audit};

    ~PoolParts()
    {
        pool.gate.release(1);
        pool.stop();
    }
};

// waitUntilReady on a thread of its own, so this one can open the gate or
// request the stop.
class Waiter
{
public:
    Waiter(GatedPool &pool, const std::atomic<bool> &stop)
        : m_thread(QThread::create([this, &pool, &stop] {
            try {
                ready = pool.waitUntilReady(stop);
            } catch (const vrk::Exception &e) {
                thrown = e.message();
            }
        }))
    {
        m_thread->start();
    }
    ~Waiter() { m_thread->wait(kWaitMs); }

    bool running() const { return !m_thread->isFinished(); }
    bool ended() { return m_thread->wait(kWaitMs); }

    bool ready = false;
    std::optional<QString> thrown;

private:
    std::unique_ptr<QThread> m_thread;
};

TEST(PoolReadyTest, WaitEndsWithTheStartUpOrTheStopRequest)
{
    enum class Then { OpenGate, RequestStop };
    struct Case
    {
        const char *name;
        GatedPool::StartUp startUp;
        Then then;
        bool ready;
        std::optional<QString> thrown;
    };
    const std::vector<Case> cases{
        {"start-up done", GatedPool::StartUp::Succeeds, Then::OpenGate, true, std::nullopt},
        {"start-up failed", GatedPool::StartUp::Throws, Then::OpenGate, false,
         QStringLiteral("Package tables are from another version")},
        {"thread ended quietly", GatedPool::StartUp::EndsQuietly, Then::OpenGate, false,
         QStringLiteral("The update pool's thread ended before it was ready")},
        {"stop requested", GatedPool::StartUp::Succeeds, Then::RequestStop, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PoolParts parts;
        GatedPool &pool = parts.pool;
        pool.startUp = c.startUp;
        pool.start();
        std::atomic<bool> stop{false};
        Waiter waiter(pool, stop);
        // Held at the gate, the pool is neither ready nor ended.
        EXPECT_EQ(pool.readyState(), 0);
        EXPECT_TRUE(waiter.running());

        if (c.then == Then::OpenGate) {
            pool.gate.release(1);
        } else {
            stop = true;
            pool.wakeReadyWaiters();
        }
        ASSERT_TRUE(waiter.ended());
        EXPECT_EQ(waiter.ready, c.ready);
        EXPECT_EQ(waiter.thrown, c.thrown);
    }
}

TEST(PoolReadyTest, LaterWaitsAnswerAtOnce)
{
    PoolParts parts;
    GatedPool &pool = parts.pool;
    std::atomic<bool> stop{true};
    // Stopping before the pool was even started.
    EXPECT_FALSE(pool.waitUntilReady(stop));

    stop = false;
    pool.start();
    pool.gate.release(1);
    EXPECT_TRUE(pool.waitUntilReady(stop));
    // A pool that was ready stays so once its thread has ended.
    ASSERT_TRUE(pool.stop());
    EXPECT_TRUE(pool.waitUntilReady(stop));
}

} // namespace
