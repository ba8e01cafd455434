// The parameter store against the scripted fake module: which command each
// key takes and with which argument types, what the cache keeps, and what is
// logged when the database fails.

#include "common/log/qstring_printer.h"
#include "common/rest/config/baseconfig.h"
#include "common/sql/dbschemas.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

using vrk::rest::BaseConfig;

namespace {

// Drives BaseConfig against a scripted fake database module: which command and argument types each
// key takes, when the value cache answers in place of the database, which keys each database event
// drops, and what is logged when a read or write fails. The fixture builds one store on a test
// clock that moves only when a test moves it, scripts the schema version and announceChanges
// before setup, clears the calls setup made, then proves the event path so the cache may answer
// from the first read. Helpers build one-cell result sets and failing answers, and primeCache
// fills the cache through a scripted fetch. The threaded tests check that writes run one at a time
// and that a racing fetch never keeps an older value.
const QString kScan = QStringLiteral("/admin/config/scan");
const QString kSsl = QStringLiteral("/admin/config/ssl");
// Every entry that expectEntry checks must carry this category.
const char kCategory[] = "common.rest.db";

// Builds a result set of one row with one column, [[value]], the shape the fetch and update
// commands are scripted to answer; cell(1) is an update that touched one row.
QVariantList cell(const QVariant &value)
{
    return QVariantList{QVariant(QVariantList{value})};
}

// A fake module answer with only a return code and an error text, no output; rc defaults to -1,
// and the failing adds pass -307.
QVariantMap failing(const char *error, int rc = -1)
{
    return {{QStringLiteral("rc"), rc}, {QStringLiteral("error"), QString::fromLatin1(error)}};
}

class BaseConfigTest : public test::FakeDbpgFixture
{
protected:
    // The 3 given to the fixture is the value the per-instance checks below expect as the first
    // argument of private commands.
    BaseConfigTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // Scripted before setup, together with announceChanges, so the store finds the setup
        // schema and the trigger in place; tests that want otherwise build their own store.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        announceChanges();
        params.setup(&manager);
        // Drops the calls setup made, so every test counts only its own calls to the fake.
        fake().reset();
        // Without this proof the cache would not answer, and every read below would reach the
        // fake.
        prove(params);
    }

    // What the module's listener says once a second while its connection
    // delivers; without it the cache does not answer.
    static void prove(BaseConfig &store)
    {
        // An age of 0 tells the store the path delivered just now, measured on the store's own
        // clock.
        store.handleDatabaseNotification(
            {{QStringLiteral("event"), QStringLiteral("on_connection_proven")}, {QStringLiteral("age_ms"), 0}});
    }

    // Puts a value into the cache through a successful fetch.
    void primeCache(const QString &key, const QString &value)
    {
        // The answer must be queued on the command the store will pick: private fetch for
        // per-instance keys, shared fetch for all others.
        const QString command = BaseConfig::isPerInstanceKey(key) ? QStringLiteral("setup.fetchPrivateParameter")
                                                                  : QStringLiteral("setup.fetchSharedParameter");
        // A successful answer is rc 0 with the value as a one-cell results set under output.
        fake().queueAnswer(command, {{QStringLiteral("rc"), 0},
                                     {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), cell(value)}}}});
        ASSERT_EQ(params.fetchParameter(key), value);
        // Clears the priming fetch from the call record, so a caller's later counts start at zero.
        fake().reset();
    }

    // Checks one captured entry by id: level, category, message text and the field names in their
    // order; field values are left to the caller.
    void expectEntry(const test::LogCapture &capture, quint64 id, int level, const char *message,
                     const QStringList &fieldKeys)
    {
        const auto entry = capture.find(id);
        ASSERT_TRUE(entry.has_value()) << id;
        EXPECT_EQ(entry->level, level);
        EXPECT_EQ(entry->category, QLatin1String(kCategory));
        EXPECT_EQ(entry->message, QLatin1String(message));
        QStringList keys;
        for (const auto &field : entry->fields)
            keys.append(field.first);
        EXPECT_EQ(keys, fieldKeys) << id;
    }

    // Stands still unless a test moves it: the proof and the cached values
    // stay young however long a case runs.
    test::TestClock time;
    // Built on the fixture's clock, so proof age and value age grow only through time.advance.
    BaseConfig params{time.clock()};
};

// One key and whether the store must treat it as per-instance.
struct KeyRow
{
    const char *key;
    bool perInstance;
};

class BaseConfigKeys : public BaseConfigTest, public ::testing::WithParamInterface<KeyRow>
{
};

// Lets gtest print the key text in failure messages instead of raw bytes.
void PrintTo(const KeyRow &row, std::ostream *os)
{
    *os << row.key;
}

