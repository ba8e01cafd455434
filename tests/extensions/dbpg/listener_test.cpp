// The module's listening connection on a throwaway PostgreSQL, on a clock the
// test moves by hand: a proof's age is taken as each callback is called, so
// the time spent in the callbacks before it counts.

#include "listener.h"
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

using dbpg::Listener;

// Steady time that moves only when the test says so; read from the
// listener's thread.
class TestTime
{
public:
    Listener::Now now()
    {
        return [this] { return Listener::Clock::time_point(std::chrono::milliseconds(m_ms.load())); };
    }
    void advance(qint64 ms) { m_ms += ms; }

private:
    // At the listener's start: no probe is due before the test moves it.
    std::atomic<qint64> m_ms{0};
};

// What one booking was told of its first proof; the first booking of a
// test moves the clock on before the next is called.
struct Receiver
{
    TestTime *time = nullptr;
    qint64 advanceBy = 0;
    std::mutex *mutex = nullptr;
    std::condition_variable *told = nullptr;
    bool heard = false;
    qint64 ageMs = -1;

    static void callback(QVariantMap *event, void *context)
    {
        auto *self = static_cast<Receiver *>(context);
        if (event->value(QStringLiteral("event")).toString() != QLatin1String("on_connection_proven"))
            return;
        std::lock_guard<std::mutex> lock(*self->mutex);
        if (self->heard)
            return;
        self->heard = true;
        self->ageMs = event->value(QStringLiteral("age_ms")).toLongLong();
        self->time->advance(self->advanceBy);
        self->told->notify_all();
    }
};

TEST(ListenerTest, AProofsAgeCountsTheCallbacksCalledBeforeIt)
{
    const QString dbname = QStringLiteral("listener_age");
    auto &pg = test::PgClusterEnvironment::cluster();
    ASSERT_TRUE(pg.createDatabase(dbname)) << pg.lastError().toStdString();
    dbpg::ConnectionParams params;
    params.set("host", pg.host().toStdString());
    params.set("port", std::to_string(pg.port()));
    params.set("user", pg.user().toStdString());
    params.set("password", pg.password().toStdString());
    params.set("dbname", dbname.toStdString());

    TestTime time;
    std::mutex mutex;
    std::condition_variable told;
    constexpr qint64 kSlowCallbackMs = 5000;
    Receiver slow{&time, kSlowCallbackMs, &mutex, &told};
    Receiver next{&time, 0, &mutex, &told};

    const auto listener = std::make_shared<Listener>(params, time.now());
    std::string error;
    ASSERT_TRUE(listener->book(QStringLiteral("on_connection_proven"), &Receiver::callback, &slow, &error)) << error;
    ASSERT_TRUE(listener->book(QStringLiteral("on_connection_proven"), &Receiver::callback, &next, &error)) << error;
    // Both are booked: the first probe may go.
    time.advance(std::chrono::duration_cast<std::chrono::milliseconds>(Listener::kProbeEvery).count());
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A bound for a broken listener, not a measure: the probe comes
        // back whenever the machine gets to it.
        told.wait_for(lock, std::chrono::seconds(60), [&] { return slow.heard && next.heard; });
    }
    listener->stop();

    ASSERT_TRUE(slow.heard);
    ASSERT_TRUE(next.heard);
    // The test's clock stood still from the probe's sending to the first
    // call: whatever the machine's speed, only the first callback's time
    // lies between the two.
    EXPECT_EQ(slow.ageMs, 0);
    EXPECT_EQ(next.ageMs, kSlowCallbackMs);
}

} // namespace
