/*
 * Drives DbPrivate against the fixture's fake dbpg module and checks several things: the envelope
 * of a command, and how an answer's rc, error and output become runCommand's outputs. It also
 * covers masking of secrets in the log lines, the schema-version check inside setup, event
 * bookings and the cleanup timer. Every test builds its own DbPrivate. Tests that send commands
 * call setUpDb first, which answers setup's version read and then resets the fake, so later call
 * counts see only the test's own calls. Log output is checked through LogCapture by numeric code,
 * level and fields.
 */
#include "common/base/exception.h"
#include "common/sql/dbprivate.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDateTime>

using vrk::Extension::ExtensionManager;
using vrk::sql::DbPrivate;

namespace {

const QString kGet = QStringLiteral("utils.getSchemaVersion");
const QString kSet = QStringLiteral("utils.setSchemaVersion");

// Each row holds a single column, so rows({7}) is [[7]], the shape a version read answers with.
QVariantList rows(std::initializer_list<QVariant> firstColumn)
{
    QVariantList out;
    for (const QVariant &v : firstColumn)
        out.append(QVariant(QVariantList{v}));
    return out;
}

// Keeps every notification it is handed. The destructor detaches notifications before received is
// destroyed, since a derived destructor body runs before its members go.
class Recorder : public DbPrivate
{
public:
    Recorder() : DbPrivate(QStringLiteral("store"), 7) {}
    ~Recorder() override { detachNotifications(); }
    void handleDatabaseNotification(const QVariantMap &n) override { received.append(n); }
    QVector<QVariantMap> received;
};

class DbPrivateTest : public test::FakeDbpgFixture
{
protected:
    // The fixture is built with 3. The setup tests expect 3 back from instanceId and as the first
    // argument of the version commands.
    DbPrivateTest() : FakeDbpgFixture(3) {}

    // Set up against a stored version of 7, so no command is sent.
    void setUpDb(DbPrivate &db)
    {
        // The queued kGet answer reports version 7, equal to the component's, so setup writes
        // nothing. reset then drops the recorded calls.
        fake().queueAnswer(kGet, {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), rows({7})}}}});
        db.setup(&manager);
        fake().reset();
    }
};

TEST_F(DbPrivateTest, SendsTheCommandEnvelope)
{
    DbPrivate db(QStringLiteral("store"), 7);
    setUpDb(db);
    QVariant result;
    QString error;
    // The first argument is a quint8. The check below expects it still to be UChar in the sent
    // request, so the envelope must not widen it.
    const QVariantList arguments{QVariant::fromValue(quint8(3)), QStringLiteral("a")};
    // The final true asks for low priority, which the fake records as lowPriority.
    db.runCommand(QStringLiteral("store.put"), arguments, result, error, nullptr, true);

    ASSERT_EQ(fake().calls().size(), 1);
    const test::FakeCall call = fake().calls()[0];
    EXPECT_EQ(call.request.value(QStringLiteral("module")), QStringLiteral("dbpg"));
    EXPECT_EQ(call.request.value(QStringLiteral("mid")).userType(), QMetaType::Int);
    // Commands are expected to carry mid 1010 as an int. The booking below carries 1011.
    EXPECT_EQ(call.mid, 1010);
    EXPECT_EQ(call.command, "store.put");
    EXPECT_EQ(call.arguments, QVariant(arguments));
    EXPECT_EQ(call.arguments.toList()[0].userType(), QMetaType::UChar);
    EXPECT_TRUE(call.lowPriority);
}

// One module answer and what runCommand must make of it: return value, rc, error text, result and,
// on failure, the word errorWord derives.
struct RcCase
{
    const char *title;
    QVariantMap answer;
    bool ok;
    int rc;
    QString error;
    QVariant result;
    QString word;  // errorWord of a failure
    bool unknown = false;  // whether the failed command may still have taken effect
};

class RunCommandRc : public DbPrivateTest, public ::testing::WithParamInterface<RcCase>
{
};

const QVariant sevenRows = rows({7});