// Only the three exact paths marked true are per-instance; a change of case, a trailing slash or
// the first-setup key goes to the shared commands. Test names use the index because keys hold
// slashes.
INSTANTIATE_TEST_SUITE_P(
    Keys, BaseConfigKeys,
    ::testing::Values(KeyRow{"/admin/config/ssl", true}, KeyRow{"/admin/config/external/actions", true},
                      KeyRow{"/admin/config/external/scanners", true}, KeyRow{"/admin/config/scan", false},
                      // Matched exactly and case-sensitively.
                      KeyRow{"/admin/config/SSL", false}, KeyRow{"/admin/config/ssl/", false},
                      KeyRow{"_/first_setup", false}),
    [](const ::testing::TestParamInfo<KeyRow> &info) { return "Key" + std::to_string(info.index); });

// One fetch, one add and one update per key: each must go to the command of the key's kind, none
// at low priority, with arguments of exact QVariant types.
TEST_P(BaseConfigKeys, CommandsAndArgumentTypes)
{
    const QString key = QString::fromLatin1(GetParam().key);
    const bool perInstance = GetParam().perInstance;
    const QString kind = perInstance ? QStringLiteral("Private") : QStringLiteral("Shared");
    EXPECT_EQ(BaseConfig::isPerInstanceKey(key), perInstance);

    // The add answers an empty set and the update [[1]], one affected row, which is what the
    // update needs to count as done.
    fake().setResults(QStringLiteral("setup.fetch%1Parameter").arg(kind), cell(QStringLiteral("v0")));
    fake().setResults(QStringLiteral("setup.add%1Parameter").arg(kind), QVariantList());
    fake().setResults(QStringLiteral("setup.update%1Parameter").arg(kind), cell(1));

    // The shared write time comes from the wall clock, not the test clock, so it is bracketed by
    // readings taken before and after the writes.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(params.fetchParameter(key), QStringLiteral("v0"));
    EXPECT_TRUE(params.addParameter(key, QStringLiteral("v1")));
    EXPECT_TRUE(params.updateParameter(key, QStringLiteral("v2")));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QVector<test::FakeCall> calls = fake().calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].command, QStringLiteral("setup.fetch%1Parameter").arg(kind));
    EXPECT_EQ(calls[1].command, QStringLiteral("setup.add%1Parameter").arg(kind));
    EXPECT_EQ(calls[2].command, QStringLiteral("setup.update%1Parameter").arg(kind));
    for (const test::FakeCall &call : calls)
        EXPECT_FALSE(call.lowPriority);

    const QVariantList fetch = calls[0].arguments.toList();
    if (perInstance) {
        ASSERT_EQ(fetch.size(), 2);
        // Checks the type as well as the value: the instance id travels as an unsigned char.
        EXPECT_EQ(fetch[0].userType(), QMetaType::UChar);
        EXPECT_EQ(fetch[0].toInt(), 3);
        EXPECT_EQ(fetch[1], QVariant(key));
    } else {
        // A shared fetch sends the key alone.
        EXPECT_EQ(fetch, QVariantList{key});
    }

    const QString values[] = {QStringLiteral("v1"), QStringLiteral("v2")};
    for (int i = 0; i < 2; ++i) {
        const QVariantList args = calls[i + 1].arguments.toList();
        // Both writes take three arguments: id, key and value for per-instance keys; key, value
        // and time for shared ones.
        ASSERT_EQ(args.size(), 3);
        if (perInstance) {
            EXPECT_EQ(args[0].userType(), QMetaType::UChar);
            EXPECT_EQ(args[0].toInt(), 3);
            EXPECT_EQ(args[1].userType(), QMetaType::QString);
            EXPECT_EQ(args[1].toString(), key);
            EXPECT_EQ(args[2].userType(), QMetaType::QString);
            EXPECT_EQ(args[2].toString(), values[i]);
        } else {
            EXPECT_EQ(args[0].userType(), QMetaType::QString);
            EXPECT_EQ(args[0].toString(), key);
            EXPECT_EQ(args[1].userType(), QMetaType::QString);
            EXPECT_EQ(args[1].toString(), values[i]);
            // The shared write time is an unsigned 64-bit count of milliseconds since the epoch
            // and must lie between before and after.
            EXPECT_EQ(args[2].userType(), QMetaType::ULongLong);
            EXPECT_GE(args[2].toLongLong(), before);
            EXPECT_LE(args[2].toLongLong(), after);
        }
    }

    // The time of the last write is the one the database was given.
    const qint64 written = params.lastWriteTimes().value(key, -1);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    // Only shared writes send a time, so only there can the recorded time be matched with an
    // argument; per-instance times are still bounded above.
    if (!perInstance) {
        EXPECT_EQ(written, calls[2].arguments.toList()[2].toLongLong());
    }
}

// The three ways a value can enter the cache before the reads.
enum class Prime { Fetch, Add, Update };

void PrintTo(Prime prime, std::ostream *os)
{
    *os << (prime == Prime::Fetch ? "Fetch" : prime == Prime::Add ? "Add" : "Update");
}

