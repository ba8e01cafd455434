// The configured downloader: its settings reach the downloader, the export
// queue and the pickup watcher; starting it puts the schedule in effect; an
// export waits for the transfers; a package the pool validates is an export
// request; destroying it does not wait on a silent update source.

#include "common/network/httpdownloader.h"
#include "common/log/qstring_printer.h"
#include "common/update/configureddownloader.h"
#include "common/update/packagestate.h"
#include "common/update/updateexporter.h"
#include "common/update/updatepool.h"
#include "common/update/updatewatcher.h"
#include "idle_pool_fixture.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vrk::update {
namespace {

// Each window becomes "fromDay-toDay/fromMinute-toMinute", joined by commas, so {2, 3, 60, 120}
// reads "2-3/60-120" and an empty list gives an empty string.
QString text(const QList<DisabledTimeWindow> &windows)
{
    QStringList out;
    for (const DisabledTimeWindow &w : windows)
        out.append(QStringLiteral("%1-%2/%3-%4").arg(w.fromDay).arg(w.toDay).arg(w.fromMinute).arg(w.toMinute));
    return out.join(QLatin1Char(','));
}

// A run that ends at once; the exporter itself is tested elsewhere.
class CountingExporter : public UpdateExporter
{
public:
    // The counter lives in the TestDownloader that makes each exporter, so runs add up across
    // every exporter it creates. The remaining base-class arguments are fixed for all tests.
    CountingExporter(const QString &folder, std::atomic<int> *runs)
        : UpdateExporter(folder, nullptr, true, false, 0), m_runs(runs)
    {
    }

protected:
    // One increment per run is all the tests check; the run then ends with nothing to clean up.
    void work() override { ++*m_runs; }
    void cleanup() override {}

private:
    std::atomic<int> *m_runs;
};

// Exposes the downloader's protected settings and pending-transfer state to the tests, and swaps
// in CountingExporter for every export.
class TestDownloader : public ConfiguredDownloader
{
public:
    using ConfiguredDownloader::ConfiguredDownloader;

    // Everything the settings record sets, in its order.
    QString settingsText()
    {
        // The fields are joined by single spaces in a fixed order that SettingsReachEveryPart
        // matches verbatim. Each timer shows as interval/single-shot, so the defaults give
        // check=5000/1 and refresh=60000/0.
        return QStringList{QStringLiteral("url=") + source()->baseUrl().toString(),
                           QStringLiteral("interval=%1").arg(updateInterval()),
                           QStringLiteral("windows=") + text(disabledWindows),
                           QStringLiteral("pickup=") + pickupFolder,
                           QStringLiteral("remove=%1").arg(removeUpdates),
                           QStringLiteral("mode=") + connectionMode(),
                           QStringLiteral("export=") + exportFolder(),
                           QStringLiteral("save=%1/%2").arg(saveUpdate).arg(saveLegacyUpdate),
                           QStringLiteral("exportWindows=") + text(exportDisabledWindows),
                           QStringLiteral("maxAge=%1").arg(exportMaxAge),
                           QStringLiteral("check=%1/%2")
                               .arg(watcher()->checkTimer().interval())
                               .arg(watcher()->checkTimer().isSingleShot()),
                           QStringLiteral("refresh=%1/%2")
                               .arg(watcher()->refreshTimer().interval())
                               .arg(watcher()->refreshTimer().isSingleShot())}
            .join(QLatin1Char(' '));
    }

    // On the downloader's thread only.
    void setPending(bool pending)
    {
        // pendingDownloads is keyed by this path. One entry is enough to make isExportAllowed
        // return false, and clearing the map lets exports run again.
        const QString path = QStringLiteral("/nowhere/packagedescriptor.yml");
        if (pending)
            pendingDownloads.insert(path, DownloadItem{QUrl(QStringLiteral("http://127.0.0.1/d")), path, {}, -1, false});
        else
            pendingDownloads.clear();
    }
    bool exportAllowed() { return isExportAllowed(); }

    std::atomic<int> runs{0};

protected:
    // Every export the downloader starts goes through here, so runs counts all of them.
    UpdateExporter *createExporter(const QString &folder) override { return new CountingExporter(folder, &runs); }
};

class ConfiguredDownloaderTest : public test::IdlePoolTest
{
protected:
    // The metadescriptor file is placed in the scratch folder. The export folder is created up
    // front so export runs have a real target.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(IdlePoolTest::SetUp());
        pool->metadescriptorFile().url = QUrl(QStringLiteral("metadescriptor.yml"));
        pool->metadescriptorFile().filePath = scratch.filePath(QStringLiteral("metadescriptor.yml"));
        exportFolder = scratch.filePath(QStringLiteral("export"));
        ASSERT_TRUE(QDir().mkpath(exportFolder));
    }

