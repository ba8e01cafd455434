// The directory feature through the real dbpg module: the first start's
// defaults, secrets never stored in clear, two instances that follow each
// other's listing order, also across lost events, and concurrent adds that
// all stay listed.

#include "common/log/qstring_printer.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/sql/dbschemas.h"
#include "support/json_text.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <QSet>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using vrk::Extension::ExtensionManager;
using vrk::rest::UserDirectory;
using vrk::rest::UserDirectoryFeature;

// The shared parameter key that holds the directory order as a JSON array of ids, for example
// "[1,2]" after a first start; storedOrder reads the same key through SQL.
const QString kOrderKey = QStringLiteral("/admin/userdirectory");

// One start of the core against the database: its own parameter store,
// settings store, configuration folder and directory feature.
struct Start
{
    // Initialises the configuration store against the given manager, then hands it the directory
    // feature under that feature's asset key; two Starts on the same manager share the database
    // but none of the members below.
    explicit Start(ExtensionManager *manager)
    {
        db.init(manager);
        db.setFeatures({{vrk::assetKey<UserDirectoryFeature>(), &directories}});
    }
    // Collects each directory's name in listing order; a first start gives {"LOCAL", "SYSTEM"}.
    QVariantList names()
    {
        QVariantList listed;
        for (const QVariant &entity : directories.listEntities(vrk::rest::EntityDirectory))
            listed << entity.toMap().value(QStringLiteral("name"));
        return listed;
    }

    // Members are built in declaration order: the folder must exist before db and directories take
    // its path, and params and assets before context keeps their addresses, so reordering these
    // lines would hand out dangling or empty values.
    QTemporaryDir configDirectory;
    vrk::rest::BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    vrk::rest::ConfigDb db{&context, nullptr, configDirectory.path()};
    UserDirectoryFeature directories{&assets, configDirectory.path()};
};

