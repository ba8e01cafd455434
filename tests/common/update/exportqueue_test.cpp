// The export queue: which requests start an exporter run, which are counted
// for one follow-up run and which are dropped, with the log lines of each;
// and stopping the downloader in the middle of a run or just as one ends.

#include "common/network/httpdownloader.h"
#include "common/log/qstring_printer.h"
#include "common/update/packagestate.h"
#include "common/update/updatedownloaderandexporter.h"
#include "common/update/updateexporter.h"
#include "common/update/updatepool.h"
#include "idle_pool_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSemaphore>

#include <atomic>
#include <functional>
#include <memory>

namespace vrk::update {
namespace {

struct RunControl
{
    QSemaphore gate;
    std::atomic<int> runs{0};
    std::atomic<int> interrupted{0};
    std::atomic<int> destroyed{0};
    // Runs on the run's thread between the queue's first and second
    // handler of its finished signal.
    std::function<void()> betweenFinishedHandlers;
};

// A run that lasts until the test opens the gate or the run is interrupted.
class GatedExporter : public UpdateExporter
{
public:
    GatedExporter(const QString &folder, RunControl *control)
        : UpdateExporter(folder, nullptr, true, false, 0), m_control(control)
    {
    }
    ~GatedExporter() override { ++m_control->destroyed; }

protected:
    void work() override
    {
        ++m_control->runs;
        // Each run polls the gate 400 times with a 50 ms timeout, so a run whose gate never opens
        // and that is never interrupted still returns after about 20 seconds instead of hanging
        // the test.
        for (int i = 0; i < 400; ++i) {
            // A release is checked before interruption, so when both happen in the same poll the
            // run counts as a normal finish, not an interruption.
            if (m_control->gate.tryAcquire(1, 50))
                return;
            // Interruption is only seen between 50 ms waits, so a stop is noticed within about one
            // wait.
            if (isInterruptionRequested()) {
                ++m_control->interrupted;
                return;
            }
        }
    }
    void cleanup() override {}

    // Qt calls connectNotify after a connection to one of this object's signals is made. The
    // queue's first connection to finished triggers this, so the extra handler is connected right
    // behind it and runs second, before any later handler the queue connects.
    void connectNotify(const QMetaMethod &signal) override
    {
        if (signal != QMetaMethod::fromSignal(&QThread::finished) || !m_control->betweenFinishedHandlers
            || m_hooked)
            return;
        // The flag must be set before the connect below, because that connect re-enters
        // connectNotify for the same signal; without it the hook would recurse and connect again.
        m_hooked = true;
        RunControl *control = m_control;
        // A direct connection makes the hook run on the thread that emits finished, the run's own
        // thread, and it blocks that thread while it runs.
        connect(this, &QThread::finished, this, [control] { control->betweenFinishedHandlers(); },
                Qt::DirectConnection);
    }

private:
    RunControl *m_control;
    bool m_hooked = false;
};

class ScriptedQueue : public UpdateDownloaderAndExporter
{
public:
    ScriptedQueue(HttpDownloader *source, UpdatePool *pool, UpdateStatus *status, RunControl *control)
        : UpdateDownloaderAndExporter(source, pool, status), m_control(control)
    {
    }
    // cleanup() calls exportDrained, which must still be ours.
    ~ScriptedQueue() override { stop(); }

    // Calls the protected slot directly; tests call it on the queue's thread through onThreadOf so
    // it behaves like a delivered signal.
    void validated(int state) { packageValidated_slot(state); }

    QString folder;
    bool allowed = true;
    std::atomic<int> allowedAsked{0};
    std::atomic<int> drained{0};
    // Runs on the queue's thread once a finished run was handled: the
    // queue drained or a follow-up run was created.
    std::function<void()> afterRunHandled;

protected:
    // An empty folder is the request case in which nothing starts and nothing is logged.
    QString exportFolder() override { return folder; }
    bool isExportAllowed() override
    {
        // Counted so cases can check when the queue asks: once per started series, and not at all
        // when the exporting flag was already set.
        ++allowedAsked;
        return allowed;
    }
    void exportDrained() override
    {
        ++drained;
        // The tests expect exporting to be false after every drain; this override is what clears
        // it.
        status->exporting = false;
        if (afterRunHandled)
            afterRunHandled();
    }
    UpdateExporter *createExporter(const QString &exportFolder) override
    {
        auto *run = new GatedExporter(exportFolder, m_control);
        // The first creation is the initial run and does not fire the hook. From the second on,
        // each creation is a follow-up and counts as a handled run: with m_created 0 nothing
        // fires, with 1 the hook fires.
        if (m_created++ > 0 && afterRunHandled)
            afterRunHandled();
        return run;
    }

private:
    RunControl *m_control;
    int m_created = 0;
};

const QList<DisabledTimeWindow> kAlwaysDisabled{{1, 7, 0, 1439}};

struct QueueLine
{
    quint64 id;
    int level;
    const char *message;
};

// queueLog keeps only entries with these ids and ignores all others; its output follows capture
// order, not the order of this table.
const QueueLine kQueueLines[] = {
    {1197, Log::LevelDebug, "Exporting packages aborted, current time is disabled"},
    {943, Log::LevelDebug, "Package registered to export"},
    {944, Log::LevelInfo, "Exporting packages"},
    {3466, Log::LevelDebug, "Exporting packages not allowed right now"},
};

class ExportQueueTest : public test::IdlePoolTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(IdlePoolTest::SetUp());
        // Every test starts with a queue; looping tests call renew again for each case.
        renew();
    }