class BaseConfigCacheHits : public BaseConfigTest, public ::testing::WithParamInterface<Prime>
{
};

// Instance names come from PrintTo, so they read Fetch, Add and Update.
INSTANTIATE_TEST_SUITE_P(AfterEach, BaseConfigCacheHits, ::testing::Values(Prime::Fetch, Prime::Add, Prime::Update),
                         [](const ::testing::TestParamInfo<Prime> &info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// After any successful fetch, add or update, three reads come from the cache with failed cleared,
// and one invalidation costs exactly one more database call.
TEST_P(BaseConfigCacheHits, NextReadsAskNoDatabase)
{
    for (const QString &key : {kScan, kSsl}) {
        fake().reset();
        const QString kind = BaseConfig::isPerInstanceKey(key) ? QStringLiteral("Private") : QStringLiteral("Shared");
        fake().setResults(QStringLiteral("setup.fetch%1Parameter").arg(kind), cell(QStringLiteral("{\"a\":1}")));
        // Update answers [[1]] so the update primes the cache; the fetch result serves both the
        // Fetch case and the read after invalidation.
        fake().setResults(QStringLiteral("setup.update%1Parameter").arg(kind), cell(1));
        switch (GetParam()) {
        case Prime::Fetch:
            ASSERT_EQ(params.fetchParameter(key), QStringLiteral("{\"a\":1}"));
            break;
        case Prime::Add:
            ASSERT_TRUE(params.addParameter(key, QStringLiteral("{\"a\":1}")));
            break;
        case Prime::Update:
            ASSERT_TRUE(params.updateParameter(key, QStringLiteral("{\"a\":1}")));
            break;
        }
        // The priming step's calls; equal counts after the reads prove they asked nothing.
        const int made = fake().calls().size();
        for (int i = 0; i < 3; ++i) {
            bool failed = true;
            EXPECT_EQ(params.fetchParameter(key, &failed), QStringLiteral("{\"a\":1}"));
            EXPECT_FALSE(failed);
        }
        EXPECT_EQ(fake().calls().size(), made);

        // Drops only this key; the next read asks the database and caches the answer again.
        params.invalidateCachedParameter(key);
        EXPECT_EQ(params.fetchParameter(key), QStringLiteral("{\"a\":1}"));
        EXPECT_EQ(fake().calls().size(), made + 1);
    }
}

// What a database event does to the cache: only another writer's change
// drops its key, a restored connection drops every key, a lost one keeps
// them for an outage but has them read again, and the store tells of what
// it dropped.
struct EventRow
{
    // Names the instance in gtest output.
    const char *name;
    const char *event;
    // %1 is the writer time of this instance's last write of the scan key,
    // %2 a later one.
    const char *payload;
    // Keys fetched again after the event, in the order scan then other, the order the test reads
    // them.
    QStringList dropped;
    // Signals the store emits for the event, in order: "changed <key>" for changedElsewhere,
    // "restored" for connectionRestored.
    QStringList told;
};

class BaseConfigEvents : public BaseConfigTest, public ::testing::WithParamInterface<EventRow>
{
};

void PrintTo(const EventRow &row, std::ostream *os)
{
    *os << row.name;
}

// A second shared key cached beside the scan key, so each event shows whether it drops one key,
// both or none.
const QString kOther = QStringLiteral("/admin/config/user");

// With own the scan key's last write time, %2 is own + 1: a later time or a null time on the scan
// key drops it and tells of it, while the exact own time on the scan key is this instance's echo
// and keeps it. A payload with no key, not JSON, or under another event name drops nothing; a lost
// connection drops both silently, a restored one drops both and emits connectionRestored.
INSTANTIATE_TEST_SUITE_P(
    Events, BaseConfigEvents,
    ::testing::Values(
        EventRow{"OwnWrite", "on_param_changed", R"({"key":"/admin/config/scan","last_time":%1})", {}, {}},
        EventRow{"AnothersWrite", "on_param_changed", R"({"key":"/admin/config/scan","last_time":%2})",
                 {kScan}, {"changed " + kScan}},
        EventRow{"NoWriterTime", "on_param_changed", R"({"key":"/admin/config/scan","last_time":null})", {kScan},
                 {"changed " + kScan}},
        // The time is compared with the key's own last write, not any.
        EventRow{"OwnTimeOtherKey", "on_param_changed", R"({"key":"/admin/config/user","last_time":%1})",
                 {kOther}, {"changed " + kOther}},
        EventRow{"NoKey", "on_param_changed", R"({"last_time":%2})", {}, {}},
        EventRow{"NotJson", "on_param_changed", "/admin/config/scan", {}, {}},
        EventRow{"OtherEvent", "on_other_change", R"({"key":"/admin/config/scan","last_time":%2})", {}, {}},
        EventRow{"Lost", "on_lost_connection", "", {kScan, kOther}, {}},
        EventRow{"Restored", "on_connection_restored", "", {kScan, kOther}, {"restored"}}),
    [](const ::testing::TestParamInfo<EventRow> &info) { return std::string(info.param.name); });

TEST_P(BaseConfigEvents, DropOnlyWhatMayHaveChanged)
{
    fake().setResults(QStringLiteral("setup.updateSharedParameter"), cell(1));
    // The update caches the scan key and records own as its write time; primeCache then caches the
    // other key.
    ASSERT_TRUE(params.updateParameter(kScan, QStringLiteral("scan")));
    primeCache(kOther, QStringLiteral("user"));
    const qint64 own = params.lastWriteTimes().value(kScan);
    QStringList told;
    QObject::connect(&params, &BaseConfig::changedElsewhere, [&](const QString &key) { told << "changed " + key; });
    QObject::connect(&params, &BaseConfig::connectionRestored, [&] { told << QStringLiteral("restored"); });

    // Cleared so only the fetches after the event are counted.
    fake().reset();
    // Placeholders are replaced as plain text, so rows without %1 or %2 pass through unchanged and
    // the JSON braces are left alone.
    const QString payload = QString::fromLatin1(GetParam().payload)
                                .replace(QLatin1String("%1"), QString::number(own))
                                .replace(QLatin1String("%2"), QString::number(own + 1));
    params.handleDatabaseNotification({{QStringLiteral("event"), QString::fromLatin1(GetParam().event)},
                                       {QStringLiteral("payload"), payload}});
    EXPECT_EQ(told, GetParam().told);

    // Both keys are shared, so a read of a dropped key is a shared fetch and a cached one makes no
    // call; the fetched list equals the dropped list.
    params.fetchParameter(kScan);
    params.fetchParameter(kOther);
    QStringList fetched;
    for (const test::FakeCall &call : fake().calls(QStringLiteral("setup.fetchSharedParameter")))
        fetched << call.arguments.toList().value(0).toString();
    EXPECT_EQ(fetched, GetParam().dropped);
}

// The cache answers in place of the database only while its rule allows:
// the change event booked and its trigger in place, the event path proven
// lately, the value young enough and read since the events last started to
// flow. Otherwise each read asks the database, and the cached value serves
// only when that read fails.
TEST_F(BaseConfigTest, TheCacheAnswersOnlyWhileItsRuleAllows)
{
    // Both keys in this test are shared, so every database read is a call to this command.
    const QString fetch = QStringLiteral("setup.fetchSharedParameter");
    const QString announcements = QStringLiteral("setup.countParameterAnnouncements");
    // Limits on the store's clock: a proof exactly bound old, or a value exactly life old, still
    // lets the cache answer; one millisecond more does not.
    const qint64 bound = vrk::sql::EventProof::kBoundMs;
    const qint64 life = vrk::sql::CacheRule::kEntryLifeMs;
    using After = std::function<void(BaseConfig &, test::TestClock &)>;
    const auto tell = [](BaseConfig &store, const char *event) {
        store.handleDatabaseNotification({{QStringLiteral("event"), QString::fromLatin1(event)}});
    };
    struct Case
    {
        const char *name;
        // Scripts the module before the set-up.
        std::function<void()> before;
        bool proven;
        // Runs once the value is cached.
        After after;
        bool cached;
    };
    // No-op defaults for cases that script nothing and change nothing after caching.
    const auto none = [] {};
    const After nothing = [](BaseConfig &, test::TestClock &) {};
    // The last case shows that a value read before the events stopped is not answered again even
    // when they are back with the trigger in place and a fresh proof.
    const Case cases[] = {
        {"everything in place", none, true, nothing, true},
        {"change event not booked",
         [] { fake().setBookAnswer({{QStringLiteral("rc"), -1}, {QStringLiteral("error"), QStringLiteral("down")}}); },
         true, nothing, false},
        {"trigger not in place", [&] { fake().setResults(announcements, QVariantList{0}); }, true, nothing, false},
        {"trigger unreadable", [&] { fake().setFailure(announcements, -1, QStringLiteral("down")); }, true, nothing,
         false},
        {"never proven", none, false, nothing, false},
        {"proof at the bound", none, true, [&](BaseConfig &, test::TestClock &t) { t.advance(bound); }, true},
        {"proof past the bound", none, true, [&](BaseConfig &, test::TestClock &t) { t.advance(bound + 1); }, false},
        {"value at its life, proof fresh", none, true,
         [&](BaseConfig &store, test::TestClock &t) {
             t.advance(life);
             prove(store);
         },
         true},
        {"value past its life, proof fresh", none, true,
         [&](BaseConfig &store, test::TestClock &t) {
             t.advance(life + 1);
             prove(store);
         },
         false},
        {"events lost", none, true, [&](BaseConfig &store, test::TestClock &) { tell(store, "on_lost_connection"); },
         false},
        {"events lost and back, trigger still in place", none, true,
         [&](BaseConfig &store, test::TestClock &) {
             tell(store, "on_lost_connection");
             announceChanges();
             tell(store, "on_connection_restored");
             prove(store);
         },
         false},
    };
    // Each case gets its own store and clock, so its setup sees that case's scripted module.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the previous case's scripting; schema version and announcements are restored
        // before the case's own before() overrides them.
        fake().reset();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        announceChanges();
        c.before();
        test::TestClock clock;
        BaseConfig store(clock.clock());
        store.setup(&manager);
        // Setup's calls are cleared so the fetch counts below start at zero.
        fake().reset();
        if (c.proven)
            prove(store);
        fake().setResults(fetch, cell(QStringLiteral("first")));
        ASSERT_EQ(store.fetchParameter(kScan), QStringLiteral("first"));

        c.after(store, clock);
        fake().setResults(fetch, cell(QStringLiteral("second")));
        // Cached: "first" from the cache, one fetch call in all; not cached: the read asks and
        // gets "second", two calls.
        EXPECT_EQ(store.fetchParameter(kScan), c.cached ? QStringLiteral("first") : QStringLiteral("second"));
        EXPECT_EQ(fake().calls(fetch).size(), c.cached ? 1 : 2);

        // With the database failing, the key read before still answers with failed false, whatever
        // the rule: after an uncached case that is "second", the last value read; a key never read
        // has nothing and reports failed.
        fake().setAnswer(fetch, failing("connection lost", -3));
        bool failed = true;
        EXPECT_EQ(store.fetchParameter(kScan, &failed), c.cached ? QStringLiteral("first") : QStringLiteral("second"));
        EXPECT_FALSE(failed);
        EXPECT_TRUE(store.fetchParameter(kOther, &failed).isNull());
        EXPECT_TRUE(failed);
    }
}

TEST_F(BaseConfigTest, WritesOverwriteTheCachedValue)
{
    // The cache holds "old" and the call record is empty.
    primeCache(kScan, QStringLiteral("old"));
    fake().setResults(QStringLiteral("setup.updateSharedParameter"), cell(1));
    ASSERT_TRUE(params.updateParameter(kScan, QStringLiteral("new")));
    // The update's value replaces the cached one.
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("new"));

    // An empty value reads back as none stored, so it is not served either.
    ASSERT_TRUE(params.updateParameter(kScan, QString("")));
    // The following read asks the database, and it is the only fetch since primeCache cleared the
    // record, so the empty value was not served from the cache.
    fake().setResults(QStringLiteral("setup.fetchSharedParameter"), cell(QString("")));
    EXPECT_TRUE(params.fetchParameter(kScan).isNull());
    EXPECT_EQ(fake().calls(QStringLiteral("setup.fetchSharedParameter")).size(), 1);
}

