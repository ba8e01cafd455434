// The parameter store through the real dbpg module on a throwaway
// PostgreSQL: shared and per-instance keys across two instances, the
// database's refusals, the change event, the rule its cache answers by and
// the secrets.

#include "common/rest/config/baseconfig.h"
#include "common/sql/dbschemas.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"
#include "support/test_clock.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <mutex>

using vrk::Extension::ExtensionManager;
using vrk::rest::BaseConfig;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const QString kScan = QStringLiteral("/admin/config/scan");
const QString kSsl = QStringLiteral("/admin/config/ssl");
const QString kSecretKey = QStringLiteral("pzhyq_mmjl_xht");

// Collects the parameter change events the module delivers.
class ChangeWatcher : public vrk::sql::DbPrivate
{
public:
    ChangeWatcher() : DbPrivate(QStringLiteral("setup"), vrk::sql::schemaVersion::setup) {}
    ~ChangeWatcher() override { detachNotifications(); }

    void handleDatabaseNotification(const QVariantMap &n) override
    {
        if (n.value(QStringLiteral("event")) != QLatin1String("on_param_changed"))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payloads.append(QJsonDocument::fromJson(n.value(QStringLiteral("payload")).toString().toUtf8()).object());
        m_arrived.notify_all();
    }

    // The payloads once count have arrived, waiting up to ten seconds.
    QVector<QJsonObject> waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_payloads.size() >= count; });
        return m_payloads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    QVector<QJsonObject> m_payloads;
};

class BaseConfigPgTest : public test::PgDbpgFixture
{
protected:
    BaseConfigPgTest() : PgDbpgFixture(QStringLiteral("baseconfig")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        params.setup(&manager);
    }

    QVector<QStringList> rows(const QString &sql) { return pg().query(dbname, sql); }

    // What the module's listener says while its connection delivers, told
    // on the store's clock: the cache may answer until that clock moves past
    // the bound.
    static void prove(BaseConfig &store) { store.cacheRule().proof().proven(0); }

    // The store's clock: it moves only when a test moves it.
    test::TestClock time;
    BaseConfig params{time.clock()};
};

