// The sanitized-file and DLP-file storages on the scripted database module:
// the folder each works out and opens, and the retention range each takes
// from its settings document.
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"

#include "common/base/exception.h"
#include "common/config/config_test_support.h"
#include "core/config/coreconfigloader.h"
#include "support/fake_dbpg_fixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

using vrk::core::DLPStorage;
using vrk::core::SanitizedStorage;
using vrk::core::StorageBase;

// The instance id the fake setup answers with; in dbmode 4 it becomes a path segment, as in
// "configured/3/dlp".
constexpr int kInstanceId = 3;

enum class Which { Sanitized, Dlp };

class StoragesTest : public test::FakeDbpgFixture
{
protected:
    StoragesTest() : FakeDbpgFixture(kInstanceId) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        ASSERT_TRUE(m_root.isValid());
    }

    // The core settings with the data directory under the test's folder and
    // the extra INI lines given; both go into the registry.
    void configure(const QByteArray &globalLines)
    {
        // INI text with the data directory under the test's folder, then the given [global] lines
        // such as dbmode and the storage paths.
        m_source = std::make_unique<test::IniSource>("[internal]\ndata_directory=" + QFile::encodeName(dataDir())
                                                     + "\n[global]\n" + globalLines);
        m_settings = std::make_unique<vrk::core::CoreConfigLoader>(m_source->settings());
        // Storages find the database manager and the loaded settings through this asset map.
        vrk::registerAsset(m_assets, &manager);
        vrk::registerAsset(m_assets, m_settings.get());
    }

    std::unique_ptr<StorageBase> make(Which which)
    {
        if (which == Which::Sanitized)
            return std::make_unique<SanitizedStorage>(&m_assets);
        return std::make_unique<DLPStorage>(&m_assets);
    }

    QString dataDir() const { return m_root.filePath(QStringLiteral("data")); }
    QString configured() const { return m_root.filePath(QStringLiteral("configured")); }

    QTemporaryDir m_root;
    std::unique_ptr<test::IniSource> m_source;
    std::unique_ptr<vrk::core::CoreConfigLoader> m_settings;
    vrk::AssetMap m_assets;
};