// A command that ran but changed nothing: 4105, and nothing in the store changes.
TEST_F(BaseConfigTest, UpdateWithoutRowChangesNothing)
{
    // Update answers taken as no affected row: [[0]], an empty set, one empty row and [[-1]];
    // compare [[1]], which counts as done elsewhere.
    const QVariant answers[] = {cell(0), QVariantList(), QVariantList{QVariant(QVariantList())}, cell(-1)};
    for (const QVariant &answer : answers) {
        for (const QString &key : {kScan, kSsl}) {
            // Re-primed each round, which also clears the record, so the single expected call is
            // the update itself.
            primeCache(key, QStringLiteral("cached"));
            const QMap<QString, qint64> times = params.lastWriteTimes();
            fake().setResults(BaseConfig::isPerInstanceKey(key) ? QStringLiteral("setup.updatePrivateParameter")
                                                                : QStringLiteral("setup.updateSharedParameter"),
                              answer);
            test::LogCapture capture;
            bool noRow = false;
            EXPECT_FALSE(params.updateParameter(key, QStringLiteral("new"), &noRow));
            EXPECT_TRUE(noRow);
            // No row is info level with no fields, and never the failed-update entry 4104.
            expectEntry(capture, 4105, Log::LevelInfo, "Update baseconfig failed, no affected rows", {});
            EXPECT_FALSE(capture.contains(4104));
            EXPECT_EQ(params.lastWriteTimes(), times);
            // The cached value and the write times stay as they were before the update.
            EXPECT_EQ(params.fetchParameter(key), QStringLiteral("cached"));
            EXPECT_EQ(fake().calls().size(), 1) << "never turned into an add";
        }
    }
}