TEST_F(BaseConfigPgTest, TwoInstancesShareSharedKeysButNotTheirOwn)
{
    ExtensionManager otherManager;
    setupInstance(otherManager, QStringLiteral("second"));
    BaseConfig other;
    other.setup(&otherManager);
    ASSERT_NE(params.instanceId(), other.instanceId());

    ASSERT_TRUE(params.addParameter(kScan, QStringLiteral("{\"depth\":3}")));
    EXPECT_EQ(other.fetchParameter(kScan), QStringLiteral("{\"depth\":3}"));
    EXPECT_FALSE(other.addParameter(kScan, QStringLiteral("{\"depth\":4}")));

    ASSERT_TRUE(params.addParameter(kSsl, QStringLiteral("{\"cert\":\"first\"}")));
    bool failed = true;
    EXPECT_TRUE(other.fetchParameter(kSsl, &failed).isNull());
    EXPECT_FALSE(failed);
    ASSERT_TRUE(other.addParameter(kSsl, QStringLiteral("{\"cert\":\"second\"}")));
    ASSERT_TRUE(other.updateParameter(kSsl, QStringLiteral("{\"cert\":\"second, changed\"}")));

    params.invalidateCachedParameter(kSsl);
    other.invalidateCachedParameter(kSsl);
    EXPECT_EQ(params.fetchParameter(kSsl), QStringLiteral("{\"cert\":\"first\"}"));
    EXPECT_EQ(other.fetchParameter(kSsl), QStringLiteral("{\"cert\":\"second, changed\"}"));
    EXPECT_EQ(rows(QStringLiteral("SELECT instance_id, value FROM setup.private_parameter ORDER BY value")),
              (QVector<QStringList>{{QString::number(params.instanceId()), "{\"cert\":\"first\"}"},
                                    {QString::number(other.instanceId()), "{\"cert\":\"second, changed\"}"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM setup.shared_parameter")), (QVector<QStringList>{{"1"}}));
}

TEST_F(BaseConfigPgTest, AddNeverOverwritesAndUpdateNeverAdds)
{
    for (const QString &key : {kScan, kSsl}) {
        const bool perInstance = BaseConfig::isPerInstanceKey(key);
        const QString kind = perInstance ? QStringLiteral("Private") : QStringLiteral("Shared");
        const auto arguments = [&](const QString &value) {
            return perInstance ? QVariantList{QVariant::fromValue(params.instanceId()), key, value}
                               : QVariantList{key, value, QVariant::fromValue(quint64(1))};
        };

        // Missing key: the command answers [[0]] and nothing is made.
        QVariant result;
        QString error;
        ASSERT_TRUE(params.runCommand(QStringLiteral("setup.update%1Parameter").arg(kind), arguments("x"), result, error))
            << error.toStdString();
        EXPECT_EQ(result.toList().value(0).toList().value(0).toLongLong(), 0);
        {
            test::LogCapture capture;
            bool noRow = false;
            EXPECT_FALSE(params.updateParameter(key, QStringLiteral("{\"v\":0}"), &noRow));
            EXPECT_TRUE(noRow);
            EXPECT_TRUE(capture.contains(4105));
        }
        EXPECT_TRUE(params.fetchParameter(key).isNull());

        ASSERT_TRUE(params.addParameter(key, QStringLiteral("{\"v\":1}")));

        // A second add is a unique violation, and the first value stays.
        int rc = 0;
        EXPECT_FALSE(params.runCommand(QStringLiteral("setup.add%1Parameter").arg(kind), arguments("x"), result, error,
                                       &rc));
        EXPECT_EQ(rc, -307);
        {
            test::LogCapture capture;
            EXPECT_FALSE(params.addParameter(key, QStringLiteral("{\"v\":2}")));
            const auto entry = capture.find(4102);
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(entry->field("value"), QStringLiteral("{\"v\":2}"));
        }
        EXPECT_EQ(params.fetchParameter(key), QStringLiteral("{\"v\":1}"));

        ASSERT_TRUE(params.updateParameter(key, QStringLiteral("{\"v\":3}")));
        params.invalidateCachedParameter(key);
        EXPECT_EQ(params.fetchParameter(key), QStringLiteral("{\"v\":3}"));
    }
    EXPECT_EQ(rows(QStringLiteral("SELECT key, last_time FROM setup.shared_parameter")),
              (QVector<QStringList>{{kScan, QString::number(params.lastWriteTimes().value(kScan))}}));
}

TEST_F(BaseConfigPgTest, ChangeEventCarriesTheLastWriteTime)
{
    ChangeWatcher watcher;
    watcher.setup(&manager);
    ASSERT_TRUE(watcher.subscribe(QStringLiteral("on_param_changed")));

    ASSERT_TRUE(params.addParameter(kScan, QStringLiteral("{\"a\":1}")));
    const qint64 added = params.lastWriteTimes().value(kScan);
    QVector<QJsonObject> events = watcher.waitFor(1);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QStringLiteral("key")).toString(), kScan);
    EXPECT_EQ(qint64(events[0].value(QStringLiteral("last_time")).toDouble()), added);

    ASSERT_TRUE(params.updateParameter(kScan, QStringLiteral("{\"a\":2}")));
    events = watcher.waitFor(2);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[1].value(QStringLiteral("key")).toString(), kScan);
    EXPECT_EQ(qint64(events[1].value(QStringLiteral("last_time")).toDouble()), params.lastWriteTimes().value(kScan));
    EXPECT_GE(params.lastWriteTimes().value(kScan), added);
}

// Another writer's change reaches the next reads even while the event path
// holds its events back without a word: the cache answers only while that
// path has proven itself lately.
TEST_F(BaseConfigPgTest, AStalledEventPathServesNoStaleValue)
{
    ASSERT_TRUE(params.addParameter(kScan, QStringLiteral("{\"a\":1}")));
    ASSERT_TRUE(settleEvents());
    prove(params);
    ASSERT_EQ(params.fetchParameter(kScan), QStringLiteral("{\"a\":1}"));
    const auto held = holdListener();
    ASSERT_TRUE(held);
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.shared_parameter SET value = '{\"a\":2}',"
                                                 " last_time = 1 WHERE key = '%1'")
                                      .arg(kScan)));
    // Within the bound the cached value may still answer; past it, never.
    time.advance(vrk::sql::EventProof::kBoundMs + 1);
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("{\"a\":2}"));
}

