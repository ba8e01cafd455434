// The core's real component set without a database: what the constructor
// files in the registry, the threads it lists, the front end it hands the
// core modes, and a bounded stop before and after the listed threads ran.

#include "core/startup/corecomponents.h"

#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/frontend/restbackend.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/ssomanager.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "common/rest/users/usermanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "common/update/configureddownloader.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/config/coreconfigloader.h"
#include "core/download/basedownloader.h"
#include "core/scancache/scandb.h"
#include "core/update/updatepool.h"
#include "core/update/yararulesfeature.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using vrk::core::CoreComponents;

// Builds the real CoreComponents from a temporary installation that has no database, and checks
// what it files in the asset map, which threads it lists, how it fails when a module is missing,
// and that its stop ends within bounds. Installation links the built extension modules into a
// temporary extensions folder and writes the product settings there. Its CoreConfigLoader is what
// every CoreComponents in these tests is given. Stop is tried before any thread ran, twice in a
// row, after the listed threads ran, and while the update downloader waits on a source that never
// answers; the captured error log must stay empty each time. kListeningWaitMs bounds every wait on
// a socket or thread here.
constexpr int kListeningWaitMs = 20000;

// An installation folder whose extensions/ holds the given modules of the
// build, with the product's settings naming a run-time folder not made yet.
class Installation
{
public:
    explicit Installation(const QStringList &modules, const QVariantMap &extraSettings = {})
    {
        const QDir root(m_dir.path());
        root.mkpath(QStringLiteral("extensions"));
        for (const QString &module : modules) {
            // A module name becomes a lib<name>.so link to the build's install root; "auth" gives
            // libauth.so.
            const QString name = QStringLiteral("lib%1.so").arg(module);
            QFile::link(QStringLiteral(VRK_INSTALL_ROOT "/extensions/") + name,
                        root.filePath(QStringLiteral("extensions/") + name));
        }
        // The settings are written, amended in the same file and synced before the loader is
        // built, so the loader sees the run folder and any extra entries.
        test::writeProductSettings(m_dir.path(), root.filePath(QStringLiteral("data")));
        QSettings source(settingsPath(), QSettings::IniFormat);
        source.setValue(QStringLiteral("internal/runtime_directory"), root.filePath(QStringLiteral("run")));
        for (auto it = extraSettings.begin(); it != extraSettings.end(); ++it)
            source.setValue(it.key(), it.value());
        source.sync();
        m_settings = std::make_unique<vrk::core::CoreConfigLoader>(source);
    }