TEST_F(BaseConfigTest, MissingOrEmptyValueIsNeverCached)
{
    // Answers that mean no value: an empty set, one empty row, an empty string and a null cell;
    // each reads as null without failure, logs 4107 with the key, and is not cached, so both reads
    // reach the database.
    const QVariant answers[] = {QVariantList(), QVariantList{QVariant(QVariantList())}, cell(QString("")), cell(QVariant())};
    for (const QVariant &answer : answers) {
        fake().reset();
        fake().setResults(QStringLiteral("setup.fetchSharedParameter"), answer);
        test::LogCapture capture;
        for (int i = 0; i < 2; ++i) {
            bool failed = true;
            EXPECT_TRUE(params.fetchParameter(kScan, &failed).isNull());
            EXPECT_FALSE(failed);
        }
        EXPECT_EQ(fake().calls().size(), 2);
        expectEntry(capture, 4107, Log::LevelInfo, "Fetch baseconfig failed, no affected rows", {"key"});
        EXPECT_EQ(capture.find(4107)->field("key"), kScan);
    }
}

// A command failure reads as null with failed set, logs 4106 with key and error, and leaves no
// mark: the next successful read returns its value.
TEST_F(BaseConfigTest, FailedReadIsToldApartAndNotCached)
{
    fake().setAnswer(QStringLiteral("setup.fetchPrivateParameter"), failing("connection lost"));
    test::LogCapture capture;
    bool failed = false;
    EXPECT_TRUE(params.fetchParameter(kSsl, &failed).isNull());
    EXPECT_TRUE(failed);
    expectEntry(capture, 4106, Log::LevelWarning, "Fetch baseconfig failed from database", {"key", "error"});
    EXPECT_EQ(capture.find(4106)->field("key"), kSsl);
    EXPECT_EQ(capture.find(4106)->field("error"), QStringLiteral("connection lost"));

    fake().setResults(QStringLiteral("setup.fetchPrivateParameter"), cell(QStringLiteral("back")));
    EXPECT_EQ(params.fetchParameter(kSsl, &failed), QStringLiteral("back"));
    EXPECT_FALSE(failed);
}

