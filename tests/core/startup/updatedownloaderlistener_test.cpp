/*
 * Tests how the listener turns its two update settings documents into downloader settings, and
 * when it builds, replaces or drops its downloader. A parameterised suite feeds pairs of JSON
 * texts through settingsFrom and compares every resulting field. A fixture then drives
 * configurationChanged, start and stop, and checks the downloader pointer and its source's base
 * URL. Documents delivered before start are only kept. After start, a changed document replaces
 * the downloader, while a repeated document or an unwatched path leaves it alone, and after stop
 * nothing is rebuilt. Replacement is not synchronous with the delivering call, so tests pump
 * events or wait for a QPointer to the old downloader to clear.
 */
#include "core/startup/updatedownloaderlistener.h"

#include "common/network/httpdownloader.h"
#include "common/update/configureddownloader.h"
#include "common/update/updatedownloader.h"
#include "support/wait_until.h"
#include "support/worker_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace {

using vrk::core::UpdateDownloaderListener;
using vrk::update::DisabledTimeWindow;
using vrk::update::DownloaderSettings;

// The two paths the listener watches; WatchesBothUpdateDocuments expects exactly these, in this
// order.
const QString kUpdatePath = QStringLiteral("/admin/config/update");
const QString kUpdateUrlPath = QStringLiteral("/admin/config/updateurl");
const QString kDefaultUrl = QStringLiteral("https://updates.test/default");
const QString kDefaultFolder = QStringLiteral("https://updates.test/default/");

QVariantMap json(const char *text)
{
    // Text that fails to parse, or is not a JSON object, yields an empty map, the same as "{}".
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

QString windowsText(const QList<DisabledTimeWindow> &windows)
{
    QStringList parts;
    for (const DisabledTimeWindow &w : windows)
        parts << QStringLiteral("%1-%2@%3-%4").arg(w.fromDay).arg(w.toDay).arg(w.fromMinute).arg(w.toMinute);
    return parts.join(QLatin1Char(' '));
}

// One row: name becomes the test's suffix, update and updateUrl are the JSON texts of the two
// documents, and the remaining fields are the expected settings, with windows in windowsText form.
struct SettingsCase
{
    const char *name;
    const char *update;
    const char *updateUrl;
    QString url;
    int interval;
    QString pickupFolder;
    bool removeUpdates;
    QString connectionMode;
    QString windows;
};

class UpdateDownloaderSettings : public testing::TestWithParam<SettingsCase>
{
};

TEST_P(UpdateDownloaderSettings, FromTheTwoDocuments)
{
    const SettingsCase &c = GetParam();
    const DownloaderSettings settings =
        UpdateDownloaderListener::settingsFrom(json(c.update), json(c.updateUrl), kDefaultUrl);

    EXPECT_EQ(settings.updateUrl, QUrl(c.url));
    EXPECT_EQ(settings.updateInterval, c.interval);
    EXPECT_EQ(settings.pickupFolder, c.pickupFolder);
    EXPECT_EQ(settings.removeUpdates, c.removeUpdates);
    EXPECT_EQ(settings.connectionMode, c.connectionMode);
    EXPECT_EQ(windowsText(settings.disabledWindows), c.windows);
    // Nothing in these documents turns exporting on.
    EXPECT_TRUE(settings.exportFolder.isEmpty());
}

// The rows pin these rules. Only source "internet" keeps autoupdateperiod, and a negative period
// gives 0. Only source "folder" keeps pickupfolder. removeUpdates follows deleteafterimport
// whatever the source. An empty or missing updateurl falls back to the default. Of the four
// disabled periods, {60,120} is kept, {0,5000} is clamped to 0-1439, and {7,3} and {9} are
// dropped; every kept window spans days 1 to 7.
INSTANTIATE_TEST_SUITE_P(
    Documents, UpdateDownloaderSettings,
    testing::Values(
        SettingsCase{"InternetRunsCyclesOnly",
                     R"({"autoupdateperiod": 240, "source": "internet", "pickupfolder": "/srv/pickup",
                         "deleteafterimport": true, "disabledupdate": []})",
                     R"({"updateurl": "https://updates.test/mirror", "updatemode": "offline"})",
                     "https://updates.test/mirror/", 240, "", true, "offline", ""},
        SettingsCase{"FolderWatchesOnly",
                     R"({"autoupdateperiod": 240, "source": "folder", "pickupfolder": "/srv/pickup",
                         "deleteafterimport": false, "disabledupdate": []})",
                     R"({"updateurl": "https://updates.test/mirror"})", "https://updates.test/mirror/", 0,
                     "/srv/pickup", false, "", ""},
        SettingsCase{"ManualNeither",
                     R"({"autoupdateperiod": 240, "source": "manual", "pickupfolder": "/srv/pickup",
                         "deleteafterimport": true, "disabledupdate": []})",
                     R"({"updateurl": "https://updates.test/mirror"})", "https://updates.test/mirror/", 0, "", true,
                     "", ""},
        SettingsCase{"EmptyUrlIsTheDefault", R"({"source": "internet", "autoupdateperiod": 60})",
                     R"({"updateurl": ""})", kDefaultFolder, 60, "", false, "", ""},
        SettingsCase{"NegativePeriodIsNone", R"({"source": "internet", "autoupdateperiod": -5})", "{}",
                     kDefaultFolder, 0, "", false, "", ""},
        SettingsCase{"DisabledPeriodsEveryDay",
                     R"({"source": "manual", "disabledupdate": [{"from": 60, "to": 120}, {"from": 0, "to": 5000},
                         {"from": 7, "to": 3}, {"from": 9}]})",
                     "{}", kDefaultFolder, 0, "", false, "", "1-7@60-120 1-7@0-1439"},
        SettingsCase{"FolderAddressKept", R"({"source": "manual"})", R"({"updateurl": "http://127.0.0.1:8080/up/"})",
                     "http://127.0.0.1:8080/up/", 0, "", false, "", ""},
        SettingsCase{"NoDocumentsYet", "{}", "{}", kDefaultFolder, 0, "", false, "", ""}),
    [](const testing::TestParamInfo<SettingsCase> &info) { return info.param.name; });

