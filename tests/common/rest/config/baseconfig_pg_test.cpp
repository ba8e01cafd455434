// The parameter store through the real dbpg module on a throwaway
// PostgreSQL: shared and per-instance keys across two instances, the
// database's refusals, the change event and the secrets.

#include "common/rest/config/baseconfig.h"
#include "common/sql/dbschemas.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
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

    BaseConfig params;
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
// holds its events back without a word (its server process stopped): the
// cache answers only while that path has proven itself lately.
TEST_F(BaseConfigPgTest, AStalledEventPathServesNoStaleValue)
{
    ASSERT_TRUE(params.addParameter(kScan, QStringLiteral("{\"a\":1}")));
    ASSERT_EQ(params.fetchParameter(kScan), QStringLiteral("{\"a\":1}"));
    // The change is seen before the listener gives up its stalled connection.
    std::atomic<bool> restored{false};
    QObject::connect(&params, &BaseConfig::connectionRestored, &params, [&] { restored = true; },
                     Qt::DirectConnection);
    const auto stalled = stallListener();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.shared_parameter SET value = '{\"a\":2}',"
                                                 " last_time = 1 WHERE key = '%1'")
                                      .arg(kScan)));
    EXPECT_TRUE(test::waitUntil([&] { return params.fetchParameter(kScan) == QStringLiteral("{\"a\":2}"); }, 20000));
    EXPECT_FALSE(restored.load());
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