    void TearDown() override
    {
        // The queue holds a raw pointer to the pool and is stopped in its own destructor, so it
        // must go before the pool.
        queue.reset();
        pool.reset();
    }

    // A fresh queue, counters, status and log.
    void renew()
    {
        // The old queue, whose runs hold a raw pointer to the old RunControl, is destroyed and
        // stopped before that control is replaced.
        queue.reset();
        capture.reset();
        // A new capture per renew means queueLog sees only the current case's lines.
        capture = std::make_unique<test::LogCapture>();
        control = std::make_unique<RunControl>();
        status.exporting = false;
        queue = std::make_unique<ScriptedQueue>(&source, pool.get(), &status, control.get());
        queue->folder = scratch.path();
        // Save update on and legacy off, the same switches as the first request case.
        queue->setSaveSwitches(true, false);
    }

    // The queue's lines in order as "id:inqueue" (no field: just the id),
    // each checked for its level, category and text.
    QString queueLog() const
    {
        QStringList out;
        for (const test::LogEntry &e : capture->entries()) {
            for (const QueueLine &line : kQueueLines) {
                if (e.id != line.id)
                    continue;
                EXPECT_EQ(e.level, line.level) << e.id;
                EXPECT_EQ(e.category, QStringLiteral("common.update")) << e.id;
                EXPECT_EQ(e.message, QString::fromUtf8(line.message)) << e.id;
                // A queue line carries no field or only the inqueue count; "944:0 943:1" is a run
                // start with zero queued, then one request counted during it.
                EXPECT_LE(e.fields.size(), 1) << e.id;
                QString entry = QString::number(e.id);
                if (!e.fields.isEmpty())
                    entry += QLatin1Char(':') + e.field(QStringLiteral("inqueue"));
                out.append(entry);
            }
        }
        return out.join(QLatin1Char(' '));
    }

    HttpDownloader source;
    UpdateStatus status;
    std::unique_ptr<test::LogCapture> capture;
    std::unique_ptr<RunControl> control;
    std::unique_ptr<ScriptedQueue> queue;
};

struct RequestCase
{
    const char *name;
    bool folder;
    bool saveUpdate;
    bool saveLegacyUpdate;
    bool windowDisabled;
    bool exportingAlready;
    bool allowed;
    int requestsDuringRun;
    // Expected:
    int runs;
    const char *log;
    int allowedAsked;
    int drained;
};

// Trace of the three-request row: the first request starts a run and logs 944:0; each request
// during it logs 943 with counts 1, 2 and 3; the finish starts one follow-up logging 944:3;
// permission is asked only once and the queue drains once.
const RequestCase kRequestCases[] = {
    {"one request, one run, then drained", true, true, false, false, false, true, 0, 1, "944:0", 1, 1},
    {"legacy switch alone is enough", true, false, true, false, false, true, 0, 1, "944:0", 1, 1},
    {"three requests during a run: one follow-up run", true, true, false, false, false, true, 3, 2,
     "944:0 943:1 943:2 943:3 944:3", 1, 1},
    {"disabled export window: nothing starts, stale flag cleared", true, true, true, true, true, true, 0, 0, "1197",
     0, 0},
    {"empty export folder: nothing starts, nothing logged", false, true, true, false, true, true, 0, 0, "", 0, 0},
    {"both save switches off: nothing starts", true, false, false, false, false, true, 0, 0, "", 0, 0},
    {"exporting flag already set: run without asking", true, true, false, false, true, false, 0, 1, "944:0", 0, 1},
    {"not allowed: nothing starts", true, true, false, false, false, false, 0, 0, "3466", 1, 0},
};