// One failing write: add or update, the key, and the log id and message it must produce.
struct FailedWrite
{
    const char *title;
    bool add;
    const char *key;
    int id;
    const char *message;
};

class BaseConfigFailedWrites : public BaseConfigTest, public ::testing::WithParamInterface<FailedWrite>
{
};

void PrintTo(const FailedWrite &row, std::ostream *os)
{
    *os << row.title;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BaseConfigFailedWrites,
    ::testing::Values(FailedWrite{"AddShared", true, "/admin/config/scan", 4102, "Insert baseconfig failed from database"},
                      FailedWrite{"AddPrivate", true, "/admin/config/ssl", 4102, "Insert baseconfig failed from database"},
                      FailedWrite{"UpdateShared", false, "/admin/config/scan", 4104, "Update baseconfig failed from database"},
                      FailedWrite{"UpdatePrivate", false, "/admin/config/ssl", 4104, "Update baseconfig failed from database"}),
    [](const ::testing::TestParamInfo<FailedWrite> &info) { return std::string(info.param.title); });

// After one successful write, every failing write must leave the write times and the cached value
// alone and log the value only in masked form.
TEST_P(BaseConfigFailedWrites, LeaveCacheAndTimesAndMaskTheValue)
{
    const FailedWrite &row = GetParam();
    const QString key = QString::fromLatin1(row.key);
    const QString kind = BaseConfig::isPerInstanceKey(key) ? QStringLiteral("Private") : QStringLiteral("Shared");
    const QString command = QStringLiteral("setup.%1%2Parameter").arg(row.add ? "add" : "update", kind);

    // One successful write first, so there is a time to keep.
    fake().setResults(command, row.add ? QVariantList() : cell(1));
    ASSERT_TRUE(row.add ? params.addParameter(key, QStringLiteral("{\"a\":1}"))
                        : params.updateParameter(key, QStringLiteral("{\"a\":1}")));
    const QMap<QString, qint64> times = params.lastWriteTimes();

    struct Value
    {
        QString text;
        QString logged;
    };
    // Each value with its expected logged form: password fields become *** at any depth, with
    // object keys re-emitted in sorted order (bind_password before host), while text that is not
    // JSON, or broken JSON, is logged as *** whole.
    const Value values[] = {
        {QStringLiteral("{\"password\":\"canary-7Qx\",\"port\":22}"), QStringLiteral("{\"password\":\"***\",\"port\":22}")},
        {QStringLiteral("{\"ldap\":[{\"host\":\"h\",\"bind_password\":\"canary-7Qx\"}]}"),
         QStringLiteral("{\"ldap\":[{\"bind_password\":\"***\",\"host\":\"h\"}]}")},
        {QStringLiteral("password=canary-7Qx"), QStringLiteral("***")},
        {QStringLiteral("{\"password\":\"canary-7Qx\""), QStringLiteral("***")},
    };
    for (const Value &value : values) {
        // The error text carries no copy of the marker, so any sighting in the log must come from
        // the value.
        fake().setAnswer(command, failing(row.add ? "duplicate key canary-free" : "connection lost",
                                          row.add ? -307 : -1));
        test::LogCapture capture;
        // Starts true: a failed update must clear it, since a command failure is not a missing
        // row.
        bool noRow = true;
        EXPECT_FALSE(row.add ? params.addParameter(key, value.text) : params.updateParameter(key, value.text, &noRow));
        if (!row.add) {
            EXPECT_FALSE(noRow);
        }
        expectEntry(capture, quint64(row.id), Log::LevelWarning, row.message, {"key", "value", "error"});
        const auto entry = capture.find(quint64(row.id));
        EXPECT_EQ(entry->field("key"), key);
        EXPECT_EQ(entry->field("value"), value.logged);
        EXPECT_FALSE(entry->field("error").isEmpty());
        // The marker must appear nowhere in the captured output, not only in the value field.
        EXPECT_FALSE(capture.joined().contains(QStringLiteral("canary-7Qx"))) << capture.joined().toStdString();

        EXPECT_EQ(params.lastWriteTimes(), times);
        const int made = fake().calls().size();
        // The value from the successful write still answers with no database call.
        EXPECT_EQ(params.fetchParameter(key), QStringLiteral("{\"a\":1}"));
        EXPECT_EQ(fake().calls().size(), made);
    }
}