TEST_F(StoragesTest, InitOpensTheFolderOfItsModeAndKey)
{
    struct Case
    {
        const char *name;
        Which which;
        QByteArray global;   // %1 stands for the configured folder
        QString expected;    // relative to the test's folder
        const char *schema;
    };
    // In dbmode 4 a configured key gives <folder>/<instance id>/<kind>, and without it the data
    // directory plus the kind; dbmodes 1 and 3 use the configured folder as it is. Each kind reads
    // only its own key, and its schema name matches the kind.
    const Case cases[] = {
        {"sanitized, shared, configured", Which::Sanitized, "dbmode=4\nsanitizepath=%1\n", "configured/3/sanitized",
         "sanitized"},
        {"sanitized, shared, default", Which::Sanitized, "dbmode=4\n", "data/sanitized", "sanitized"},
        {"sanitized, shared, other key set", Which::Sanitized, "dbmode=4\ndlppath=%1\n", "data/sanitized",
         "sanitized"},
        {"sanitized, standalone", Which::Sanitized, "dbmode=1\nsanitizepath=%1\n", "configured", "sanitized"},
        {"sanitized, non-persistence", Which::Sanitized, "dbmode=3\nsanitizepath=%1\n", "configured",
         "sanitized"},
        {"dlp, shared, configured", Which::Dlp, "dbmode=4\ndlppath=%1\n", "configured/3/dlp", "dlp"},
        {"dlp, shared, default", Which::Dlp, "dbmode=4\n", "data/dlp", "dlp"},
        {"dlp, shared, other key set", Which::Dlp, "dbmode=4\nsanitizepath=%1\n", "data/dlp", "dlp"},
        {"dlp, standalone", Which::Dlp, "dbmode=1\ndlppath=%1\n", "configured", "dlp"},
        {"dlp, non-persistence", Which::Dlp, "dbmode=3\ndlppath=%1\n", "configured", "dlp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the fake clears its call log, so exactly one getSchemaVersion call is counted
        // per case; the setup answer is set again each time.
        fake().reset();
        fake().setSetupAnswer(QStringLiteral("dbpg"), 0, {{QStringLiteral("instance_id"), kInstanceId}});
        configure(QByteArray(c.global).replace("%1", QFile::encodeName(configured())));
        const QString expected = m_root.filePath(c.expected);

        auto storage = make(c.which);
        ASSERT_NO_THROW(storage->init());
        EXPECT_EQ(storage->path(), expected);
        ASSERT_TRUE(storage->fileStorage());
        EXPECT_EQ(storage->fileStorage()->absolutePath(), expected);
        // The storage's path, its file storage and its database directory must all name the same
        // folder.
        EXPECT_EQ(storage->database().dir().absolutePath(), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());

        const auto versionReads = fake().calls(QStringLiteral("utils.getSchemaVersion"));
        ASSERT_EQ(versionReads.size(), 1);
        // The second argument of the version read is the schema name.
        EXPECT_EQ(versionReads[0].arguments.toList().value(1).toString(), QLatin1String(c.schema));
        // Wipes and recreates the root so the next case finds no folder left by this one.
        ASSERT_TRUE(QDir(m_root.path()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(m_root.path()));
    }
}

TEST_F(StoragesTest, InitAgainOpensAnewUnderTheSameFolder)
{
    configure("dbmode=4\ndlppath=" + QFile::encodeName(configured()) + "\n");
    DLPStorage storage(&m_assets);
    storage.init();
    const QSharedPointer<vrk::FileStorage> first = storage.fileStorage();
    storage.init();
    // A second init opens a new FileStorage instead of reusing the first, under the same path.
    EXPECT_NE(storage.fileStorage(), first);
    EXPECT_EQ(storage.path(), configured() + "/3/dlp");
}

TEST_F(StoragesTest, InitFailures)
{
    // dbmode 1 uses sanitizepath as given, so the relative path reaches FileStorage, which refuses
    // it.
    configure("dbmode=1\nsanitizepath=relative/folder\n");
    SanitizedStorage relative(&m_assets);
    EXPECT_EQ(test::errorOf([&] { relative.init(); }),
              test::Error("Exception", "FileStorage must be given absolute path: relative/folder"));

    // The fake reports schema 8 while 9 is expected; init throws and leaves no file storage
    // behind.
    fake().setResults(QStringLiteral("utils.getSchemaVersion"), QVariantList{QVariantList{8}});
    SanitizedStorage oldSchema(&m_assets);
    EXPECT_EQ(test::errorOf([&] { oldSchema.init(); }),
              test::Error("Exception", "Schema version doesn't match expected version, expected = 9, actually = 8"));
    EXPECT_FALSE(oldSchema.fileStorage());
}

TEST_F(StoragesTest, CleanupRangeInMinutes)
{
    // 1e300 minutes times 60,000 ms lies far outside qint64.
    const double huge = 1e300;
    struct Case
    {
        const char *name;
        double minutes;
        bool started; // else stopped
        qint64 retentionMs;
    };
    // Minutes times 60,000 gives the retention in ms: 0.5 gives 30,000, 240 gives 14,400,000, and
    // 1e14 gives 6e18, which still fits below the qint64 maximum. Zero, out-of-range, infinite and
    // NaN values stop the reminder and set the retention to -1.
    const Case cases[] = {
        {"off", 0, false, -1},
        {"half a minute", 0.5, true, 30000},
        {"default", 240, true, 14'400'000},
        {"fits 64 bits", 1e14, true, 6'000'000'000'000'000'000},
        {"overflows", huge, false, -1},
        {"overflows below", -huge, false, -1},
        {"infinite", std::numeric_limits<double>::infinity(), false, -1},
        {"not a number", std::nan(""), false, -1},
    };
    configure("");
    SanitizedStorage storage(&m_assets);
    int started = 0;
    int stopped = 0;
    QObject::connect(&storage, &StorageBase::startCleanupReminder_signal, [&] { ++started; });
    QObject::connect(&storage, &StorageBase::stopCleanupReminder_signal, [&] { ++stopped; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Setting 240 first puts each case in the started state, and the counters are zeroed
        // afterwards, so each case sees only its own signal.
        storage.setCleanupRange_slot(240);
        started = stopped = 0;
        storage.setCleanupRange_slot(c.minutes);
        EXPECT_EQ(started, c.started ? 1 : 0);
        EXPECT_EQ(stopped, c.started ? 0 : 1);
        EXPECT_EQ(storage.database().retentionRange(), c.retentionMs);
    }
}

// The documents arrive as the settings store hands them to its listeners,
// each storage taking its own path only.
TEST_F(StoragesTest, FollowsItsOwnSettingsDocument)
{
    configure("");
    SanitizedStorage sanitized(&m_assets);
    DLPStorage dlp(&m_assets);
    EXPECT_EQ(sanitized.watchedPaths(), QStringList{"/admin/config/sanitize"});
    EXPECT_EQ(dlp.watchedPaths(), QStringList{"/admin/config/dlp"});

    // 120 minutes is 7,200,000 ms.
    const QVariantMap maxAge120{{QStringLiteral("maxage"), 120}};
    sanitized.configurationChanged(QStringLiteral("/admin/config/sanitize"), maxAge120);
    // The DLP storage ignores the sanitize path, so its retention stays at -1.
    dlp.configurationChanged(QStringLiteral("/admin/config/sanitize"), maxAge120);
    EXPECT_EQ(sanitized.database().retentionRange(), 7'200'000);
    EXPECT_EQ(dlp.database().retentionRange(), -1);

    dlp.configurationChanged(QStringLiteral("/admin/config/dlp"), {{QStringLiteral("maxage"), 0.5}});
    EXPECT_EQ(dlp.database().retentionRange(), 30000);
    // A non-numeric maxage is ignored, so the previous 30,000 ms retention stays.
    dlp.configurationChanged(QStringLiteral("/admin/config/dlp"), {{QStringLiteral("maxage"), "many"}});
    EXPECT_EQ(dlp.database().retentionRange(), 30000);
}

} // namespace