TEST_F(ExportQueueTest, RequestsStartCountOrDropRuns)
{
    for (const RequestCase &c : kRequestCases) {
        SCOPED_TRACE(c.name);
        renew();
        status.exporting = c.exportingAlready;
        queue->folder = c.folder ? scratch.path() : QString();
        queue->setSaveSwitches(c.saveUpdate, c.saveLegacyUpdate);
        queue->setExportDisabledWindows(c.windowDisabled ? kAlwaysDisabled : QList<DisabledTimeWindow>());
        queue->allowed = c.allowed;
        queue->start();

        emit queue->exportPackages_signal();
        if (c.runs > 0) {
            // Waiting for the run to start makes the next requests count as arriving during a run
            // rather than starting one.
            ASSERT_TRUE(test::waitUntil([&] { return control->runs == 1; }));
            for (int i = 0; i < c.requestsDuringRun; ++i)
                emit queue->exportPackages_signal();
            // Running an empty function on the queue's thread and waiting for it lets the requests
            // emitted above be handled before the flag is checked.
            ASSERT_TRUE(test::onThreadOf(queue.get(), [] {}));
            EXPECT_TRUE(status.exporting);
            for (int run = 1; run <= c.runs; ++run) {
                control->gate.release();
                // Each release ends exactly one run; waiting for the next start before releasing
                // again checks that the follow-up really began.
                if (run < c.runs) {
                    ASSERT_TRUE(test::waitUntil([&] { return control->runs == run + 1; }));
                }
            }
            ASSERT_TRUE(test::waitUntil([&] { return queue->drained == c.drained; }));
            // Each finished run is deleted later by the queue's own loop.
            ASSERT_TRUE(test::waitUntil([&] { return control->destroyed == c.runs; }));
        }
        // For cases without runs this is the only point at which the queue's thread is known to
        // have handled the request.
        ASSERT_TRUE(test::onThreadOf(queue.get(), [] {}));

        EXPECT_EQ(control->runs, c.runs);
        EXPECT_EQ(queue->allowedAsked, c.allowedAsked);
        EXPECT_EQ(queue->drained, c.drained);
        EXPECT_FALSE(status.exporting);
        EXPECT_EQ(queueLog(), QString::fromUtf8(c.log));
    }
}

TEST_F(ExportQueueTest, OnlyADownloadedPackageIsAnExportRequest)
{
    std::atomic<int> requests{0};
    // A direct connection counts each emission on the thread that emits it, so the count is
    // already current when onThreadOf returns.
    QObject::connect(queue.get(), &UpdateDownloaderAndExporter::exportPackages_signal, queue.get(),
                     [&requests] { ++requests; }, Qt::DirectConnection);
    // With no folder, an emitted request starts no run, so only the emissions are observed.
    queue->folder.clear();
    queue->start();

    for (int state = PackageState::Downloading; state <= PackageState::Ready; ++state) {
        SCOPED_TRACE(state);
        const int before = requests;
        ASSERT_TRUE(test::onThreadOf(queue.get(), [&] { queue->validated(state); }));
        // Of all states tried, only Downloaded emits an export request.
        EXPECT_EQ(requests - before, state == PackageState::Downloaded ? 1 : 0);
    }
}

TEST_F(ExportQueueTest, StoppingDuringARunInterruptsAndWaitsForIt)
{
    queue->start();
    emit queue->exportPackages_signal();
    ASSERT_TRUE(test::waitUntil([&] { return control->runs == 1; }));
    emit queue->exportPackages_signal();
    ASSERT_TRUE(test::onThreadOf(queue.get(), [] {}));

    // The checks below run right after stop, so they rely on stop interrupting the run and waiting
    // for it and its deletion.
    queue->stop();

    EXPECT_EQ(control->interrupted, 1);
    EXPECT_EQ(control->destroyed, 1);
    EXPECT_EQ(queue->drained, 1);
    EXPECT_FALSE(status.exporting);
    // The request counted during the run gets no follow-up run.
    EXPECT_EQ(control->runs, 1);
    // The second request is still logged as 943:1 even though no run follows it.
    EXPECT_EQ(queueLog(), QStringLiteral("944:0 943:1"));
}

TEST_F(ExportQueueTest, ARunEndingAsTheLoopEndsIsStillDeleted)
{
    const struct
    {
        const char *name;
        int requestsDuringRun;
        int runs;
    } cases[] = {
        {"the queue drained", 0, 1},
        {"a follow-up run started", 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        // The loop ends right after the finished run was handled, before the
        // run's deferred deletion is on its way.
        QSemaphore loopEnding;
        // The run's thread blocks here, after the queue's first finished handler and before its
        // second, until the queue has handled the run and asked its loop to quit; the 10 s timeout
        // bounds a hang.
        control->betweenFinishedHandlers = [&loopEnding] { loopEnding.tryAcquire(1, 10000); };
        queue->afterRunHandled = [&] {
            // Quitting from inside the handler ends the loop while the finished run's deferred
            // deletion is still pending, which is the window this test checks.
            queue->quit();
            loopEnding.release();
        };
        queue->start();
        emit queue->exportPackages_signal();
        ASSERT_TRUE(test::waitUntil([&] { return control->runs == 1; }));
        for (int i = 0; i < c.requestsDuringRun; ++i)
            emit queue->exportPackages_signal();
        ASSERT_TRUE(test::onThreadOf(queue.get(), [] {}));
        control->gate.release();

        ASSERT_TRUE(queue->wait(10000));
        EXPECT_EQ(control->runs, c.runs);
        EXPECT_EQ(queue->drained, 1);
        // Every run, including one finishing just as the loop ends, must still be destroyed.
        EXPECT_EQ(control->destroyed, c.runs);
        EXPECT_FALSE(status.exporting);
    }
}

} // namespace
} // namespace vrk::update