    bool isValid() const { return m_dir.isValid(); }
    vrk::core::CoreConfigLoader *settings() { return m_settings.get(); }

private:
    QString settingsPath() const
    {
        return m_dir.filePath(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"));
    }

    // Declared before the loader, so it is destroyed after it and the loader never outlives its
    // folder.
    QTemporaryDir m_dir;
    std::unique_ptr<vrk::core::CoreConfigLoader> m_settings;
};

// The two modules the component set needs; the test that links only dbpg expects construction to
// fail.
const QStringList kModules{QStringLiteral("dbpg"), QStringLiteral("auth")};

// A key present with a null value counts as not filed, which is how the features the database
// set-up publishes later are told apart below.
bool isFiled(const vrk::AssetMap &assets, int key)
{
    return assets.value(key, nullptr) != nullptr;
}

TEST(CoreComponentsTest, FilesWhatTheComponentsLookUp)
{
    Installation installation(kModules);
    ASSERT_TRUE(installation.isValid());
    CoreComponents parts(installation.settings());
    const vrk::AssetMap &assets = parts.assets();

    const struct
    {
        const char *name;
        int key;
    } filed[] = {
        {"settings", vrk::assetKey<vrk::core::CoreConfigLoader>()},
        {"run-time state", vrk::assetKey<vrk::GlobalAsset>()},
        {"extension manager", vrk::assetKey<vrk::Extension::ExtensionManager>()},
        {"REST configuration database", vrk::assetKey<vrk::rest::ConfigDb>()},
        {"configuration store", vrk::assetKey<vrk::schemaconfig::SchemaConfig>()},
        {"store database side", vrk::assetKey<vrk::schemaconfig::SchemaDB>()},
        {"communication manager", vrk::assetKey<vrk::core::communication::CoreCommunicationManager>()},
        {"agent pool", vrk::assetKey<vrk::core::AgentPool>()},
        {"scan-request cache", vrk::assetKey<vrk::core::ScanDb>()},
        {"update pool", vrk::assetKey<vrk::core::UpdatePool>()},
        {"yara rules feature", vrk::assetKey<vrk::core::YaraRulesFeature>()},
        {"file downloads", vrk::assetKey<vrk::core::BaseDownloader>()},
        {"user manager", vrk::assetKey<vrk::rest::UserManager>()},
        {"single sign-on manager", vrk::assetKey<vrk::rest::SsoManager>()},
    };
    for (const auto &row : filed)
        EXPECT_TRUE(isFiled(assets, row.key)) << row.name;
    // The settings entry is the installation's own loader object, and the run-time state is the
    // set's own GlobalAsset.
    EXPECT_EQ(vrk::assetOf<vrk::core::CoreConfigLoader>(assets), installation.settings());
    EXPECT_EQ(vrk::assetOf<vrk::GlobalAsset>(assets), &parts.globalAsset());
    // The manager loaded exactly the linked modules, in the order listed.
    EXPECT_EQ(vrk::assetOf<vrk::Extension::ExtensionManager>(assets)->moduleNames(), kModules);

    // Published by the database set-up; their keys exist already, empty.
    for (int key : {vrk::assetKey<vrk::rest::RoleFeature>(), vrk::assetKey<vrk::rest::RuleFeature>(),
                    vrk::assetKey<vrk::rest::UserFeature>(), vrk::assetKey<vrk::rest::UserDirectoryFeature>()}) {
        EXPECT_TRUE(assets.contains(key));
        EXPECT_FALSE(isFiled(assets, key));
    }

    // The store answers from its own thread while the Core's thread waits.
    auto *store = vrk::assetOf<vrk::schemaconfig::SchemaConfig>(assets);
    // The store's thread is already running after construction, so it can answer while the
    // caller's thread waits.
    EXPECT_NE(store->thread(), QThread::currentThread());
    EXPECT_TRUE(store->thread()->isRunning());
}

TEST(CoreComponentsTest, ListsTheLongLivedThreadsBesidesTheFrontEnd)
{
    Installation installation(kModules);
    ASSERT_TRUE(installation.isValid());
    CoreComponents parts(installation.settings());

    // Checks for seven distinct, non-null threads, none of them running after construction.
    const QList<QThread *> threads = parts.moduleThreads();
    EXPECT_EQ(threads.size(), 7);
    EXPECT_EQ(QSet<QThread *>(threads.begin(), threads.end()).size(), threads.size());
    EXPECT_FALSE(threads.contains(nullptr));
    EXPECT_TRUE(threads.contains(vrk::assetOf<vrk::core::communication::CoreCommunicationManager>(parts.assets())));
    EXPECT_TRUE(threads.contains(vrk::assetOf<vrk::core::BaseDownloader>(parts.assets())));
    for (QThread *thread : threads)
        EXPECT_FALSE(thread->isRunning());

    // The front end's thread is a RestBackend and is kept out of the list, so it is handled apart
    // from the module threads.
    auto *backend = qobject_cast<vrk::rest::RestBackend *>(parts.frontEnd().thread());
    ASSERT_NE(backend, nullptr);
    EXPECT_FALSE(threads.contains(backend));
    // The path order is what nginx is given.
    const QStringList paths{QStringLiteral("/status/coremode"), QStringLiteral("/pincode")};
    // The paths reach the backend unchanged and in the same order.
    parts.frontEnd().setRestrictedUrls(paths);
    EXPECT_EQ(backend->restrictedUrls(), paths.toVector());
}

TEST(CoreComponentsTest, AMissingModuleFailsTheConstruction)
{
    // Only dbpg is linked, so construction must throw and name the missing module in quotes.
    Installation installation({QStringLiteral("dbpg")});
    ASSERT_TRUE(installation.isValid());
    try {
        CoreComponents parts(installation.settings());
        ADD_FAILURE() << "built without the auth module";
    } catch (const vrk::Exception &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("'auth'"))) << e.message().toStdString();
    }
}

TEST(CoreComponentsTest, StopsWithinItsBoundsBeforeAnyStartAndTwice)
{
    Installation installation(kModules);
    ASSERT_TRUE(installation.isValid());
    // Any error logged during construction, either stop or destruction fails the test.
    test::LogCapture capture(Log::LevelError);
    auto parts = std::make_unique<CoreComponents>(installation.settings());
    auto *store = vrk::assetOf<vrk::schemaconfig::SchemaConfig>(parts->assets());

    parts->stop();
    // Back on the stopping thread, where it is destroyed.
    EXPECT_EQ(store->thread(), QThread::currentThread());
    // A second stop must log nothing.
    parts->stop();
    // Destroyed after both stops, while the capture is still active.
    parts.reset();
    EXPECT_TRUE(capture.entries().isEmpty()) << capture.joined().toStdString();
}

