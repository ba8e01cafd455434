// Failure and crash counters against the production versions, the daily
// report's schedule on an injected clock, and the calls other threads use
// to read the counters and free the testing gate.

#include "core_pool_fixture.h"

#include "common/base/vrkevent.h"
#include "common/log/qstring_printer.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QThread>

namespace {

using test::CorePoolFixture;
namespace PackageState = vrk::update::PackageState;

// The milliseconds in one day, 24 × 60 × 60 × 1000 = 86,400,000. It is both the daily report
// interval and the wrap used when the report time has already passed today.
constexpr int kDayMs = 86400000;

// "id version failed/crashed" per entry, in map order.
QStringList flatten(const vrk::core::FailureStats &stats)
{
    QStringList lines;
    // The outer map is keyed by engine id and the inner map by version. Each entry holds the
    // failed and crashed counts, so two failures and one crash of both_3_windows at 2.0 becomes
    // "both_3_windows 2.0 2/1".
    for (auto engine = stats.cbegin(); engine != stats.cend(); ++engine) {
        for (auto version = engine->cbegin(); version != engine->cend(); ++version)
            lines << QStringLiteral("%1 %2 %3/%4")
                         .arg(engine.key(), version.key())
                         .arg(version->failed)
                         .arg(version->crashed);
    }
    return lines;
}

// Gives the shared fixture this suite's name. It also adds helpers that reach the pool's clock,
// its report timer and the events it delivers.
class StatisticsTest : public CorePoolFixture
{
protected:
    StatisticsTest() : CorePoolFixture(QStringLiteral("statistics")) {}

    static PackageSpec version(const char *v)
    {
        PackageSpec spec;
        spec.version = QString::fromLatin1(v);
        return spec;
    }

    // invokeMethod returns at once, without waiting for the slot. The counts are read later
    // through failureStatistics.
    void crashed(const QString &engineId)
    {
        // As the core's crash notice reaches it: queued to the pool's thread.
        QMetaObject::invokeMethod(pool.get(), "engineCrashed_slot", Qt::QueuedConnection, Q_ARG(QString, engineId));
    }

    // Fixes the pool's clock to one day at the given time. The format includes milliseconds, so a
    // case such as 10:30:20.250 shortens the interval by exactly 20,250 ms.
    void setClock(const char *hhmmss)
    {
        onPool([&] { pool->now = QDateTime(QDate(2026, 3, 10), QTime::fromString(hhmmss, "HH:mm:ss.zzz")); });
    }

    // The -1 defaults stand out if onPool never filled the fields in.
    struct TimerState
    {
        bool active = false;
        int interval = -1;
        int remaining = -1;
    };
    // The timer lives on the pool's thread, so its state is read there.
    TimerState reportTimer()
    {
        TimerState state;
        onPool([&] {
            state.active = pool->reportTimer.isActive();
            state.interval = pool->reportTimer.interval();
            state.remaining = pool->reportTimer.remainingTime();
        });
        return state;
    }

