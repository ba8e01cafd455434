// The settings store and the entity feature base through the real dbpg
// module on a throwaway PostgreSQL: the stored defaults, documents shared
// and kept per instance, masked audit rows, the first set-up marker over two
// starts, and one key for features that set up at the same time.

#include "common/audit/auditlog.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/configfeature.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using vrk::Extension::ExtensionManager;
using vrk::rest::BaseConfig;
using vrk::rest::ConfigDb;
using vrk::rest::ConfigFeature;

namespace {

// Registers the PostgreSQL cluster environment with gtest at static initialisation, then runs
// every test on the dbpg fixture against the database named "configdb". Each Start pairs a fresh
// BaseConfig parameter store with a ConfigDb, so several Starts on one manager model restarts that
// share the database but not the in-memory cache. Block scopes end the first Start before the
// second begins. Assertions read the tables back through rows(), comparing the raw stored text
// rather than what ConfigDb returns. typed() renders values with their types, so a number that
// changes between integer and double fails a comparison.
auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const QString kScan = QStringLiteral("/admin/config/scan");
const QString kSsl = QStringLiteral("/admin/config/ssl");

// Returns an empty string for every document, which the setConfig calls in these tests treat as
// acceptance.
class AcceptAll : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &) const override { return QString(); }
};

// The value with the type of each part, so that 5 and 5.0 differ.
QString typed(const QVariant &value)
{
    // Recurses into maps and lists. Maps come out in QVariantMap key order, so equal documents
    // render identically. For example, {port: 26} read back as a qlonglong renders as
    // "{port=qlonglong(26)}".
    QStringList parts;
    switch (value.userType()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            parts << it.key() + QLatin1Char('=') + typed(it.value());
        return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    case QMetaType::QVariantList:
        for (const QVariant &entry : value.toList())
            parts << typed(entry);
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    case QMetaType::Double:
        // Seventeen significant digits keep distinct doubles distinct, and 4.0 renders as
        // double(4) rather than qlonglong(4).
        return QStringLiteral("double(%1)").arg(QString::number(value.toDouble(), 'g', 17));
    default:
        // Bools, strings and integers print as type name plus text, so true, "true" and 1 all
        // differ.
        return QStringLiteral("%1(%2)").arg(QLatin1String(value.typeName()), value.toString());
    }
}

// A feature without entities: it records what its set-up saw, and keeps a
// key file when given one.
class PlainFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // A non-empty key path turns encryption on through encryptionEnabled below, and the base
    // set-up keeps its key in that file.
    explicit PlainFeature(const QString &keyPath = QString()) { m_keyPath = keyPath; }
    void setup(ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb) override
    {
        ConfigFeature::setup(manager, parameters, configDb);
        // Records whether the first set-up marker reads as null once the base set-up has run. The
        // marker test expects true on the first start and false on the second.
        sawFirstSetup = parameters->fetchParameter(QStringLiteral("_/first_setup")).isNull();
    }
    bool encryptionEnabled() const override { return !m_keyPath.isEmpty(); }
    bool sawFirstSetup = false;

protected:
    // The entity hooks return nothing, so only set-up, the marker and encryption are exercised.
    QVariantMap doGetEntity(int, quint64) override { return {}; }
    bool doRemoveEntity(int, quint64) override { return false; }
    QVariantList doListEntities(int) override { return {}; }
    quint64 doCreateEntity(int, const QVariantMap &, QString &) override { return 0; }
    bool doModifyEntity(int, quint64, const QVariantMap &, QString &) override { return false; }
};

// Behaves exactly like PlainFeature but is a separate class, so two features of different types
// can set up at the same time.
class OtherFeature : public PlainFeature
{
    Q_OBJECT

public:
    using PlainFeature::PlainFeature;
};