    // The downloader was built with pool.get(), so it is destroyed before the pool it points at.
    void TearDown() override
    {
        downloader.reset();
        pool.reset();
    }

    // An update source where nothing listens.
    static QUrl deadSource()
    {
        // The port is free when asked for, so nothing answers there and every fetch from this
        // source fails.
        const int port = test::freeLoopbackPort();
        return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    }

    void build(const DownloaderSettings &settings)
    {
        // Replaces any earlier downloader. The status object is shared by every downloader the
        // fixture builds.
        downloader = std::make_unique<TestDownloader>(settings, pool.get(), &status);
    }

    // Fetching from nowhere, exporting into exportFolder.
    void startExporting()
    {
        DownloaderSettings settings;
        settings.updateUrl = deadSource();
        settings.exportFolder = exportFolder;
        settings.saveUpdate = true;
        build(settings);
        downloader->start();
    }

    test::LogCapture capture;
    QString exportFolder;
    UpdateStatus status;
    std::unique_ptr<TestDownloader> downloader;
};

TEST_F(ConfiguredDownloaderTest, SettingsReachEveryPart)
{
    DownloaderSettings given;
    given.updateUrl = QUrl(QStringLiteral("http://127.0.0.1:8081/updates/"));
    given.updateInterval = 30;
    given.disabledWindows = {{2, 3, 60, 120}};
    given.pickupFolder = QStringLiteral("/srv/pickup");
    given.removeUpdates = true;
    given.connectionMode = QStringLiteral("offline");
    given.exportFolder = QStringLiteral("/srv/export");
    given.saveUpdate = false;
    given.saveLegacyUpdate = true;
    given.exportDisabledWindows = {{6, 7, 0, 59}, {1, 1, 600, 660}};
    // 3600000 ms is one hour. The defaults case expects 604800000 ms, which is seven days.
    given.exportMaxAge = 3600000;
    given.pickupCheckMs = 1234;
    given.pickupRefreshMs = 4321;

    const struct
    {
        const char *name;
        DownloaderSettings settings;
        const char *expected;
    } cases[] = {
        {"every setting given", given,
         "url=http://127.0.0.1:8081/updates/ interval=30 windows=2-3/60-120 pickup=/srv/pickup remove=1 "
         "mode=offline export=/srv/export save=0/1 exportWindows=6-7/0-59,1-1/600-660 maxAge=3600000 "
         "check=1234/1 refresh=4321/0"},
        {"defaults", DownloaderSettings(),
         "url= interval=0 windows= pickup= remove=0 mode= export= save=0/0 exportWindows= maxAge=604800000 "
         "check=5000/1 refresh=60000/0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.settings);
        EXPECT_EQ(downloader->settingsText(), QString::fromUtf8(c.expected));
        // Resetting before the next case gives each case a fresh downloader.
        downloader.reset();
    }
}

TEST_F(ConfiguredDownloaderTest, StartingPutsTheScheduleInEffect)
{
    const struct
    {
        int minutes;
        bool timerActive;
        int timerInterval;
        bool cycleRan;
    } cases[] = {
        {0, false, 0, false},
        {15, true, 900000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minutes);
        test::LogCapture log;
        DownloaderSettings settings;
        settings.updateUrl = deadSource();
        settings.updateInterval = c.minutes;
        build(settings);
        // Setting these before start means the checks below see only what this start did.
        // nextUpdate = -1 tells "untouched" apart from both 0 and a positive time.
        status.updating = false;
        status.downloading = false;
        status.nextUpdate = -1;
        downloader->start();

        if (c.cycleRan) {
            // With a dead source, the first cycle can only end in error 282.
            ASSERT_TRUE(test::waitUntil([&] { return log.contains(282); }, 30000)) << log.joined().toStdString();
            const test::LogEntry failure = *log.find(282);
            EXPECT_EQ(failure.level, Log::LevelError);
            EXPECT_EQ(failure.field(QStringLiteral("message")), QStringLiteral("Could not download metadescriptor"));
            EXPECT_FALSE(status.updating);
            EXPECT_FALSE(status.downloading);
            EXPECT_GT(status.nextUpdate, 0);
        }
        bool active = false;
        int interval = -1;
        // The timer belongs to the downloader's thread, so its state is read there.
        ASSERT_TRUE(test::onThreadOf(downloader.get(), [&] {
            active = downloader->updateTimer().isActive();
            interval = downloader->updateTimer().interval();
        }));
        EXPECT_EQ(active, c.timerActive);
        if (c.timerActive)
            EXPECT_EQ(interval, c.timerInterval);
        else
            EXPECT_EQ(status.nextUpdate, 0);
        // Entry 281 appears only when a cycle ran.
        EXPECT_EQ(log.contains(281), c.cycleRan);
        // The source downloader runs for the transfers to come.
        EXPECT_TRUE(downloader->source()->isRunning());
        downloader.reset();
    }
}

TEST_F(ConfiguredDownloaderTest, ExportWaitsForPendingTransfers)
{
    startExporting();

    // Starting at true means a false result can only come from exportAllowed.
    bool allowed = true;
    ASSERT_TRUE(test::onThreadOf(downloader.get(), [&] {
        downloader->setPending(true);
        allowed = downloader->exportAllowed();
    }));
    EXPECT_FALSE(allowed);
    emit downloader->exportPackages_signal();
    // An empty call on the downloader's thread works as a barrier: the queued export request is
    // handled before the log is checked.
    ASSERT_TRUE(test::onThreadOf(downloader.get(), [] {}));
    // 3466 records the refused export. 944 would mark a run, and neither it nor a counted run may
    // appear.
    EXPECT_TRUE(capture.contains(3466));
    EXPECT_FALSE(capture.contains(944));
    EXPECT_EQ(downloader->runs, 0);

    // Emptying the pending map on the owning thread lets the next request run.
    ASSERT_TRUE(test::onThreadOf(downloader.get(), [&] { downloader->setPending(false); }));
    emit downloader->exportPackages_signal();
    ASSERT_TRUE(test::waitUntil([&] { return downloader->runs == 1; }));
    // The drained queue clears the flag the run set.
    ASSERT_TRUE(test::waitUntil([&] { return !status.exporting; }));
    EXPECT_TRUE(capture.contains(944));
}

TEST_F(ConfiguredDownloaderTest, APackageValidatedIntoDownloadedIsAnExportRequest)
{
    startExporting();

    // A TemporarilyFailed package must not start an export; only the Downloaded one may. The
    // single 944 checked below proves it.
    emit pool->packageValidated_signal(PackageState::TemporarilyFailed);
    emit pool->packageValidated_signal(PackageState::Downloaded);
    ASSERT_TRUE(test::waitUntil([&] { return downloader->runs == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return !status.exporting; }));
    // This barrier catches any late second run before the counts are checked.
    ASSERT_TRUE(test::onThreadOf(downloader.get(), [] {}));

    EXPECT_EQ(downloader->runs, 1);
    int exports = 0;
    for (const test::LogEntry &e : capture.entries())
        exports += e.id == 944 ? 1 : 0;
    EXPECT_EQ(exports, 1);
    const test::LogEntry run = *capture.find(944);
    // inqueue = 0 shows that nothing was left queued behind the single run.
    EXPECT_EQ(run.field(QStringLiteral("inqueue")), QStringLiteral("0"));
}

TEST_F(ConfiguredDownloaderTest, DestroyingItEndsAMetadescriptorTransferThatHangs)
{
    test::ScriptedHttpServer server;
    ASSERT_TRUE(server.start());
    // The server accepts the request but never answers it.
    server.route("/metadescriptor.yml", [](const test::HttpRequest &, int) { return test::HttpScript().hang(); });
    DownloaderSettings settings;
    settings.updateUrl = server.url(QStringLiteral("/"));
    build(settings);
    downloader->start();
    emit downloader->update_signal(true);
    // Waiting for the hit means the cycle is stuck mid-transfer when destruction begins.
    ASSERT_TRUE(test::waitUntil([&] { return server.hits("/metadescriptor.yml") == 1; }));

    // The update source stays silent; only the source downloader's stop
    // releases the cycle waiting on it.
    std::atomic<bool> destroyed{false};
    // destroyed is set only after the destructor returns. So released tells whether destruction
    // finished within waitUntil's limit.
    std::thread destroyer([&] {
        downloader.reset();
        destroyed = true;
    });
    const bool released = test::waitUntil([&] { return destroyed.load(); });
    destroyer.join();
    EXPECT_TRUE(released);
}

} // namespace
} // namespace vrk::update