    // The events delivered within about two seconds, once one has come.
    QVector<test::EventRecorder::Got> awaitEvents()
    {
        QVector<test::EventRecorder::Got> got;
        // Makes up to 200 tries, 10 ms apart. Each try first gives the pool's thread a turn with
        // an empty job, and the loop stops as soon as anything has been recorded.
        for (int i = 0; i < 200 && got.isEmpty(); ++i) {
            onPool([] {});
            got = events.take();
            if (got.isEmpty())
                QThread::msleep(10);
        }
        return got;
    }
};

// Only versions in production are counted. both_3_windows gets 2 failures and 1 crash, recorded
// under engine 2.0 and under database 7.1. engineonly_3_windows gets its one failure under engine
// 2.1 only, because its database is staging. none_3_windows and the unknown id leave no entry.
TEST_F(StatisticsTest, CountsAgainstTheVersionsInProduction)
{
    const QString both = QStringLiteral("both_3_windows");
    const QString engineOnly = QStringLiteral("engineonly_3_windows");
    const QString none = QStringLiteral("none_3_windows");
    addPackage(Kind::Engine, both, PackageState::Production, version("2.0"));
    addPackage(Kind::Database, both, PackageState::Production, version("7.1"));
    addPackage(Kind::Engine, engineOnly, PackageState::Production, version("2.1"));
    addPackage(Kind::Database, engineOnly, PackageState::Staging, version("8.0"));
    addPackage(Kind::Engine, none, PackageState::Staging, version("1.0"));
    addPackage(Kind::Database, none, PackageState::Downloaded, version("1.0"));

    // both_3_windows is listed twice, so its failed count reaches 2.
    for (const QString &id : {both, both, engineOnly, none})
        emit pool->increaseEngineFailedStat_signal(id);
    for (const QString &id : {both, none, QStringLiteral("unknown_3_windows")})
        crashed(id);

    const vrk::core::FailureStatistics stats = pool->failureStatistics();
    EXPECT_EQ(flatten(stats.engineStats),
              QStringList({QStringLiteral("both_3_windows 2.0 2/1"), QStringLiteral("engineonly_3_windows 2.1 1/0")}));
    EXPECT_EQ(flatten(stats.databaseStats), QStringList{QStringLiteral("both_3_windows 7.1 2/1")});
}

// Writes one entry into each of the four maps on the pool's thread. The copy must then carry all
// four. After stop() the call returns empty maps.
TEST_F(StatisticsTest, FailureStatisticsCopiesAllFourMaps)
{
    onPool([&] {
        pool->engineStats[QStringLiteral("a_3_windows")][QStringLiteral("1.0")] = {4, 5};
        pool->databaseStats[QStringLiteral("b_3_windows")][QStringLiteral("2.0")] = {6, 7};
        pool->engineFailedVersions.insert(QStringLiteral("c_3_windows"), QStringLiteral("3.0"));
        pool->databaseFailedVersions.insert(QStringLiteral("d_3_windows"), QStringLiteral("4.0"));
    });
    const vrk::core::FailureStatistics stats = pool->failureStatistics();
    EXPECT_EQ(flatten(stats.engineStats), QStringList{QStringLiteral("a_3_windows 1.0 4/5")});
    EXPECT_EQ(flatten(stats.databaseStats), QStringList{QStringLiteral("b_3_windows 2.0 6/7")});
    EXPECT_EQ(stats.engineFailedVersions, (QMap<QString, QString>{{"c_3_windows", "3.0"}}));
    EXPECT_EQ(stats.databaseFailedVersions, (QMap<QString, QString>{{"d_3_windows", "4.0"}}));

    pool->stop();
    EXPECT_TRUE(pool->failureStatistics().engineStats.isEmpty());
}

// The interval is the time until the next occurrence of the report time. At 09:00 the 10:30 report
// is 90 minutes away. At 11:00 it has passed, so it is due tomorrow, one day less 30 minutes. At
// 23:59 midnight is 60,000 ms away.
TEST_F(StatisticsTest, ReportIsScheduledForTheNextOccurrenceOfItsTime)
{
    struct Case
    {
        const char *now;
        const char *time;
        int interval;
    };
    // Each switch-on replaces the shot before it.
    const Case cases[] = {
        {"09:00:00.000", "10:30", 90 * 60 * 1000},
        {"11:00:00.000", "10:30", kDayMs - 30 * 60 * 1000},
        {"10:30:20.250", "10:30", kDayMs - 20250},
        {"23:59:00.000", "00:00", 60 * 1000},
        {"00:00:00.000", "23:59", kDayMs - 60 * 1000},
        {"08:00:00.000", "08:05", 5 * 60 * 1000},
    };
    // Every case reuses one pool, so each switch-on also replaces the schedule left by the case
    // before.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " -> " << c.time);
        setClock(c.now);
        emit pool->modifyReportStatInfoInterval_signal(true, QString::fromLatin1(c.time));
        const TimerState timer = reportTimer();
        EXPECT_TRUE(timer.active);
        EXPECT_EQ(timer.interval, c.interval);
        // Long timers keep whole seconds.
        EXPECT_GT(timer.remaining, 0);
        EXPECT_LE(timer.remaining, c.interval + 1000);
    }