// One start of the core against the database: its own parameter store and
// settings store.
struct Start
{
    // init runs before the scan and SSL validators are registered. Setting any other path needs
    // its own registration, as the first test does for the welcome wizard.
    explicit Start(ExtensionManager *manager)
    {
        db.init(manager);
        db.registerValidator(kScan, new AcceptAll);
        db.registerValidator(kSsl, new AcceptAll);
    }
    // params and assets are declared before context, and context before db, so each is constructed
    // before the member that takes its address.
    BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    // No audit log is attached here, so writes through this store produce no audit rows.
    ConfigDb db{&context, nullptr, QString()};
};

class ConfigDbPgTest : public test::PgDbpgFixture
{
protected:
    ConfigDbPgTest() : PgDbpgFixture(QStringLiteral("configdb")) {}

    // Returns each result row as the text of its columns, in the order the query yields them.
    QVector<QStringList> rows(const QString &sql) { return pg().query(dbname, sql); }
};

TEST_F(ConfigDbPgTest, InitStoresTheCommonDefaultsAsWritten)
{
    {
        // This Start is destroyed at the end of the block, before the second one runs init against
        // the same database.
        Start first(&manager);
        first.db.registerValidator(QStringLiteral("/admin/welcome_wizard"), new AcceptAll);
        ASSERT_TRUE(first.db.setConfig(QStringLiteral("/admin/welcome_wizard"), {{"finished", true}}, QString()));
    }
    // A second start leaves every stored document as it is.
    Start second(&manager);
    // The defaults keep their original spacing, while the wizard row holds the compact text of the
    // written document; the second init did not put the wizard default back.
    EXPECT_EQ(rows(QStringLiteral("SELECT key, value FROM setup.shared_parameter ORDER BY key")),
              (QVector<QStringList>{
                  {"/admin/config/auditlog", R"({ "cleanuprange": 672 })"},
                  {"/admin/config/certs", R"({ "certs": []})"},
                  {"/admin/config/sessioncookie", R"({ "samesite": "Lax"})"},
                  {"/admin/config/user", R"({ "lockout_timeout": 5, "lockout_attempts": 3 })"},
                  {"/admin/welcome_wizard", R"({"finished":true})"},
              }));
    // The SSL document sits only in the private table, one row for the single instance used here.
    EXPECT_EQ(rows(QStringLiteral("SELECT key, value FROM setup.private_parameter")),
              (QVector<QStringList>{{"/admin/config/ssl", R"({ "enabled": false, "cert": "" })"}}));
    EXPECT_EQ(second.db.getConfig(kSsl), (QVariantMap{{"enabled", false}, {"cert", ""}}));
}

