// Two cores' settings stores on one database through the real dbpg module:
// a document one of them writes reaches the other's reads and listeners, a
// writer's own listeners hear of its write once, a change made while the
// database's events were lost arrives once they flow again, and a change by
// hand reaches the last writer's listeners only with a writer's time of its
// own, as the configuration notes tell operators to give it.

#include "common/log/qstring_printer.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "support/json_text.h"
#include "support/pg_dbpg_fixture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <utility>

using vrk::Extension::ExtensionManager;
using vrk::rest::BaseConfig;
using vrk::rest::ConfigDb;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const QString kScan = QStringLiteral("/admin/config/scan");
const QString kUser = QStringLiteral("/admin/config/user");
const QString kDirectoryOrder = QStringLiteral("/admin/userdirectory");
// Written straight into the table with no writer time: every core takes it
// for another's change.
const QString kBarrier = QStringLiteral("/test/barrier");

class AcceptAll : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &) const override { return QString(); }
};

// Keeps "path document" of each call, on whichever thread it comes.
class Recorder : public ConfigDb::Listener
{
public:
    void configurationChanged(const QString &path, const QVariantMap &document) override
    {
        QMutexLocker lock(&m_mutex);
        m_calls << path + QLatin1Char(' ') + QString::fromStdString(jsonText(document));
    }
    QStringList watchedPaths() override { return {kScan, kUser, kDirectoryOrder, kBarrier}; }

    // The calls so far, forgotten here.
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_calls, {});
    }
    bool lastCallIs(const QString &call)
    {
        QMutexLocker lock(&m_mutex);
        return !m_calls.isEmpty() && m_calls.last() == call;
    }

private:
    QMutex m_mutex;
    QStringList m_calls;
};

// One core on the database: its own parameter store, settings store and
// listener, which has taken the stored documents already.
struct Core
{
    explicit Core(ExtensionManager *manager)
    {
        db.init(manager);
        for (const QString &path : {kScan, kUser, kDirectoryOrder})
            db.registerValidator(path, new AcceptAll);
        db.addListener(&listener);
        listener.take();
    }
    BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    ConfigDb db{&context, nullptr, QString()};
    Recorder listener;
};

class ConfigDbFollowPgTest : public test::PgDbpgFixture
{
protected:
    ConfigDbFollowPgTest() : PgDbpgFixture(QStringLiteral("configdb_follow")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        // Before any booking: setting the module up again drops its listener.
        setupInstance(otherManager, QStringLiteral("second"));
        a = std::make_unique<Core>(&manager);
        b = std::make_unique<Core>(&otherManager);
        ASSERT_NE(a->params.instanceId(), b->params.instanceId());
    }

    void TearDown() override
    {
        b.reset();
        a.reset();
    }

    // Returns once both cores have handled every event sent so far: the
    // events come in commit order, and each core's listener hears the
    // barrier's change after all earlier ones.
    void settle()
    {
        static int round = 0;
        const QString value = QStringLiteral(R"({"round":%1})").arg(++round);
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time)"
                                                     " VALUES ('%1', '%2', NULL) ON CONFLICT (key) DO UPDATE"
                                                     " SET value = EXCLUDED.value, last_time = NULL")
                                          .arg(kBarrier, value)));
        const QString call = kBarrier + QLatin1Char(' ') + value;
        ASSERT_TRUE(test::waitUntil([&] { return a->listener.lastCallIs(call) && b->listener.lastCallIs(call); }));
    }

    ExtensionManager otherManager;
    std::unique_ptr<Core> a;
    std::unique_ptr<Core> b;
};

// Drops the barrier's own calls from a list taken after settle().
QStringList withoutBarrier(QStringList calls)
{
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const QString &c) { return c.startsWith(kBarrier); }),
                calls.end());
    return calls;
}

struct PathCase
{
    QString path;
    QString first;
    QString second;
};

