// Installations of the core program sharing one database (global/dbmode 4),
// each with its own folder, ports, nginx and instance name, on one throwaway
// PostgreSQL cluster: what their first starts at the same moment leave in
// the database, how configuration changes made through either front end
// meet, and the start a shared installation without a name gets.

#include "common/sql/dbschemas.h"
#include "installation.h"
#include "support/patch_checker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <array>
#include <thread>

namespace {

using namespace coreprogram;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// ERROR lines of a run but the update source's, which the tests point at
// nothing, and the upgrade check's of a first start that found no database
// and then, asking, found it made by the other installation meanwhile.
QStringList unexpectedErrorLines(const QString &log)
{
    QStringList lines;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("[ERROR"))
            && !line.contains(QLatin1String("error='Could not connecting to postgres server, dbname = "))
            && !line.contains(QLatin1String("[msgid: 282]")))
            lines << line;
    }
    return lines;
}

const char kSharedModeRefusal[] = "Shared database mode (global/dbmode 4) needs global/instance_name to be set";

// Two shared-mode installations of one database that nobody has set up yet.
// startTogether() brings both through their first start at the same moment
// to the normal mode and gives the installer's administrator, whom both
// share, an API key; admin() is the header that carries it.
//
//   TEST_F(SharedModeTest, ChangeOnOneIsSeenByTheOther)
//   {
//       ASSERT_NO_FATAL_FAILURE(startTogether());
//       EXPECT_EQ(site(1).get("/admin/config/zone", admin()).code, 200);
//   }
class SharedModeTest : public ::testing::Test
{
protected:
    static constexpr int kSites = 2;

    void SetUp() override
    {
        for (int i = 0; i < kSites; ++i)
            ASSERT_NO_FATAL_FAILURE(
                site(i).setSettings({{"global/dbmode", 4}, {"global/instance_name", instanceName(i)}}));
    }

    Installation &site(int i) { return m_sites.at(size_t(i)); }
    static QString instanceName(int i) { return QStringLiteral("site-%1").arg(QChar(QLatin1Char('a' + i))); }
    QString dbname() const { return m_dbname; }
    QString apiKey() const { return QStringLiteral("0123456789abcdef0123456789abcdef5a1b"); }
    QStringList admin() const { return {QStringLiteral("apikey: ") + apiKey()}; }

    // Every site's log since its start, for failure messages.
    std::string logs()
    {
        std::string text;
        for (int i = 0; i < kSites; ++i)
            text += "--- " + instanceName(i).toStdString() + "\n" + site(i).runLog().toStdString();
        return text;
    }

    void startTogether()
    {
        for (int i = 0; i < kSites; ++i) {
            ASSERT_NO_FATAL_FAILURE(site(i).writeIgnitionFile());
            ASSERT_NO_FATAL_FAILURE(site(i).writeConnectionFile(m_dbname, true, instanceName(i)));
        }
        for (int i = 0; i < kSites; ++i)
            ASSERT_NO_FATAL_FAILURE(site(i).start());
        for (int i = 0; i < kSites; ++i)
            ASSERT_TRUE(site(i).waitForAnswer(QStringLiteral("/admin/schema"), 403)) << logs();
        ASSERT_NO_FATAL_FAILURE(giveAdminKey(site(0), m_dbname, apiKey()));
        // Each start's ignition pass reloads its nginx; an answer in that
        // moment is no answer of the core.
        for (int i = 0; i < kSites; ++i)
            ASSERT_TRUE(waitFor([&] { return site(i).get(QStringLiteral("/admin/schema"), admin()).code == 200; },
                                kStartMs))
                << logs();
    }

    QVector<QStringList> query(const QString &sql) { return pg().query(m_dbname, sql); }

private:
    std::array<Installation, kSites> m_sites;
    QString m_dbname = freshDatabase();
};