// The scan path lives in the shared table, so all instances see one document. The SSL path lives
// in the private table, so each instance keeps its own.
TEST_F(ConfigDbPgTest, InstancesShareTheScanDocumentButNotTheirSsl)
{
    ExtensionManager otherManager;
    // Gives the second manager its own instance, which the assertion below requires before
    // anything is written.
    setupInstance(otherManager, QStringLiteral("second"));

    Start a(&manager);
    Start b(&otherManager);
    ASSERT_NE(a.params.instanceId(), b.params.instanceId());

    // The scan path has no default: its first write adds the row.
    ASSERT_TRUE(a.db.setConfig(kScan, {{"depth", 3}}, QString()));
    EXPECT_EQ(b.db.getConfig(kScan), (QVariantMap{{"depth", 3.0}}));
    ASSERT_TRUE(b.db.setConfig(kScan, {{"depth", 4}}, QString()));
    // The later writer wins: a single shared row holds b's document as compact JSON.
    EXPECT_EQ(rows(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '/admin/config/scan'")),
              (QVector<QStringList>{{R"({"depth":4})"}}));

    ASSERT_TRUE(a.db.setConfig(kSsl, {{"enabled", true}, {"cert", "a"}}, QString()));
    // a's SSL write went to a's private row, so b still reads its own default.
    EXPECT_EQ(b.db.getConfig(kSsl), (QVariantMap{{"enabled", false}, {"cert", ""}}));
    ASSERT_TRUE(b.db.setConfig(kSsl, {{"enabled", true}, {"cert", "b"}}, QString()));
    // A fresh Start on a's manager reads a's private row from the database, showing that b's write
    // did not replace it.
    Start again(&manager);
    EXPECT_EQ(again.db.getConfig(kSsl), (QVariantMap{{"enabled", true}, {"cert", "a"}}));
}

// After a write, a read gives what parsing the stored row gives, type for
// type; a row changed elsewhere shows once the parameter store lets go of
// its copy.
TEST_F(ConfigDbPgTest, ReadsGiveWhatTheStoredTextParsesTo)
{
    Start start(&manager);
    // The reference value: the raw row text parsed with QJsonDocument.
    const auto parsedRow = [&] {
        const QString text =
            rows(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '/admin/config/scan'"))
                .value(0)
                .value(0);
        return QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
    };
    // The documents cover an int, a fraction, a huge double, a whole double, an integer above 2^53
    // and the qlonglong maximum. They also cover a bool, a null, a string list, a nested value
    // with a quote, non-ASCII characters (one outside the BMP) and control characters, and a
    // QVariantHash. An empty document and a plain int follow.
    const QVariantMap documents[] = {
        {{"port", 25},
         {"ratio", 0.1},
         {"huge", 1e300},
         {"whole", 4.0},
         {"past53", qlonglong((1LL << 53) + 1)},
         {"max", std::numeric_limits<qlonglong>::max()},
         {"on", true},
         {"none", QVariant()},
         {"hosts", QStringList{"a", "b"}},
         {"nested", QVariantMap{{"list", QVariantList{1u, 2.5, QVariantMap{{"x", "\"\u00e9\u20ac\U0001F600\t\x01"}}}}}},
         {"hash", QVariantHash{{"b", 1}, {"a", -0.0}}}},
        {},
        {{"port", 26}},
    };
    // Every write replaces the same row, and the typed comparison demands the exact types that
    // parsing the row gives.
    for (const QVariantMap &document : documents) {
        ASSERT_TRUE(start.db.setConfig(kScan, document, QStringLiteral("admin")));
        EXPECT_EQ(typed(start.db.getConfig(kScan)), typed(parsedRow()));
    }

    // Changes the row behind the store's back.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.shared_parameter SET value = '{\"port\":27.5}'"
                                                 " WHERE key = '/admin/config/scan'")));
    // The read still answers from the copy held since the last write, port 26.
    EXPECT_EQ(typed(start.db.getConfig(kScan)), QStringLiteral("{port=qlonglong(26)}"));
    // Dropping the held copy makes the next read fetch and parse the row, so 27.5 shows as a
    // double.
    start.params.invalidateCachedParameter(kScan);
    EXPECT_EQ(typed(start.db.getConfig(kScan)), QStringLiteral("{port=double(27.5)}"));
}

TEST_F(ConfigDbPgTest, AuditRowsHoldNoSecret)
{
    // A real audit log on the same manager, handed to ConfigDb as its second argument.
    vrk::audit::AuditLog audit;
    audit.setup(&manager);
    BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    ConfigDb db(&context, &audit, QString());
    db.init(&manager);
    db.registerValidator(kScan, new AcceptAll);

    // Written with an empty user, so this write is expected to leave no audit row.
    ASSERT_TRUE(db.setConfig(kScan, {{"password", "canary-old"}, {"port", 25}}, QString()));
    ASSERT_TRUE(db.setConfig(kScan,
                             {{"password", "canary-new"},
                              {"port", 26},
                              {"smtp", QVariantMap{{"host", "mail"}, {"password", "canary-smtp"}}}},
                             QStringLiteral("admin")));

    // There is exactly one row, from the admin write. Passwords are masked as *** at the top level
    // and nested, and smtp, absent before, shows null as its old value.
    EXPECT_EQ(rows(QStringLiteral("SELECT category, subject, action, username, description FROM auditlog.log")),
              (QVector<QStringList>{{"config", "settings", "update", "admin",
                                     R"([["/admin/config/scan.password","***","***"],)"
                                     R"(["/admin/config/scan.port",25,26],)"
                                     R"(["/admin/config/scan.smtp",null,{"host":"mail","password":"***"}]])"}}));
}

