// The module's connection pool against its stop, on a throwaway PostgreSQL:
// a call that waits for a free connection when the stop comes ends without
// one, also when a connection was given back while it waited, since that
// is a cancelled call's and a log-in on it would start over what the stop
// ended. A stop is never taken back: each case runs in a program of its own.
#include "connectionpool.h"
#include "platform/system/stoprequest.h"
#include "support/pg_cluster.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

enum class Waits { Yes, No, CannotSee };

// Whether thread tid of this process is blocked in a futex wait on a word
// inside object: in the pool, its condition's wait, since nothing else
// holds its mutex. Asked of the kernel (/proc/self/task/<tid>/syscall:
// the call's number, then its arguments), so that the test acts only once
// the wait is under way, however slow the machine.
Waits waitsInside(pid_t tid, const void *object, size_t size)
{
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!file.open(QIODevice::ReadOnly))
        return Waits::CannotSee;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    bool numberOk = false;
    bool wordOk = false;
    const long number = fields.value(0).toLong(&numberOk);
    const quintptr word = fields.value(1).toULongLong(&wordOk, 16);
    const auto begin = quintptr(object);
    return numberOk && wordOk && number == SYS_futex && word >= begin && word < begin + size ? Waits::Yes
                                                                                              : Waits::No;
}

TEST(ConnectionPoolTest, AWaitTheStopEndedTakesNoConnectionGivenBackMeanwhile)
{
    test::PgCluster &pg = test::PgClusterEnvironment::cluster();
    const QString dbname = QStringLiteral("dbpg_pool");
    ASSERT_TRUE(pg.createDatabase(dbname)) << pg.lastError().toStdString();
    dbpg::ConnectionParams params;
    params.set("host", pg.host().toStdString());
    params.set("port", std::to_string(pg.port()));
    params.set("user", pg.user().toStdString());
    params.set("password", pg.password().toStdString());
    params.set("dbname", dbname.toStdString());
    vrk::platform::StopRequest stop;
    dbpg::ConnectionPool pool(params, 1, &stop);

    std::string error;
    dbpg::ConnectionPool::Slot *held = pool.acquire(std::chrono::milliseconds(0), &error);
    ASSERT_NE(held, nullptr) << error;

    std::atomic<pid_t> waiterThread{0};
    dbpg::ConnectionPool::Slot *taken = nullptr;
    std::string waitError;
    std::thread waiter([&] {
        waiterThread = pid_t(::syscall(SYS_gettid));
        // Far longer than the case takes: only the stop ends it.
        taken = pool.acquire(std::chrono::minutes(10), &waitError);
    });
    Waits seen = Waits::No;
    const bool waiting = test::waitUntil(
        [&] {
            seen = waiterThread ? waitsInside(waiterThread, &pool, sizeof pool) : Waits::No;
            return seen != Waits::No;
        },
        60000);
    if (seen == Waits::CannotSee) {
        stop.request();
        pool.release(held);
        waiter.join();
        GTEST_SKIP() << "/proc/self/task/<tid>/syscall cannot be read here: the wait cannot be seen to begin";
    }
    ASSERT_TRUE(waiting);

    // The stop, then the connection given back, before the waiter runs again.
    stop.request();
    pool.release(held);
    waiter.join();
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(waitError, "stopped: no free database connection");
    if (taken)
        pool.release(taken);

    // Still there for a call that finds it free: the stop ends only waits.
    dbpg::ConnectionPool::Slot *after = pool.acquire(std::chrono::milliseconds(0), &error);
    EXPECT_NE(after, nullptr) << error;
    if (after)
        pool.release(after);
}

} // namespace