// The rc rules the cases pin down. A missing rc counts as 0, and any rc of zero or above succeeds
// and is kept (2 stays 2). 65535 is read as -1. On success error keeps the caller's "keep" and
// result takes output's results, staying invalid when there is no output. Error words: -307 gives
// UNIQUE, a negative rc without error text gives NOTEXISTS, and any other failure gives INTERNAL.
INSTANTIATE_TEST_SUITE_P(
    Answers, RunCommandRc,
    ::testing::Values(
        RcCase{"Unique", {{"rc", -307}, {"error", "duplicate key"}}, false, -307, "duplicate key", {}, "UNIQUE"},
        RcCase{"NegativeWithoutError", {{"rc", -5}}, false, -5, "", {}, "NOTEXISTS"},
        RcCase{"NegativeWithError", {{"rc", -5}, {"error", "broken"}}, false, -5, "broken", {}, "INTERNAL"},
        RcCase{"CancelledWithoutAnAnswer", {{"rc", -3}, {"error", "unknown"}, {"unknown", true}}, false, -3,
               "unknown", {}, "INTERNAL", true},
        RcCase{"ConnectionLost", {{"rc", -3}, {"error", "lost"}}, false, -3, "lost", {}, "INTERNAL"},
        RcCase{"MissingRcIsSuccess", {{"output", QVariantMap{{"results", sevenRows}}}}, true, 0, "keep", sevenRows, {}},
        RcCase{"Rc65535IsMinusOne", {{"rc", 65535}, {"error", "x"}}, false, -1, "x", {}, "INTERNAL"},
        RcCase{"PositiveRcSucceeds", {{"rc", 2}, {"output", QVariantMap{{"results", 9}}}}, true, 2, "keep", 9, {}},
        RcCase{"SuccessWithoutOutput", {{"rc", 0}}, true, 0, "keep", {}, {}}),
    [](const ::testing::TestParamInfo<RcCase> &info) { return std::string(info.param.title); });

TEST_P(RunCommandRc, ReadsTheAnswer)
{
    const RcCase &c = GetParam();
    DbPrivate db(QStringLiteral("store"), 7);
    setUpDb(db);
    fake().setAnswer(QStringLiteral("s.c"), c.answer);
    test::LogCapture capture;

    // Sentinel values show which outputs runCommand writes. result changes only on success. error
    // is replaced on failure, by an empty string when the answer has none, and left alone on
    // success.
    QVariant result(QStringLiteral("untouched"));
    QString error(QStringLiteral("keep"));
    int rc = 12345;
    // unknown starts opposite to the expected value, so leaving the flag untouched fails the
    // check.
    bool unknown = !c.unknown;
    EXPECT_EQ(db.runCommand(QStringLiteral("s.c"), QVariantList{}, result, error, &rc, false, &unknown), c.ok);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(unknown, c.unknown);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
        EXPECT_EQ(result, c.result);
        // Only failures log code 4110, at info level in category common.db.
        EXPECT_FALSE(capture.contains(4110));
    } else {
        EXPECT_EQ(result, QVariant(QStringLiteral("untouched")));
        const auto line = capture.find(4110);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, Log::LevelInfo);
        EXPECT_EQ(line->category, "common.db");
        EXPECT_EQ(line->message, "invoke failed");
        // errorWord rewrites error in place from rc and the text it already holds.
        DbPrivate::errorWord(rc, error);
        EXPECT_EQ(error, c.word);
    }
}

TEST_F(DbPrivateTest, NullAnswerIsAnEmptySuccess)
{
    DbPrivate db(QStringLiteral("store"), 7);
    setUpDb(db);
    // A null answer from the module counts as success, with rc 0 and no result.
    fake().setNullAnswers(true);
    QVariant result;
    QString error;
    int rc = -9;
    EXPECT_TRUE(db.runCommand(QStringLiteral("s.c"), QVariantList{}, result, error, &rc));
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(result.isValid());
}