TEST_F(ConfigDbPgTest, FirstSetupMarkerIsWrittenOnce)
{
    // Holds the marker's value and last_time from the first start, joined by a space.
    QString written;
    {
        Start first(&manager);
        PlainFeature feature;
        // Handing the feature to setFeatures runs its set-up, which sets sawFirstSetup.
        first.db.setFeatures({{vrk::assetKey<PlainFeature>(), &feature}});
        EXPECT_TRUE(feature.sawFirstSetup);
        written = rows(QStringLiteral("SELECT value, last_time FROM setup.shared_parameter"
                                      " WHERE key = '_/first_setup'"))
                      .value(0)
                      .join(' ');
        // The marker's value is an empty JSON object.
        EXPECT_TRUE(written.startsWith(QStringLiteral("{} "))) << written.toStdString();
    }
    Start second(&manager);
    PlainFeature feature;
    second.db.setFeatures({{vrk::assetKey<PlainFeature>(), &feature}});
    EXPECT_FALSE(feature.sawFirstSetup);
    // The second start neither rewrites the marker nor changes its last_time.
    EXPECT_EQ(rows(QStringLiteral("SELECT value, last_time FROM setup.shared_parameter WHERE key = '_/first_setup'")),
              (QVector<QStringList>{written.split(' ')}));
}

// Both find no key in the database and publish their own; the database keeps
// one, and the other feature takes it.
TEST_F(ConfigDbPgTest, FeaturesSettingUpTogetherEndWithOneKey)
{
    Start start(&manager);
    // Several rounds give the race more than one chance to show.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Each round starts with no key in the secret table.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DELETE FROM setup.secret")));
        QTemporaryDir dir;
        // A fresh temporary directory per round, with one key file path per feature, so each
        // feature writes its own file.
        PlainFeature one(dir.filePath(QStringLiteral("one.key")));
        OtherFeature two(dir.filePath(QStringLiteral("two.key")));

        std::mutex mutex;
        std::condition_variable ready;
        int waiting = 0;
        // A two-party barrier: each thread counts itself in and waits, for at most 30 seconds,
        // until both have arrived, so the two set-ups start close together.
        auto setUp = [&](ConfigFeature *feature) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                ready.notify_all();
                ready.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 2; });
            }
            // Both set-ups share one parameter store and one settings store.
            feature->setup(&manager, &start.params, &start.db);
        };
        std::thread first(setUp, &one);
        std::thread second(setUp, &two);
        first.join();
        second.join();

        QFile a(dir.filePath(QStringLiteral("one.key")));
        QFile b(dir.filePath(QStringLiteral("two.key")));
        ASSERT_TRUE(a.open(QIODevice::ReadOnly));
        ASSERT_TRUE(b.open(QIODevice::ReadOnly));
        const QByteArray key = a.readAll();
        // The key file holds 24 bytes.
        EXPECT_EQ(key.size(), 24);
        EXPECT_EQ(b.readAll(), key);
        // The secret table holds exactly one row for this key, and its value is the base64 of the
        // bytes both files hold.
        EXPECT_EQ(rows(QStringLiteral("SELECT value FROM setup.secret WHERE key = 'pzhyq_mmjl_xht'")),
                  (QVector<QStringList>{{QString::fromLatin1(key.toBase64())}}));
        // The same probe encrypts to the same output in both features, which the test expects once
        // they share a key.
        EXPECT_EQ(one.encrypt(QStringLiteral("probe")), two.encrypt(QStringLiteral("probe")));
    }
}

} // namespace

#include "configdb_pg_test.moc"