// A write made as a replica writes (session_replication_role = replica)
// fires the announcing trigger all the same: the cached value goes as soon
// as the event is in, however young it is and however fresh the proof.
TEST_F(BaseConfigPgTest, ASettingWrittenAsAReplicaWritesIsSeenAtOnce)
{
    ASSERT_TRUE(params.cacheRule().isFollowing());
    QStringList changed;
    QObject::connect(&params, &BaseConfig::changedElsewhere, &params, [&](const QString &key) { changed << key; },
                     Qt::DirectConnection);
    ASSERT_TRUE(params.addParameter(kScan, QStringLiteral("{\"a\":1}")));
    ASSERT_TRUE(settleEvents());
    prove(params);
    ASSERT_EQ(params.fetchParameter(kScan), QStringLiteral("{\"a\":1}"));

    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("SET session_replication_role = replica;"
                                                 "UPDATE setup.shared_parameter SET value = '{\"a\":2}',"
                                                 " last_time = 1 WHERE key = '%1'")
                                      .arg(kScan)));
    ASSERT_TRUE(settleEvents());
    EXPECT_EQ(changed, QStringList{kScan});
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("{\"a\":2}"));
}

// Writes that announce nothing (a trigger switched off for the write, a
// per-instance key changed by hand) are felt once the cached value has
// lived its stated age.
TEST_F(BaseConfigPgTest, AValuePastItsLifeIsReadAgain)
{
    struct Case
    {
        QString key;
        const char *write;
    };
    const Case cases[] = {
        {kScan,
         "ALTER TABLE setup.shared_parameter DISABLE TRIGGER shared_parameter_changed;"
         "UPDATE setup.shared_parameter SET value = '{\"a\":2}' WHERE key = '%1';"
         "ALTER TABLE setup.shared_parameter ENABLE ALWAYS TRIGGER shared_parameter_changed"},
        {kSsl, "UPDATE setup.private_parameter SET value = '{\"a\":2}' WHERE key = '%1'"},
    };
    const qint64 life = vrk::sql::CacheRule::kEntryLifeMs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        ASSERT_TRUE(params.addParameter(c.key, QStringLiteral("{\"a\":1}")));
        ASSERT_TRUE(settleEvents());
        prove(params);
        ASSERT_TRUE(pg().exec(dbname, QString::fromLatin1(c.write).arg(c.key)));
        ASSERT_TRUE(settleEvents());
        time.advance(life);
        prove(params);
        EXPECT_EQ(params.fetchParameter(c.key), QStringLiteral("{\"a\":1}")) << "served from the cache at its life";
        time.advance(1);
        prove(params);
        EXPECT_EQ(params.fetchParameter(c.key), QStringLiteral("{\"a\":2}"));
    }
}