TEST_F(DbPrivateTest, ModuleCallThatThrowsKeepsErrorAndLogs)
{
    test::LogCapture capture;
    QVariant result(1);
    QString error(QStringLiteral("caller text"));
    int rc = 0;
    DbPrivate unset(QStringLiteral("x"), 1);  // never set up: the call throws inside
    EXPECT_FALSE(unset.runCommand(QStringLiteral("s.c"), QVariantList{}, result, error, &rc));
    // When the module call throws, rc becomes -1 and error and result keep the caller's values.
    // The request is logged at debug under 4111 with a reason and the input.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, "caller text");
    EXPECT_EQ(result, QVariant(1));
    const auto line = capture.find(4111);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelDebug);
    EXPECT_EQ(line->message, "Failed to invoke extension");
    EXPECT_FALSE(line->field(QStringLiteral("reason")).isEmpty());
    EXPECT_TRUE(line->field(QStringLiteral("input")).contains("s.c"));
    QString word = error;
    DbPrivate::errorWord(rc, word);
    EXPECT_EQ(word, "INTERNAL");
    // The same rc of -1 gives INTERNAL with text but NOTEXISTS with empty text, as in the rc
    // cases.
    QString none;
    DbPrivate::errorWord(rc, none);
    EXPECT_EQ(none, "NOTEXISTS");
}

// A value wrapped in `levels` lists: it sits at that depth.
QVariant nestedList(int levels, const QVariant &leaf)
{
    // For example, nestedList(2, x) is [[x]].
    QVariant value = leaf;
    for (int i = 0; i < levels; ++i)
        value = QVariantList{value};
    return value;
}

// masked says whether the secret must appear as *** rather than in clear in every captured line.
struct SecretCase
{
    const char *title;
    QString command;
    QVariant arguments;
    bool masked;
};

class SecretLogging : public DbPrivateTest, public ::testing::WithParamInterface<SecretCase>
{
};

// Masking is chosen by command name and by argument keys. The names are getSecret, setSecret and
// the parameter writes, whose JSON text holds a password. The keys are password, api_key, apikey,
// smtp_pass, pwd and credentials, nested or not. A plain command with no such key is logged as is.
INSTANTIATE_TEST_SUITE_P(
    Commands, SecretLogging,
    ::testing::Values(
        SecretCase{"GetSecret", "setup.getSecret", QVariantList{3, "hunter2"}, true},
        SecretCase{"SetSecret", "setup.setSecret", QVariantList{3, "hunter2"}, true},
        // Parameter writes carry settings documents as JSON text.
        SecretCase{"AddShared", "setup.addSharedParameter",
                   QVariantList{"/k", "{\"password\":\"hunter2\"}", 1}, true},
        SecretCase{"AddPrivate", "setup.addPrivateParameter",
                   QVariantList{3, "/k", "{\"password\":\"hunter2\"}"}, true},
        SecretCase{"UpdateShared", "setup.updateSharedParameter",
                   QVariantList{"/k", "{\"password\":\"hunter2\"}", 1}, true},
        SecretCase{"UpdatePrivate", "setup.updatePrivateParameter",
                   QVariantList{3, "/k", "{\"password\":\"hunter2\"}"}, true},
        SecretCase{"PasswordInArguments", "setup.addUser",
                   QVariantList{3, QVariantMap{{"name", "bob"}, {"password", "hunter2"}}}, true},
        SecretCase{"ApiKeyDeepInArguments", "setup.modifyUser",
                   QVariantList{3, QVariantList{QVariantMap{{"api_key", "hunter2"}}}}, true},
        SecretCase{"PlainCommand", "scan.getFile", QVariantList{3, "hunter2"}, false},
        SecretCase{"Pass", "setup.modifyMail", QVariantList{3, QVariantMap{{"smtp_pass", "hunter2"}}}, true},
        SecretCase{"Pwd", "setup.modifyMail", QVariantList{3, QVariantMap{{"pwd", "hunter2"}}}, true},
        SecretCase{"Apikey", "setup.modifyFeed", QVariantList{3, QVariantMap{{"apikey", "hunter2"}}}, true},
        SecretCase{"Credentials", "setup.modifyProxy",
                   QVariantList{3, QVariantMap{{"credentials", QVariantList{"bob", "hunter2"}}}}, true},
        // Arguments are searched 16 levels deep; deeper ones are not shown unsearched.
        SecretCase{"AtTheSearchDepth", "scan.putTree", nestedList(16, "hunter2"), false},
        SecretCase{"BeyondTheSearchDepth", "scan.putTree", nestedList(17, "hunter2"), true}),
    [](const ::testing::TestParamInfo<SecretCase> &info) { return std::string(info.param.title); });