TEST_F(BaseConfigTest, ParameterWritesAreSecretCommands)
{
    // The four parameter write commands, each checked by name as a secret command of DbPrivate.
    for (const char *command : {"setup.addSharedParameter", "setup.addPrivateParameter",
                                "setup.updateSharedParameter", "setup.updatePrivateParameter"})
        EXPECT_TRUE(vrk::sql::DbPrivate::isSecretCommand(QString::fromLatin1(command))) << command;
}

// The fetch's answer was read before the update; the update's value wins.
TEST_F(BaseConfigTest, FetchRacingAnUpdateKeepsTheNewerValue)
{
    fake().setResults(QStringLiteral("setup.fetchSharedParameter"), cell(QStringLiteral("older")));
    fake().setResults(QStringLiteral("setup.updateSharedParameter"), cell(1));
    bool updated = false;
    // Runs inside the fetch's database call, so the update lands after the fetch has its answer
    // "older" but before the fetch stores it.
    fake().setInvokeHook([&](const test::FakeCall &call) {
        if (call.command == QLatin1String("setup.fetchSharedParameter") && !updated) {
            updated = true;
            EXPECT_TRUE(params.updateParameter(kScan, QStringLiteral("newer")));
        }
    });
    // The result of this racing fetch is left unchecked; only what stays cached matters.
    params.fetchParameter(kScan);
    ASSERT_TRUE(updated);
    fake().setInvokeHook(nullptr);
    const int made = fake().calls().size();
    // "newer" comes from the cache with no call, so the fetch did not store "older" over it.
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("newer"));
    EXPECT_EQ(fake().calls().size(), made);
}

// A write started while another is in its command waits for it, so the
// cache and the time end as those of the last write the database got.
TEST_F(BaseConfigTest, WritesRunOneAtATime)
{
    const QString add = QStringLiteral("setup.addSharedParameter");
    const QString update = QStringLiteral("setup.updateSharedParameter");
    struct Case
    {
        const char *title;
        bool firstAdds;
    };
    // Both orders, since add and update must wait for each other alike.
    const Case cases[] = {{"update waits for an add", true}, {"add waits for an update", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        const QString firstCommand = c.firstAdds ? add : update;
        const QString secondCommand = c.firstAdds ? update : add;
        fake().reset();
        fake().setResults(update, cell(1));
        // Drops the previous case's cached value so it cannot answer the final read.
        params.invalidateCachedParameter(kScan);

        std::atomic<int> hooked{0};
        std::atomic<bool> secondStarted{false};
        std::atomic<bool> secondStored{false};
        std::thread second;
        int writesSeenByFirst = 0;
        fake().setInvokeHook([&](const test::FakeCall &call) {
            // Only the first call of the first command runs the hook; the second thread's own call
            // passes straight through.
            if (call.command != firstCommand || hooked++ > 0)
                return;
            second = std::thread([&] {
                secondStarted = true;
                secondStored = c.firstAdds ? params.updateParameter(kScan, QStringLiteral("second"))
                                           : params.addParameter(kScan, QStringLiteral("second"));
            });
            // Waits up to 500 × 10 ms = 5 s for the second thread to start.
            for (int i = 0; i < 500 && !secondStarted; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Long enough for a second write that does not wait to reach
            // the module.
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                writesSeenByFirst = fake().calls(add).size() + fake().calls(update).size();
                if (writesSeenByFirst > 1)
                    break;
            }
        });
        EXPECT_TRUE(c.firstAdds ? params.addParameter(kScan, QStringLiteral("first"))
                                : params.updateParameter(kScan, QStringLiteral("first")));
        // The thread is made inside the hook, so joinable proves the hook ran.
        ASSERT_TRUE(second.joinable());
        second.join();
        fake().setInvokeHook(nullptr);
        EXPECT_TRUE(secondStored);
        EXPECT_EQ(writesSeenByFirst, 1) << "the second write reached the database during the first";

        const QVector<test::FakeCall> calls = fake().calls();
        ASSERT_EQ(calls.size(), 2);
        EXPECT_EQ(calls[0].command, firstCommand);
        EXPECT_EQ(calls[1].command, secondCommand);
        // Index 1 is the value and index 2 the time, in the shared argument order key, value,
        // time.
        EXPECT_EQ(calls[1].arguments.toList().value(1), QVariant(QStringLiteral("second")));
        EXPECT_EQ(params.lastWriteTimes().value(kScan), calls[1].arguments.toList().value(2).toLongLong());
        EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("second"));
        // Still two calls: the last read was answered from the cache the second write left.
        EXPECT_EQ(fake().calls().size(), 2) << "served from the cache";
    }
}