// Without its change event booked, or without a trigger that announces
// every change to every session, the cache never answers in place of the
// database, however fresh the proof.
TEST_F(BaseConfigPgTest, WithoutItsEventOrItsTriggerNothingIsAnsweredFromTheCache)
{
    const QString restore = QStringLiteral(
        "CREATE OR REPLACE TRIGGER shared_parameter_changed AFTER INSERT OR UPDATE OR DELETE"
        " ON setup.shared_parameter FOR EACH ROW EXECUTE FUNCTION setup.notify_param_changed();"
        "ALTER TABLE setup.shared_parameter ENABLE ALWAYS TRIGGER shared_parameter_changed");
    struct Case
    {
        const char *name;
        // Before the set-up, and after the case.
        QString off;
        QString on;
        // The database takes no new connection at the set-up: the listener
        // cannot be made, and the booking is refused.
        bool refuseBooking;
    };
    const Case cases[] = {
        {"change event not booked", QString(), QString(), true},
        {"trigger for ordinary sessions only",
         QStringLiteral("ALTER TABLE setup.shared_parameter ENABLE TRIGGER shared_parameter_changed"), restore,
         false},
        {"trigger for replicas only",
         QStringLiteral("ALTER TABLE setup.shared_parameter ENABLE REPLICA TRIGGER shared_parameter_changed"),
         restore, false},
        {"trigger on inserts only",
         QStringLiteral("CREATE OR REPLACE TRIGGER shared_parameter_changed AFTER INSERT"
                        " ON setup.shared_parameter FOR EACH ROW EXECUTE FUNCTION setup.notify_param_changed();"
                        "ALTER TABLE setup.shared_parameter ENABLE ALWAYS TRIGGER shared_parameter_changed"),
         restore, false},
        {"trigger missing", QStringLiteral("DROP TRIGGER shared_parameter_changed ON setup.shared_parameter"), restore,
         false},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QStringLiteral("/test/row%1").arg(++row);
        if (!c.off.isEmpty())
            ASSERT_TRUE(pg().exec(dbname, c.off));
        // The store's commands run on the module's open connections.
        if (c.refuseBooking)
            ASSERT_TRUE(cutListener());
        test::TestClock clock;
        BaseConfig store(clock.clock());
        {
            test::LogCapture capture;
            store.setup(&manager);
            EXPECT_EQ(capture.contains(4453), c.refuseBooking);
        }
        if (c.refuseBooking)
            ASSERT_TRUE(allowListenerBack());
        EXPECT_FALSE(store.cacheRule().isFollowing());
        prove(store);

        ASSERT_TRUE(store.addParameter(key, QStringLiteral("{\"a\":1}")));
        ASSERT_EQ(store.fetchParameter(key), QStringLiteral("{\"a\":1}"));
        // As a replica writes: announced only where the trigger fires always.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("SET session_replication_role = replica;"
                                                     "UPDATE setup.shared_parameter SET value = '{\"a\":2}'"
                                                     " WHERE key = '%1'")
                                          .arg(key)));
        EXPECT_EQ(store.fetchParameter(key), QStringLiteral("{\"a\":2}"));
        if (!c.on.isEmpty())
            ASSERT_TRUE(pg().exec(dbname, c.on));
    }
}

TEST_F(BaseConfigPgTest, StoredSecretIsNeverReplaced)
{
    {
        test::LogCapture capture;
        EXPECT_TRUE(params.getSecret(kSecretKey).isNull());
        EXPECT_TRUE(capture.contains(4366));
    }
    ASSERT_TRUE(params.setSecret(kSecretKey, QStringLiteral("first")));
    EXPECT_EQ(params.getSecret(kSecretKey), QStringLiteral("first"));
    ASSERT_TRUE(params.setSecret(kSecretKey, QStringLiteral("second")));
    EXPECT_EQ(params.getSecret(kSecretKey), QStringLiteral("first"));

    // An empty secret counts as none and gives way.
    const QString other = QStringLiteral("other_secret");
    ASSERT_TRUE(params.setSecret(other, QString("")));
    EXPECT_TRUE(params.getSecret(other).isNull());
    ASSERT_TRUE(params.setSecret(other, QStringLiteral("filled")));
    EXPECT_EQ(params.getSecret(other), QStringLiteral("filled"));

    EXPECT_EQ(rows(QStringLiteral("SELECT key, value FROM setup.secret ORDER BY key")),
              (QVector<QStringList>{{"other_secret", "filled"}, {kSecretKey, "first"}}));
}

} // namespace