TEST_P(SecretLogging, ArgumentsAndOutputAreMasked)
{
    const SecretCase &c = GetParam();
    test::LogCapture capture;
    QVariant result;
    QString error;

    // A module that throws: the request is logged (4111).
    DbPrivate unset(QStringLiteral("x"), 1);
    unset.runCommand(c.command, c.arguments, result, error);
    // A failing answer that echoes the secret: the answer is logged (4110).
    DbPrivate db(QStringLiteral("store"), 7);
    setUpDb(db);
    // The failing answer echoes the secret in its output, so masking must cover the logged answer
    // as well as the logged request.
    fake().setAnswer(c.command, {{QStringLiteral("rc"), -1},
                                 {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), QStringLiteral("hunter2")}}}});
    db.runCommand(c.command, c.arguments, result, error);

    const QString all = capture.joined();
    ASSERT_TRUE(capture.contains(4111));
    ASSERT_TRUE(capture.contains(4110));
    // Both directions are checked: when masked, the secret is absent and *** present; otherwise
    // the reverse.
    EXPECT_EQ(all.contains(QStringLiteral("hunter2")), !c.masked) << all.toStdString();
    EXPECT_EQ(all.contains(QStringLiteral("***")), c.masked) << all.toStdString();
}

TEST_F(DbPrivateTest, SetupStoresVersionWhenAbsent)
{
    // Empty results mean no stored version, so setup is expected to store its own through kSet.
    fake().setResults(kGet, QVariantList{});
    DbPrivate db(QStringLiteral("store"), 7);
    db.setup(&manager);
    EXPECT_EQ(db.instanceId(), 3);
    const auto gets = fake().calls(kGet);
    ASSERT_EQ(gets.size(), 1);
    EXPECT_EQ(gets[0].arguments.toList().value(0).userType(), QMetaType::UChar);
    // The read sends the instance id as a quint8, then the schema name.
    EXPECT_EQ(gets[0].arguments, QVariant(QVariantList{QVariant::fromValue(quint8(3)), QStringLiteral("store")}));
    const auto sets = fake().calls(kSet);
    ASSERT_EQ(sets.size(), 1);
    const QVariantList args = sets[0].arguments.toList();
    ASSERT_EQ(args.size(), 3);
    EXPECT_EQ(args[0].userType(), QMetaType::UChar);
    EXPECT_EQ(args[1], QStringLiteral("store"));
    // The version is also sent as a UChar: 7 here.
    EXPECT_EQ(args[2].userType(), QMetaType::UChar);
    EXPECT_EQ(args[2].toInt(), 7);
}

TEST_F(DbPrivateTest, SetupWithEqualVersionWritesNothing)
{
    fake().setResults(kGet, rows({7}));
    DbPrivate db(QStringLiteral("store"), 7);
    db.setup(&manager);
    EXPECT_TRUE(fake().calls(kSet).isEmpty());
}

TEST_F(DbPrivateTest, SetupWithOtherVersionThrowsBothNumbers)
{
    // Stored 5 against the component's 7: setup must throw with both numbers and store nothing.
    fake().setResults(kGet, rows({5}));
    DbPrivate db(QStringLiteral("store"), 7);
    try {
        db.setup(&manager);
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Schema version doesn't match expected version, expected = 7, actually = 5");
    }
    EXPECT_TRUE(fake().calls(kSet).isEmpty());
}