// Another instance's change is reported after the fetch read the old value:
// that value may be served once, but never kept.
TEST_F(BaseConfigTest, FetchRacingAnInvalidationKeepsNothing)
{
    // The invalidation happens inside the fetch's call, after the database has answered "older".
    fake().setResults(QStringLiteral("setup.fetchSharedParameter"), cell(QStringLiteral("older")));
    bool invalidated = false;
    fake().setInvokeHook([&](const test::FakeCall &call) {
        if (call.command == QLatin1String("setup.fetchSharedParameter") && !invalidated) {
            invalidated = true;
            params.invalidateCachedParameter(kScan);
        }
    });
    // The racing read may still return the old value once.
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("older"));
    ASSERT_TRUE(invalidated);
    fake().setInvokeHook(nullptr);

    fake().setResults(QStringLiteral("setup.fetchSharedParameter"), cell(QStringLiteral("newer")));
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("newer"));
    EXPECT_EQ(params.fetchParameter(kScan), QStringLiteral("newer"));
    // Two fetch calls: the first read after the race asks because "older" was not kept, and the
    // last is answered from the cache.
    EXPECT_EQ(fake().calls(QStringLiteral("setup.fetchSharedParameter")).size(), 2) << "the second read is cached";
}

TEST_F(BaseConfigTest, SecretsAreReadFlatAndNeverCached)
{
    const QString key = QStringLiteral("pzhyq_mmjl_xht");
    // A secret answer is a flat list [value], not a one-cell row set, and each getSecret call
    // reaches the database with the key as its only argument.
    fake().setResults(QStringLiteral("setup.getSecret"), QVariantList{QStringLiteral("s3cr3t")});
    EXPECT_EQ(params.getSecret(key), QStringLiteral("s3cr3t"));
    EXPECT_EQ(params.getSecret(key), QStringLiteral("s3cr3t"));
    const auto calls = fake().calls(QStringLiteral("setup.getSecret"));
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].arguments, QVariant(QVariantList{key}));

    {
        // An empty answer reads as null and logs 4366 at info with no fields; a failed command
        // below logs 4365 as a warning with the error.
        fake().setResults(QStringLiteral("setup.getSecret"), QVariantList());
        test::LogCapture capture;
        EXPECT_TRUE(params.getSecret(key).isNull());
        expectEntry(capture, 4366, Log::LevelInfo, "Query shared secret failed", {});
    }
    {
        fake().setAnswer(QStringLiteral("setup.getSecret"), failing("connection lost"));
        test::LogCapture capture;
        EXPECT_TRUE(params.getSecret(key).isNull());
        expectEntry(capture, 4365, Log::LevelWarning, "Query shared secret failed from database", {"error"});
        EXPECT_EQ(capture.find(4365)->field("error"), QStringLiteral("connection lost"));
    }
}

TEST_F(BaseConfigTest, SetSecretReportsTheCommand)
{
    const QString key = QStringLiteral("pzhyq_mmjl_xht");
    // setSecret sends key and value as given.
    EXPECT_TRUE(params.setSecret(key, QStringLiteral("canary-7Qx")));
    const auto calls = fake().calls(QStringLiteral("setup.setSecret"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].arguments, QVariant(QVariantList{key, QStringLiteral("canary-7Qx")}));

    fake().setAnswer(QStringLiteral("setup.setSecret"), failing("connection lost"));
    test::LogCapture capture;
    // On failure it returns false, logs 4367 with the error, and the secret text appears nowhere
    // in the log.
    EXPECT_FALSE(params.setSecret(key, QStringLiteral("canary-7Qx")));
    expectEntry(capture, 4367, Log::LevelWarning, "Set shared secret failed", {"error"});
    EXPECT_FALSE(capture.joined().contains(QStringLiteral("canary-7Qx")));
}

} // namespace