// A listener over documents that never reach the network: no cycles, no
// pickup folder.
class UpdateDownloaderListenerTest : public testing::Test
{
protected:
    // status is declared before listener, so it is constructed first and destroyed last, and the
    // pointer passed here stays valid for the listener's whole life.
    UpdateDownloaderListenerTest() : listener(nullptr, nullptr, &status) {}

    void deliver(const char *url)
    {
        // Delivers only the updateurl document; the update document is sent directly by each test.
        listener.configurationChanged(kUpdateUrlPath, json(url));
    }

    QUrl sourceUrl() const
    {
        // Returns an empty QUrl when there is no downloader, so a comparison fails instead of
        // dereferencing null.
        return listener.downloader() ? listener.downloader()->source()->baseUrl() : QUrl();
    }

    vrk::update::UpdateStatus status;
    UpdateDownloaderListener listener;
};

TEST_F(UpdateDownloaderListenerTest, WatchesBothUpdateDocuments)
{
    EXPECT_EQ(listener.watchedPaths(), (QStringList{kUpdatePath, kUpdateUrlPath}));
}

TEST_F(UpdateDownloaderListenerTest, DocumentsBeforeStartAreOnlyKept)
{
    listener.configurationChanged(kUpdatePath, json(R"({"source": "manual"})"));
    deliver(R"({"updateurl": "https://updates.test/first"})");
    // Runs any queued work, so a downloader that a queued rebuild would create exists before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(listener.downloader(), nullptr);

    // start builds from the kept documents; source "manual" gives no interval and no pickup
    // folder, so the downloader never reaches the network.
    listener.start();
    ASSERT_NE(listener.downloader(), nullptr);
    EXPECT_TRUE(listener.downloader()->isRunning());
    EXPECT_EQ(sourceUrl(), QUrl("https://updates.test/first/"));
}

TEST_F(UpdateDownloaderListenerTest, AChangeAfterStartReplacesTheDownloader)
{
    listener.configurationChanged(kUpdatePath, json(R"({"source": "manual"})"));
    deliver(R"({"updateurl": "https://updates.test/first"})");
    listener.start();
    QPointer<vrk::update::ConfiguredDownloader> first = listener.downloader();
    ASSERT_TRUE(first);

    // As a settings write from a REST thread delivers it.
    test::onWorker([&] { deliver(R"({"updateurl": "https://updates.test/second"})"); });
    // The old downloader is deleted after the worker's call returns, so the test polls until the
    // QPointer clears.
    ASSERT_TRUE(test::waitUntil([&] { return first.isNull(); }));
    ASSERT_NE(listener.downloader(), nullptr);
    EXPECT_TRUE(listener.downloader()->isRunning());
    EXPECT_EQ(sourceUrl(), QUrl("https://updates.test/second/"));
}

TEST_F(UpdateDownloaderListenerTest, TheSameDocumentAgainKeepsTheDownloader)
{
    listener.configurationChanged(kUpdatePath, json(R"({"source": "manual"})"));
    deliver(R"({"updateurl": "https://updates.test/first"})");
    listener.start();
    QPointer<vrk::update::ConfiguredDownloader> first = listener.downloader();

    // The same URL document again, then a document on a path the listener does not watch; neither
    // may rebuild.
    deliver(R"({"updateurl": "https://updates.test/first"})");
    listener.configurationChanged(QStringLiteral("/admin/config/other"), json(R"({"source": "internet"})"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(listener.downloader(), first.data());
}

TEST_F(UpdateDownloaderListenerTest, AfterStopChangesMakeNoDownloader)
{
    listener.configurationChanged(kUpdatePath, json(R"({"source": "manual"})"));
    listener.start();
    // A change queued just before the stop must not bring one back either.
    deliver(R"({"updateurl": "https://updates.test/queued"})");
    // stop drops the downloader at once, which the next line checks without pumping events.
    listener.stop();
    EXPECT_EQ(listener.downloader(), nullptr);

    deliver(R"({"updateurl": "https://updates.test/later"})");
    // Lets anything queued by either delivery run; none of it may recreate a downloader.
    QCoreApplication::processEvents();
    EXPECT_EQ(listener.downloader(), nullptr);
}

} // namespace