TEST_F(SharedModeTest, FirstStartsAtTheSameMomentBothReachTheNormalModeOverOneSetUp)
{
    ASSERT_NO_FATAL_FAILURE(startTogether());

    for (int i = 0; i < kSites; ++i) {
        SCOPED_TRACE(instanceName(i).toStdString());
        EXPECT_TRUE(site(i).running());
        const Reply denied = site(i).get(QStringLiteral("/admin/schema"));
        EXPECT_EQ(denied.code, 403) << denied.body.toStdString();
        EXPECT_EQ(unexpectedErrorLines(site(i).runLog()).join(QLatin1Char('\n')).toStdString(), "");
    }

    // One row per installation, under its own name.
    EXPECT_EQ(query(QStringLiteral("SELECT name FROM utils.instance ORDER BY name")),
              (QVector<QStringList>{{instanceName(0)}, {instanceName(1)}}));
    // The first set-up's defaults exist once: the directories, each listed
    // once in the order, the roles, the administrators.
    EXPECT_EQ(query(QStringLiteral("SELECT name, count(*) FROM setup.directories WHERE removed = 0"
                                   " GROUP BY name ORDER BY name")),
              (QVector<QStringList>{{"LOCAL", "1"}, {"SYSTEM", "1"}}));
    const QString order =
        query(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '/admin/userdirectory'"))
            .value(0)
            .value(0);
    QStringList listed;
    for (const QJsonValue &id : QJsonDocument::fromJson(order.toUtf8()).array())
        listed << QString::number(id.toInt());
    EXPECT_EQ(listed,
              query(QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY name) FROM setup.directories"
                                   " WHERE removed = 0"))
                  .value(0)
                  .value(0)
                  .split(QLatin1Char(',')))
        << order.toStdString();
    EXPECT_EQ(query(QStringLiteral("SELECT count(*) FROM setup.roles WHERE name = 'admin'")).value(0).value(0), "1");
    // One of the two ignition passes ended the welcome wizard.
    EXPECT_TRUE(query(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '/admin/welcome_wizard'"))
                    .value(0)
                    .value(0)
                    .contains(QLatin1String("\"finished\":true")));
    for (const char *schema : {"config", "setup", "scan", "auditlog"}) {
        SCOPED_TRACE(schema);
        EXPECT_EQ(query(QStringLiteral("SELECT count(*) FROM %1.schema_version").arg(QLatin1String(schema)))
                      .value(0)
                      .value(0),
                  "1");
    }

    for (int i = 0; i < kSites; ++i) {
        SCOPED_TRACE(instanceName(i).toStdString());
        site(i).markLog();
        EXPECT_EQ(site(i).terminate(), 0) << site(i).runLog().toStdString();
        EXPECT_FALSE(hasErrorLine(site(i).runLog())) << site(i).runLog().toStdString();
    }
}

// A shared database older than the build (as an update of the software
// leaves it) met by both installations' starts at the same moment: the
// first upgrades it under the migration's lock, the other waits for it or
// finds it done, and both serve with the schema at the build's versions.
TEST_F(SharedModeTest, OlderDatabaseMetByBothStartsAtOnceIsUpgradedAndServedByBoth)
{
    ASSERT_NO_FATAL_FAILURE(startTogether());
    for (int i = 0; i < kSites; ++i)
        ASSERT_EQ(site(i).terminate(), 0) << site(i).runLog().toStdString();
    for (const char *schema : {"setup", "engine", "scan"})
        ASSERT_TRUE(pg().exec(dbname(),
                              QStringLiteral("UPDATE %1.schema_version SET version = version - 1").arg(QLatin1String(schema))))
            << pg().lastError().toStdString();

    // Each start that runs the upgrade program writes its output here anew.
    const auto upgradeLog = [&](int i) { return site(i).file(QStringLiteral("data/logs/upgrade.log")); };
    for (int i = 0; i < kSites; ++i) {
        QFile::remove(upgradeLog(i));
        site(i).markLog();
        ASSERT_NO_FATAL_FAILURE(site(i).start());
    }
    QStringList upgradedBy;
    for (int i = 0; i < kSites; ++i) {
        SCOPED_TRACE(instanceName(i).toStdString());
        ASSERT_TRUE(waitFor([&] { return site(i).get(QStringLiteral("/admin/schema"), admin()).code == 200; },
                            kStartMs))
            << logs();
        EXPECT_EQ(unexpectedErrorLines(site(i).runLog()).join(QLatin1Char('\n')).toStdString(), "");
        QFile log(upgradeLog(i));
        if (log.open(QIODevice::ReadOnly))
            upgradedBy << QString::fromUtf8(log.readAll());
    }
    // One run did the whole upgrade, each step once: a second run waited
    // for it and found every schema current, never a step of its own.
    const QString all = upgradedBy.join(QLatin1Char('\n'));
    int runsThatUpgraded = 0;
    for (const QString &output : upgradedBy)
        runsThatUpgraded += output.contains(QLatin1String(": upgraded from version")) ? 1 : 0;
    EXPECT_EQ(runsThatUpgraded, 1) << all.toStdString() << logs();
    for (const char *schema : {"setup", "engine", "scan"}) {
        const QString step = QStringLiteral("%1: upgraded from version").arg(QLatin1String(schema));
        EXPECT_EQ(all.count(step), 1) << schema << "\n" << all.toStdString();
    }
    for (const vrk::sql::DbSchema &schema : vrk::sql::kDbSchemas) {
        if (schema.version <= 0)
            continue;
        SCOPED_TRACE(schema.name);
        EXPECT_EQ(query(QStringLiteral("SELECT version FROM %1.schema_version").arg(QLatin1String(schema.name))),
                  QVector<QStringList>{{QString::number(schema.version)}});
    }
    for (int i = 0; i < kSites; ++i)
        EXPECT_EQ(site(i).terminate(), 0) << site(i).runLog().toStdString();
}