// An unreadable version is not an absent one: storing ours then could
// overwrite a version we could not see.
TEST_F(DbPrivateTest, SetupWithFailedVersionReadThrowsAndWritesNothing)
{
    fake().setFailure(kGet, -3, QStringLiteral("connection lost"));
    DbPrivate db(QStringLiteral("store"), 7);
    EXPECT_THROW(db.setup(&manager), vrk::Exception);
    EXPECT_EQ(fake().calls(kGet).size(), 1);
    EXPECT_TRUE(fake().calls(kSet).isEmpty());

    // failed is what tells a failed read from an absent version, since both return -1. After the
    // fake's failure it is true. After an empty result it is false.
    bool failed = false;
    EXPECT_EQ(db.schemaVersion(QStringLiteral("store"), &failed), -1);
    EXPECT_TRUE(failed);
    fake().setResults(kGet, QVariantList{});
    EXPECT_EQ(db.schemaVersion(QStringLiteral("store"), &failed), -1);
    EXPECT_FALSE(failed);
}

TEST_F(DbPrivateTest, SetupWithoutSetupAnswerThrows)
{
    // A separate installation whose dbpg is loaded but never set up, so setup finds no config
    // result and throws.
    test::FakeInstallation other;
    other.add(QStringLiteral("dbpg"));
    ExtensionManager notSetUp(other.path());
    notSetUp.load(QStringLiteral("dbpg"));
    DbPrivate db(QStringLiteral("store"), 7);
    try {
        db.setup(&notSetUp);
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Invalid config result");
    }
}

TEST_F(DbPrivateTest, InstanceIdKeepsEightBits)
{
    test::FakeInstallation other;
    other.add(QStringLiteral("dbpg"));
    ExtensionManager m(other.path());
    m.load(QStringLiteral("dbpg"));
    // instance_id 259 keeps eight bits: 259 & 0xff = 3.
    fake().setSetupAnswer(QStringLiteral("dbpg"), 0, {{QStringLiteral("instance_id"), 259}});
    m.setup({});
    fake().setResults(kGet, rows({7}));
    DbPrivate db(QStringLiteral("store"), 7);
    db.setup(&m);
    EXPECT_EQ(db.instanceId(), 3);
}

TEST_F(DbPrivateTest, SchemaVersionFailuresLogAndGiveMinusOne)
{
    DbPrivate db(QStringLiteral("store"), 7);
    setUpDb(db);
    test::LogCapture capture;

    // Each failure path logs its own code. A failed read logs 4112 with the error. An absent
    // version logs 4113 with the schema name. A failed write logs 4114 at error level.
    fake().setFailure(kGet, -1, QStringLiteral("no table"));
    EXPECT_EQ(db.schemaVersion(QStringLiteral("other")), -1);
    ASSERT_TRUE(capture.find(4112));
    EXPECT_EQ(capture.find(4112)->field(QStringLiteral("error")), "no table");

    fake().setResults(kGet, QVariantList{});
    EXPECT_EQ(db.schemaVersion(QStringLiteral("other")), -1);
    ASSERT_TRUE(capture.find(4113));
    EXPECT_EQ(capture.find(4113)->field(QStringLiteral("schema")), "other");

    fake().setFailure(kSet, -1, QStringLiteral("read only"));
    db.setSchemaVersion(300, QStringLiteral("other"));
    const auto line = capture.find(4114);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelError);
    // The 4114 line names the component's own schema "store", although the write was for "other",
    // which the sent arguments carry.
    EXPECT_EQ(line->field(QStringLiteral("schema")), "store");
    EXPECT_EQ(line->field(QStringLiteral("error")), "read only");
    const QVariantList args = fake().calls(kSet).last().arguments.toList();
    EXPECT_EQ(args[1], QStringLiteral("other"));
    // 300 does not fit in eight bits, so it is sent as 300 & 0xff = 44.
    EXPECT_EQ(args[2].toInt(), 300 & 0xff);
}