TEST_F(ConfigDbFollowPgTest, AWriteReachesTheOtherCoreAndTheWritersListenersOnce)
{
    const PathCase cases[] = {
        // No default document: the first write adds the row.
        {kScan, R"({"depth":3})", R"({"depth":4,"hosts":["a"]})"},
        // A common default, updated.
        {kUser, R"({"lockout_attempts":5,"lockout_timeout":9})", R"({"lockout_attempts":1,"lockout_timeout":2})"},
        {kDirectoryOrder, R"({"order":[3,1]})", R"({"order":[1]})"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QString firstCall = c.path + QLatin1Char(' ') + c.first;
        const QString secondCall = c.path + QLatin1Char(' ') + c.second;
        // Read first, so that a copy B keeps has to give way.
        b->db.getConfig(c.path);

        ASSERT_TRUE(a->db.setConfig(c.path, jsonMap(c.first.toUtf8()), QString()));
        EXPECT_EQ(a->listener.take(), QStringList{firstCall});
        ASSERT_TRUE(test::waitUntil([&] { return b->listener.lastCallIs(firstCall); }));
        EXPECT_EQ(jsonText(b->db.getConfig(c.path)), c.first.toStdString());
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(withoutBarrier(a->listener.take()), QStringList{});
        EXPECT_EQ(withoutBarrier(b->listener.take()), QStringList{firstCall});

        // And back: B's write, A's read.
        ASSERT_TRUE(b->db.setConfig(c.path, jsonMap(c.second.toUtf8()), QString()));
        EXPECT_EQ(b->listener.take(), QStringList{secondCall});
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(withoutBarrier(a->listener.take()), QStringList{secondCall});
        EXPECT_EQ(withoutBarrier(b->listener.take()), QStringList{});
        EXPECT_EQ(jsonText(a->db.getConfig(c.path)), c.second.toStdString());
    }
}

TEST_F(ConfigDbFollowPgTest, AChangeMadeWhileTheEventsWereLostArrivesOnceTheyFlowAgain)
{
    const QString before = QStringLiteral(R"({"depth":1})");
    const QString during = QStringLiteral(R"({"depth":7})");
    const QString duringCall = kScan + QLatin1Char(' ') + during;
    ASSERT_TRUE(a->db.setConfig(kScan, jsonMap(before.toUtf8()), QString()));
    // B has followed the first write, so its cache holds it.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(withoutBarrier(b->listener.take()), QStringList{kScan + QLatin1Char(' ') + before});
    a->listener.take();

    ASSERT_TRUE(cutListener());
    ASSERT_TRUE(a->db.setConfig(kScan, jsonMap(during.toUtf8()), QString()));
    EXPECT_EQ(a->listener.take(), QStringList{duringCall});
    ASSERT_TRUE(allowListenerBack());

    ASSERT_TRUE(test::waitUntil([&] { return b->listener.lastCallIs(duringCall); }));
    EXPECT_EQ(jsonText(b->db.getConfig(kScan)), during.toStdString());
    // Only the path that changed is handed out again, and only to B.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(withoutBarrier(b->listener.take()), QStringList{duringCall});
    EXPECT_EQ(withoutBarrier(a->listener.take()), QStringList{});
}

struct HandCase
{
    const char *name;
    const char *lastTime;
    bool reachesTheLastWriter;
};

TEST_F(ConfigDbFollowPgTest, AChangeByHandReachesTheLastWriterWithANewWritersTime)
{
    const HandCase cases[] = {
        {"keeps the last writer's time", "last_time", false},
        {"a new writer's time", "(extract(epoch FROM clock_timestamp()) * 1000)::bigint", true},
    };
    int round = 0;
    for (const HandCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString written = QStringLiteral(R"({"depth":%1})").arg(++round);
        const QString byHand = QStringLiteral(R"({"depth":%1})").arg(++round);
        const QString byHandCall = kScan + QLatin1Char(' ') + byHand;
        ASSERT_TRUE(a->db.setConfig(kScan, jsonMap(written.toUtf8()), QString()));
        ASSERT_NO_FATAL_FAILURE(settle());
        a->listener.take();
        b->listener.take();

        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.shared_parameter SET value = '%1', last_time = %2"
                                                     " WHERE key = '%3'")
                                          .arg(byHand, QLatin1String(c.lastTime), kScan)));
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(withoutBarrier(b->listener.take()), QStringList{byHandCall});
        EXPECT_EQ(withoutBarrier(a->listener.take()),
                  c.reachesTheLastWriter ? QStringList{byHandCall} : QStringList{});
    }
}

} // namespace