    // Switching the report off stops the timer. None of the schedules above fired a report.
    emit pool->modifyReportStatInfoInterval_signal(false, QString());
    EXPECT_FALSE(reportTimer().active);
    EXPECT_TRUE(events.take().isEmpty());
}

// Each unreadable time, including an empty one, triggers one report straight away. The event is
// EVENT_REPORT_STATISTIC_INFO from the pool with no payload, after which the timer repeats every
// kDayMs.
TEST_F(StatisticsTest, UnreadableTimeReportsAtOnceThenDaily)
{
    setClock("12:00:00.000");
    for (const char *time : {"25:00", "noon", ""}) {
        SCOPED_TRACE(time);
        emit pool->modifyReportStatInfoInterval_signal(true, QString::fromLatin1(time));
        const auto got = awaitEvents();
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got.first().name, vrk::EVENT_REPORT_STATISTIC_INFO);
        EXPECT_EQ(got.first().secondName, vrk::EVENT_REPORT_STATISTIC_INFO);
        EXPECT_EQ(got.first().sender, pool.get());
        EXPECT_TRUE(got.first().payload.isEmpty());

        const TimerState timer = reportTimer();
        EXPECT_TRUE(timer.active);
        EXPECT_EQ(timer.interval, kDayMs);
        // After the immediate report, no second event is waiting. That shows the daily timer did
        // not also fire at once.
        EXPECT_TRUE(events.take().isEmpty());
    }
}

// The gate is taken on the pool's thread and freed from the test thread. Freeing a gate that is
// already free leaves it free, and the pool can take it again.
TEST_F(StatisticsTest, ReleaseTestLockFreesTheGateFromAnotherThread)
{
    bool taken = false;
    onPool([&] { taken = pool->testLock.tryTake(0); });
    ASSERT_TRUE(taken);
    pool->releaseTestLock();
    EXPECT_FALSE(pool->testLock.isHeld());
    // A free gate stays free, and the pool can take it again.
    pool->releaseTestLock();
    onPool([&] { taken = pool->testLock.tryTake(0); });
    EXPECT_TRUE(taken);

    // A receiver living on the pool's thread frees it there, directly.
    vrk::core::FailureStatistics copied;
    // Run on the pool's own thread, the release and the statistics copy both happen directly. The
    // copy therefore sees the insert made just before it.
    onPool([&] {
        pool->engineFailedVersions.insert(QStringLiteral("a_3_windows"), QStringLiteral("1.0"));
        pool->releaseTestLock();
        copied = pool->failureStatistics();
    });
    EXPECT_FALSE(pool->testLock.isHeld());
    EXPECT_EQ(copied.engineFailedVersions.value(QStringLiteral("a_3_windows")), QStringLiteral("1.0"));

    // Even a stopped pool frees the gate when asked.
    onPool([&] { taken = pool->testLock.tryTake(0); });
    ASSERT_TRUE(taken);
    pool->stop();
    pool->releaseTestLock();
    EXPECT_FALSE(pool->testLock.isHeld());
}

// The handler can be called from any thread, including the pool's thread while it ends, so the
// list is guarded by a mutex.
QMutex warningsMutex;
QStringList warnings;

// Debug and info messages are dropped. Only warnings and worse are kept.
void keepWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    QMutexLocker lock(&warningsMutex);
    warnings << message;
}

// Timers are started on the pool's thread. Qt warns when a running timer is stopped from another
// thread, so an empty warning list shows that the destructor ended the pool's thread before its
// timers went.
TEST_F(StatisticsTest, DestroyingARunningPoolEndsItsThreadBeforeItsMembersGo)
{
    // Timers started on the pool's thread can only be stopped there; a
    // thread outliving the members would also run slots on freed state.
    onPool([&] {
        pool->reportTimer.start(kDayMs);
        pool->testingTimer.start(kDayMs);
    });
    // The handler is installed only around the reset, so only the pool's destruction is checked.
    const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
    pool.reset();
    qInstallMessageHandler(previous);

    QMutexLocker lock(&warningsMutex);
    // The list is global, so it is cleared for any later test.
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
    warnings.clear();
}

} // namespace