// Waits, up to ten seconds, until the condition holds; its last answer.
bool eventually(const std::function<bool()> &condition)
{
    // 200 tries of 50 ms make the ten seconds; the call after the loop gives the condition one
    // last chance once the time is spent.
    for (int i = 0; i < 200; ++i) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

// Tells when an instance's listener has delivered the change of one key:
// booked after the feature, it sees each event after the feature has.
class KeyWatcher : public vrk::sql::DbPrivate
{
public:
    // Booked against the setup schema, the same one whose parameter changes the tests wait on.
    KeyWatcher() : DbPrivate(QStringLiteral("setup"), vrk::sql::schemaVersion::setup) {}
    // Notifications are detached first, so no event arrives while the mutex and key list below are
    // being destroyed.
    ~KeyWatcher() override { detachNotifications(); }

    void handleDatabaseNotification(const QVariantMap &event) override
    {
        // The payload is JSON text; a payload that is not a JSON object, or has no key field,
        // yields an empty key.
        const QString key = QJsonDocument::fromJson(event.value(QStringLiteral("payload")).toString().toUtf8())
                                .object()
                                .value(QStringLiteral("key"))
                                .toString();
        // The key is appended under the lock before notify_all, so a waiter woken by the
        // notification always finds it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys << key;
        m_arrived.notify_all();
    }

    bool waitFor(const QString &key)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Keys are never removed, so a key that arrived before the call returns at once; after ten
        // seconds without it the call returns false.
        return m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_keys.contains(key); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    QStringList m_keys;
};

// One plain LDAP server and a bind password; the password is the secret the tests look for in the
// stored rows.
UserDirectory ldapDirectory(const QString &name, const QString &password)
{
    return UserDirectory::fromLdapMap({{"name", name},
                                       {"type", "LDAP"},
                                       {"servers", QVariantList{QVariantMap{{"host", "127.0.0.1"}, {"port", 389},
                                                                            {"encryption", "None"}}}},
                                       {"bind", QVariantMap{{"user", "cn=reader"}, {"password", password}}},
                                       {"user_base_dn", "ou=people"},
                                       {"group_base_dn", "ou=groups"}});
}

class DirectoriesPgTest : public test::PgDbpgFixture
{
protected:
    DirectoriesPgTest() : PgDbpgFixture(QStringLiteral("directories")) {}

    QVector<QStringList> rows(const QString &sql) { return pg().query(dbname, sql); }
    // Reads the raw stored text; with no such row the empty query result gives an empty string
    // through value(0).
    QString storedOrder()
    {
        return rows(QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = '/admin/userdirectory'"))
            .value(0)
            .value(0);
    }
};

TEST_F(DirectoriesPgTest, FirstStartListsLocalThenSystemAndLaterStartsAddNothing)
{
    {
        // The first Start lives only in this block, so it is gone before the second one reads the
        // same database.
        Start first(&manager);
        const QVariantList listed = first.directories.listEntities(vrk::rest::EntityDirectory);
        ASSERT_EQ(listed.size(), 2);
        const QVariantMap local = listed[0].toMap();
        const QVariantMap system = listed[1].toMap();
        // The id is copied from the result because the database assigns it; every other field is
        // compared as JSON text.
        EXPECT_EQ(jsonText(local), jsonText({{"id", local.value("id")}, {"name", "LOCAL"}, {"type", "Local"},
                                             {"enabled", true}, {"lockout_timeout", 5}, {"lockout_attempts", 3}}));
        EXPECT_EQ(system.value("name").toString(), QStringLiteral("SYSTEM"));
        EXPECT_EQ(system.value("type").toString(), QStringLiteral("Local"));
        // With ids 1 and 2 the stored value must read exactly "[1,2]", in listing order.
        EXPECT_EQ(storedOrder(), QStringLiteral("[%1,%2]").arg(local.value("id").toULongLong())
                                     .arg(system.value("id").toULongLong()));
    }
    Start second(&manager);
    EXPECT_EQ(second.names(), (QVariantList{"LOCAL", "SYSTEM"}));
    // Counts come back as text, so two rows read "2"; a second start that added defaults again
    // would give "4".
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM setup.directories")), (QVector<QStringList>{{"2"}}));
}

TEST_F(DirectoriesPgTest, SecretsNeverReachARowInClear)
{
    Start start(&manager);
    // Twelve characters, so the masked form checked below is twelve asterisks.
    const QString clientSecret = QStringLiteral("s3cr3t-12chr");
    const UserDirectory oidc(vrk::rest::DirectoryOidc,
                             {{"name", "oidc"},
                              {"enabled", true},
                              {"sp", QVariantMap{{"client_id", "client-id-4711"}, {"client_secret", clientSecret},
                                                 {"login_url", "https://127.0.0.1/login-x"}}}});
    const UserDirectory saml(vrk::rest::DirectorySaml,
                             {{"name", "saml"},
                              {"sp", QVariantMap{{"private_key", "-----PRIVATE-KEY-TEXT-----"},
                                                 {"login_url", "https://127.0.0.1/login-y"}}}});
    QString error;
    const quint64 oidcId = start.directories.addDirectory(oidc, error);
    ASSERT_NE(oidcId, 0u) << error.toStdString();
    ASSERT_NE(start.directories.addDirectory(saml, error), 0u) << error.toStdString();
    ASSERT_NE(start.directories.addDirectory(ldapDirectory("ldap", "bind-pw-clear"), error), 0u)
        << error.toStdString();

    // string_agg joins the details of every row with spaces, so a single contains check covers all
    // three directories.
    const QString stored =
        rows(QStringLiteral("SELECT string_agg(details, ' ') FROM setup.directories")).value(0).value(0);
    // The client id and both login URLs are checked too: the whole sp and bind blocks must not
    // appear in the row as written.
    for (const char *secret : {"s3cr3t-12chr", "client-id-4711", "login-x", "PRIVATE-KEY-TEXT", "login-y",
                               "bind-pw-clear"})
        EXPECT_FALSE(stored.contains(QLatin1String(secret))) << secret;

    // getEntity masks only the secret, one asterisk per character, and returns the other sp fields
    // readable; getDirectoryById returns the secret deciphered.
    const QVariantMap sp = start.directories.getEntity(vrk::rest::EntityDirectory, oidcId).value("sp").toMap();
    EXPECT_EQ(sp.value("client_secret").toString(), QString(12, QLatin1Char('*')));
    EXPECT_EQ(sp.value("client_id").toString(), QStringLiteral("client-id-4711"));
    EXPECT_EQ(sp.value("login_url").toString(), QStringLiteral("https://127.0.0.1/login-x"));
    UserDirectory read;
    ASSERT_TRUE(start.directories.getDirectoryById(oidcId, read));
    EXPECT_EQ(read.details.value("sp").toMap().value("client_secret").toString(), clientSecret);

    // A second instance deciphers them with the key it took from the database.
    ExtensionManager otherManager;
    setupInstance(otherManager, QStringLiteral("second"));
    Start other(&otherManager);
    ASSERT_TRUE(other.directories.getDirectoryById(oidcId, read));
    EXPECT_EQ(read.details.value("sp").toMap().value("client_secret").toString(), clientSecret);
}

TEST_F(DirectoriesPgTest, NamesAreUniqueAndIdsBeyondSixteenBitsFindNothing)
{
    Start start(&manager);
    QString error;
    ASSERT_NE(start.directories.addDirectory(ldapDirectory("corp", "p"), error), 0u);
    // "Corp" differs from the stored "corp" only by case and is refused with the word UNIQUE.
    EXPECT_EQ(start.directories.addDirectory(ldapDirectory("Corp", "p"), error), 0u);
    EXPECT_EQ(error, QStringLiteral("UNIQUE"));

    // 65,537 would be row 1 once cut to 16 bits.
    UserDirectory directory;
    EXPECT_FALSE(start.directories.getDirectoryById(65537, directory));
    // Row 1 is a default directory written by the first start, so this lookup must succeed.
    ASSERT_TRUE(start.directories.getDirectoryById(1, directory));
    // Row 1 is snapshotted to prove that the refused update below leaves it untouched.
    const QString before = rows(QStringLiteral("SELECT name, enabled, details FROM setup.directories WHERE id = 1"))
                               .value(0)
                               .join(QLatin1Char('|'));
    // Only the id is changed, to one whose low 16 bits are 1, and the flag is flipped so that any
    // write to row 1 would show.
    directory.id = 65537;
    directory.enabled = false;
    EXPECT_FALSE(start.directories.updateDirectory(directory, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    EXPECT_EQ(rows(QStringLiteral("SELECT name, enabled, details FROM setup.directories WHERE id = 1"))
                  .value(0)
                  .join(QLatin1Char('|')),
              before);
}

TEST_F(DirectoriesPgTest, TwoInstancesFollowEachOthersOrderButNotTheirOwn)
{
    ExtensionManager otherManager;
    setupInstance(otherManager, QStringLiteral("second"));
    Start a(&manager);
    Start b(&otherManager);
    // Set up after A's Start on A's manager, so, as the class comment says, each event reaches the
    // watcher after A's feature.
    KeyWatcher watcherOfA;
    watcherOfA.setup(&manager);
    ASSERT_TRUE(watcherOfA.subscribe(QStringLiteral("on_param_changed")));
    // Both instances must start from the same two default ids in the same order.
    const QList<quint64> defaults = a.directories.directoryOrder();
    ASSERT_EQ(defaults.size(), 2);
    ASSERT_EQ(b.directories.directoryOrder(), defaults);

    QString error;
    const quint64 fromA = a.directories.addDirectory(ldapDirectory("from-a", "p"), error);
    ASSERT_NE(fromA, 0u);
    // B learns of A's addition only through the change event; stored names come back in upper
    // case, hence "FROM-A".
    EXPECT_TRUE(eventually([&] { return b.directories.directoryOrder() == defaults + QList<quint64>{fromA}; }));
    EXPECT_EQ(b.names(), (QVariantList{"LOCAL", "SYSTEM", "FROM-A"}));
    // Every change so far has reached A before the next one is made.
    ASSERT_TRUE(a.params.addParameter(QStringLiteral("/test/barrier1"), QStringLiteral("{}")));
    ASSERT_TRUE(watcherOfA.waitFor(QStringLiteral("/test/barrier1")));

    // A change carrying A's own write time is taken for A's own: only B reads it.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.shared_parameter SET value = '[%1,%2,%3]'"
                                                 " WHERE key = '/admin/userdirectory'")
                                      .arg(fromA)
                                      .arg(defaults[0])
                                      .arg(defaults[1])));
    const QList<quint64> reordered{fromA, defaults[0], defaults[1]};
    EXPECT_TRUE(eventually([&] { return b.directories.directoryOrder() == reordered; }));
    // A second barrier proves that A has handled the rewrite before checking that its order stayed
    // as it was.
    ASSERT_TRUE(a.params.addParameter(QStringLiteral("/test/barrier2"), QStringLiteral("{}")));
    ASSERT_TRUE(watcherOfA.waitFor(QStringLiteral("/test/barrier2")));
    EXPECT_EQ(a.directories.directoryOrder(), defaults + QList<quint64>{fromA});

    // B now adds on top of the order it took from the rewrite, and A must adopt that whole list,
    // fromA first.
    const quint64 fromB = b.directories.addDirectory(ldapDirectory("from-b", "p"), error);
    ASSERT_NE(fromB, 0u);
    EXPECT_TRUE(eventually([&] { return a.directories.directoryOrder() == reordered + QList<quint64>{fromB}; }));
    EXPECT_EQ(a.names(), (QVariantList{"FROM-A", "LOCAL", "SYSTEM", "FROM-B"}));
}

// Its change event reaches no one: B reads the list again once the events
// flow again.
TEST_F(DirectoriesPgTest, AnOrderChangedWhileTheEventsWereLostIsReadOnceTheyFlowAgain)
{
    ExtensionManager otherManager;
    setupInstance(otherManager, QStringLiteral("second"));
    Start a(&manager);
    Start b(&otherManager);
    const QList<quint64> defaults = a.directories.directoryOrder();
    ASSERT_EQ(b.directories.directoryOrder(), defaults);

    // With the listener cut, the event raised by the addition below reaches no instance.
    ASSERT_TRUE(cutListener());
    QString error;
    const quint64 fromA = a.directories.addDirectory(ldapDirectory("while-cut", "p"), error);
    ASSERT_NE(fromA, 0u) << error.toStdString();
    // Once events flow again, B must read the list anew rather than wait for the lost event.
    ASSERT_TRUE(allowListenerBack());
    EXPECT_TRUE(eventually([&] { return b.directories.directoryOrder() == defaults + QList<quint64>{fromA}; }));
}

TEST_F(DirectoriesPgTest, ConcurrentAddsAreAllListed)
{
    Start start(&manager);
    // 8 threads of 4 adds each make 32 new directories, 34 names with the two defaults.
    constexpr int kThreads = 8;
    constexpr int kAddsPerThread = 4;
    std::vector<std::unique_ptr<QThread>> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // Everything is captured by reference except t, copied so that each thread builds its own
        // names, "dir-3-1" for thread 3's second add.
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < kAddsPerThread; ++i) {
                QString error;
                if (start.directories.addDirectory(ldapDirectory(QStringLiteral("dir-%1-%2").arg(t).arg(i), "p"),
                                                   error) == 0)
                    ++failures;
            }
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        ASSERT_TRUE(thread->wait(60000));
    EXPECT_EQ(failures.load(), 0);

    // Names are expected in upper case, as the feature stores them.
    QSet<QString> expected{QStringLiteral("LOCAL"), QStringLiteral("SYSTEM")};
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kAddsPerThread; ++i)
            expected << QStringLiteral("DIR-%1-%2").arg(t).arg(i);
    QSet<QString> listed;
    for (const QVariant &name : start.names())
        listed << name.toString();
    EXPECT_EQ(listed, expected);
    // So does a fresh start that only reads the stored list.
    Start again(&manager);
    EXPECT_EQ(again.names().size(), expected.size());
    // The stored JSON array must hold all 34 ids, so no concurrent write lost another's addition.
    EXPECT_EQ(QJsonDocument::fromJson(storedOrder().toUtf8()).array().size(), expected.size());
}

} // namespace