// Configuration changes through both front ends: what one stores the other
// serves, neither brings back what the other removed, creates at the same
// moment on both are all kept, and the history stays one chain.
TEST_F(SharedModeTest, ConfigurationChangesOnEitherSiteAreKeptAndServedByBoth)
{
    ASSERT_NO_FATAL_FAILURE(startTogether());
    const auto createZone = [&](int on, const QString &name) {
        const Reply reply = site(on).request("POST", QStringLiteral("/admin/config/zone"), admin(),
                                             QStringLiteral(R"({"name": "%1", "networks": ["*"]})").arg(name).toUtf8());
        return reply.code == 200 ? quint64(reply.json().value(QStringLiteral("id")).toDouble()) : 0;
    };
    const auto zoneAnswer = [&](int on, quint64 id) {
        return site(on).get(QStringLiteral("/admin/config/zone/%1").arg(id), admin()).code;
    };

    // Made on A, served by B.
    const quint64 fromA = createZone(0, QStringLiteral("from A"));
    ASSERT_NE(fromA, 0u) << logs();
    EXPECT_TRUE(waitFor([&] { return zoneAnswer(1, fromA) == 200; }, kStopMs)) << logs();

    // B's next create takes another id, and A's zone stays.
    const quint64 fromB = createZone(1, QStringLiteral("from B"));
    ASSERT_NE(fromB, 0u) << logs();
    EXPECT_NE(fromB, fromA);
    EXPECT_TRUE(waitFor([&] { return zoneAnswer(0, fromB) == 200; }, kStopMs)) << logs();
    EXPECT_EQ(zoneAnswer(1, fromA), 200);

    // Deleted on A, not brought back by B's next save.
    EXPECT_EQ(site(0).request("DELETE", QStringLiteral("/admin/config/zone/%1").arg(fromA), admin()).code, 200);
    ASSERT_NE(createZone(1, QStringLiteral("after the delete")), 0u);
    for (int i = 0; i < kSites; ++i)
        EXPECT_TRUE(waitFor([&] { return zoneAnswer(i, fromA) == 404; }, kStopMs)) << instanceName(i).toStdString();

    // Twenty creates on each side at the same moment.
    constexpr int kEach = 20;
    std::array<QVector<quint64>, kSites> ids;
    std::vector<std::thread> writers;
    for (int i = 0; i < kSites; ++i) {
        writers.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n)
                ids[size_t(i)] << createZone(i, QStringLiteral("%1 zone %2").arg(instanceName(i)).arg(n));
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    QSet<quint64> distinct;
    for (const QVector<quint64> &side : ids) {
        EXPECT_FALSE(side.contains(0u)) << logs();
        for (const quint64 id : side)
            distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), kSites * kEach);
    for (int i = 0; i < kSites; ++i) {
        for (const QVector<quint64> &side : ids) {
            for (const quint64 id : side)
                EXPECT_TRUE(waitFor([&] { return zoneAnswer(i, id) == 200; }, kStopMs)) << id;
        }
    }

    // Walked back from the stored text, every history row gives the text
    // before it with its digest.
    const QString stored = query(QStringLiteral("SELECT config FROM setup.config")).value(0).value(0);
    QVector<test::PatchHistoryRow> rows;
    for (const QStringList &row : query(QStringLiteral("SELECT patch, md5 FROM setup.config_history ORDER BY id DESC")))
        rows.append({row.value(0), row.value(1)});
    const test::PatchCheck check = test::checkPatches({}, {{"chain", stored, rows}});
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.mid(0, 5).join('\n').toStdString();

    for (int i = 0; i < kSites; ++i) {
        SCOPED_TRACE(instanceName(i).toStdString());
        EXPECT_EQ(unexpectedErrorLines(site(i).runLog()).join(QLatin1Char('\n')).toStdString(), "");
    }
}

// The name tells the rows of the installations apart; one made up from the
// machine would be the same for two installations on one host. Whether the
// connection file is there at the start or arrives later, the start is
// refused with the setting named, before the database is touched.
TEST(SharedModeStartTest, WithoutInstanceNameIsRefusedNamingTheSetting)
{
    const struct
    {
        const char *name;
        bool fileBeforeStart;
    } rows[] = {
        {"connection file there at the start", true},
        {"connection file written while waiting for it", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation install;
        ASSERT_NO_FATAL_FAILURE(install.setSettings({{"global/dbmode", 4}}));
        const QString dbname = freshDatabase();
        if (row.fileBeforeStart) {
            ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
            install.start();
        } else {
            install.start();
            ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
            ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
        }

        EXPECT_EQ(install.waitForExit(kStartMs), 1) << install.runLog().toStdString();
        const QString log = install.runLog();
        EXPECT_TRUE(log.contains(QStringLiteral("Core stopped on an error, error='Cannot initialize Postgres service,"
                                                " stop the service: %1'")
                                     .arg(QLatin1String(kSharedModeRefusal))))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QLatin1String("Starting migration database"))) << log.toStdString();
        EXPECT_TRUE(pg().query(QStringLiteral("postgres"),
                               QStringLiteral("SELECT 1 FROM pg_database WHERE datname = '%1'").arg(dbname))
                        .isEmpty());
        EXPECT_TRUE(waitFor([&] { return !install.nginxRunning(); }, kStopMs));
    }
}

} // namespace