TEST(CoreComponentsTest, StopsTheListedThreadsOnceTheyRan)
{
    Installation installation(kModules);
    ASSERT_TRUE(installation.isValid());
    test::LogCapture capture(Log::LevelError);
    CoreComponents parts(installation.settings());

    const QList<QThread *> threads = parts.moduleThreads();
    for (QThread *thread : threads)
        thread->start(QThread::InheritPriority);
    auto *communication = vrk::assetOf<vrk::core::communication::CoreCommunicationManager>(parts.assets());
    // Waits until the communication manager listens, so the stop meets threads that are fully up
    // rather than still starting.
    ASSERT_TRUE(communication->waitForListening(kListeningWaitMs));
    for (QThread *thread : threads)
        EXPECT_TRUE(thread->isRunning());

    parts.stop();
    for (QThread *thread : threads)
        EXPECT_TRUE(thread->isFinished()) << thread->metaObject()->className();
    EXPECT_TRUE(capture.entries().isEmpty()) << capture.joined().toStdString();
}

// A manual cycle's offer request to a source that takes it and never
// answers holds the downloader's thread; the stop still ends it in time.
TEST(CoreComponentsTest, StopsAnUpdateDownloaderWaitingOnASilentSource)
{
    // Accepts the connection but never reads or answers, so the offer request hangs.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString source = QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort());
    Installation installation(kModules, {{QStringLiteral("internal/updateurl"), source}});
    ASSERT_TRUE(installation.isValid());
    test::LogCapture capture(Log::LevelError);
    CoreComponents parts(installation.settings());

    // componentM is the configured downloader; update_signal(true) starts the manual cycle the
    // comment above describes.
    auto *downloader = qobject_cast<vrk::update::ConfiguredDownloader *>(parts.componentM());
    ASSERT_NE(downloader, nullptr);
    emit downloader->update_signal(true);
    // Seeing the connection proves the request is in flight before the stop.
    ASSERT_TRUE(silent.waitForNewConnection(kListeningWaitMs));

    parts.stop();
    EXPECT_TRUE(capture.entries().isEmpty()) << capture.joined().toStdString();
}

// Nothing ever becomes ready without a database: only a stop request ends
// the waits, quietly.
TEST(CoreComponentsTest, AStopRequestEndsTheStartUpWaits)
{
    const struct
    {
        const char *name;
        std::function<bool(CoreComponents &, const std::atomic<bool> &)> wait;
    } rows[] = {
        {"update pool", [](CoreComponents &parts, const std::atomic<bool> &stop) {
             return parts.waitForUpdatePool(stop);
         }},
        {"configuration", [](CoreComponents &parts, const std::atomic<bool> &stop) {
             return parts.waitForConfiguration(stop);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation installation(kModules);
        ASSERT_TRUE(installation.isValid());
        CoreComponents parts(installation.settings());
        // stop is the flag the wait checks, while requestStop is the set's own wake-up; the test
        // gives both.
        std::atomic<bool> stop{false};
        std::atomic<bool> waiting{false};
        bool answer = true;
        bool threw = false;
        // The wait runs on its own thread so this one can stop it; answer starts true so that a
        // false return is visible.
        std::unique_ptr<QThread> waiter(QThread::create([&] {
            waiting = true;
            try {
                answer = row.wait(parts, stop);
            } catch (const vrk::Exception &) {
                threw = true;
            }
        }));
        waiter->start();
        ASSERT_TRUE(test::waitUntil([&] { return waiting.load(); }));

        // The flag is set before requestStop, so the woken wait already sees it.
        stop = true;
        parts.requestStop();
        if (!waiter->wait(kListeningWaitMs)) {
            ADD_FAILURE() << "the wait did not end";
            // Only so that the test ends.
            vrk::assetOf<vrk::schemaconfig::SchemaConfig>(parts.assets())->failStartupLoad(QStringLiteral("end"));
            ASSERT_TRUE(waiter->wait(kListeningWaitMs));
        }
        // A stopped wait answers false and does not throw.
        EXPECT_FALSE(answer);
        EXPECT_FALSE(threw);
    }
}

} // namespace