TEST_F(DbPrivateTest, SubscribeBooksAndRelaysEvents)
{
    // Kept on the heap so it can be deleted mid-test, before the last delivery.
    auto *db = new Recorder;
    setUpDb(*db);
    ASSERT_TRUE(db->subscribe(QStringLiteral("on_param_changed")));
    const auto bookings = fake().bookings();
    ASSERT_EQ(bookings.size(), 1);
    // The booking request: module dbpg, mid 1011 and the event name in input.
    EXPECT_EQ(bookings[0].request,
              (QVariantMap{{QStringLiteral("module"), QStringLiteral("dbpg")},
                           {QStringLiteral("mid"), 1011},
                           {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), QStringLiteral("on_param_changed")}}}}));

    const QVariantMap event{{QStringLiteral("event"), QStringLiteral("on_param_changed")}, {QStringLiteral("payload"), 1}};
    fake().deliver(event);
    // An event of another name is relayed too, although only on_param_changed was booked.
    fake().deliver({{QStringLiteral("event"), QStringLiteral("on_lost_connection")}});
    ASSERT_EQ(db->received.size(), 2);
    EXPECT_EQ(db->received[0], event);

    // The module keeps the booking after the component is gone.
    delete db;
    EXPECT_EQ(fake().deliver(event), 1);
}

// A booking that delivers nothing is never reported as made: the caches
// that follow the events rely on the answer.
TEST_F(DbPrivateTest, SubscribeFailureLogsAndReturnsFalse)
{
    struct Case
    {
        const char *name;
        bool setUp;
        const char *reason;
    };
    // Both failures must log 4453 at info. The reason is DbPrivate's own text when setup never
    // ran, and the module's error text when its booking answer has rc -1.
    const Case cases[] = {
        {"not set up", false, "Database access is not set up"},
        {"the module refuses", true, "could not connect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DbPrivate db(QStringLiteral("store"), 7);
        if (c.setUp)
            setUpDb(db);
        fake().setBookAnswer(
            {{QStringLiteral("rc"), -1}, {QStringLiteral("error"), QStringLiteral("could not connect")}});
        test::LogCapture capture;
        EXPECT_FALSE(db.subscribe(QStringLiteral("ev")));
        const auto line = capture.find(4453);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, Log::LevelInfo);
        EXPECT_EQ(line->message, "Failed to set notifier to extension");
        EXPECT_EQ(line->field(QStringLiteral("reason")), QLatin1String(c.reason));
        EXPECT_TRUE(line->field(QStringLiteral("input")).contains("ev"));
        // Resets the fake so the next case starts without this case's calls.
        fake().reset();
    }
}

TEST(DbPrivateCleanup, RetentionOffBlocksTimerAndOnBlocksNot)
{
    test::LogCapture capture;
    DbPrivate db(QStringLiteral("store"), 7);
    // -1 turns retention off. The change is logged as 4116, the timer's signals are blocked and
    // the cut-off is -1.
    db.setCleanupTime(-1);
    EXPECT_TRUE(capture.contains(4116));
    EXPECT_TRUE(db.cleanupTimer().signalsBlocked());
    EXPECT_EQ(db.cleanupCutoff(), -1);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    db.setCleanupTime(3600000);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_FALSE(db.cleanupTimer().signalsBlocked());
    EXPECT_EQ(db.retentionRange(), 3600000);
    // Data older than an hour is due: the cut-off lies an hour in the past.
    EXPECT_GE(db.cleanupCutoff(), before - 3600000);
    EXPECT_LE(db.cleanupCutoff(), after - 3600000);
    // Setting a retention time alone leaves the mark at -1.
    EXPECT_EQ(db.cleanupMark(), -1);
}

TEST(DbPrivateCleanup, OndemandCleanupDefersRescheduling)
{
    test::LogCapture capture;
    DbPrivate db(QStringLiteral("store"), 7);
    db.setCleanupTime(1000);
    // With a mark set, turning retention off logs 4115 instead of 4116 and leaves the timer
    // unblocked.
    db.setCleanupMark(0);
    db.setCleanupTime(-1);
    EXPECT_TRUE(capture.contains(4115));
    EXPECT_FALSE(capture.contains(4116));
    EXPECT_FALSE(db.cleanupTimer().signalsBlocked());
    db.setCleanupMark(-1);
    // Only once the mark is back at -1 does rescheduleCleanup apply the off setting and block the
    // timer.
    db.rescheduleCleanup();
    EXPECT_TRUE(db.cleanupTimer().signalsBlocked());
}

} // namespace
