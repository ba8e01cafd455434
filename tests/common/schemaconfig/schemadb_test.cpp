// The configuration store's database side against the scripted fake module:
// the commands it sends, the order it writes in and what it logs.

#include "common/schemaconfig/schemadb.h"
#include "common/sql/dbschemas.h"
#include "schemaconfig_fixture.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"
#include "support/owner_thread.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QMetaMethod>

using vrk::schemaconfig::SchemaDB;

namespace {

// Command names the fake module records and answers. A save goes out as the single kSave command;
// kUpsert and kHistory appear here only in the secret-command check.
const QString kGet = QStringLiteral("setup.getLatestConfig");
const QString kUpsert = QStringLiteral("setup.upsertConfig");
const QString kHistory = QStringLiteral("setup.addHistory");
const QString kSave = QStringLiteral("setup.saveConfig");

// One result row of two columns with the text second, the shape in which these tests answer kGet.
QVariantList storedRow(const QString &configuration)
{
    return QVariantList{QVariant(QVariantList{qlonglong(1700000000000), configuration})};
}

class SchemaDBTest : public test::FakeDbpgFixture
{
protected:
    SchemaDBTest() : FakeDbpgFixture(2) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // The schema version query is answered with the expected setup version so that setup
        // succeeds. The reset then drops setup's calls, so each test's calls() begins with its own
        // commands, as the count of two saves below relies on.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariant(QVariantList{vrk::sql::schemaVersion::setup})});
        db.setup(&manager);
        fake().reset();
    }

    SchemaDB db;
};

// A save answer whose single result is the version the row now has.
QVariantMap savedAs(qlonglong version)
{
    return {{QStringLiteral("output"),
             QVariantMap{{QStringLiteral("results"), QVariantList{QVariant(QVariantList{version})}}}}};
}

// The stored version was another: the function answers NULL.
QVariantMap lostSave()
{
    return {{QStringLiteral("output"),
             QVariantMap{{QStringLiteral("results"), QVariantList{QVariant(QVariantList{QVariant()})}}}}};
}

TEST_F(SchemaDBTest, SavesHistoryAndConfigurationInOneCommandOverTheVersionLastSaved)
{
    const QString previous = QStringLiteral("{\"a\":1,\"b\":\"x\"}");
    const QString current = QStringLiteral("{\"a\":2,\"b\":\"x\"}");
    // The two answers are queued in order: the first save is stored as 7, the second as 8.
    fake().queueAnswer(kSave, savedAs(7));
    fake().queueAnswer(kSave, savedAs(8));
    bool success = false;
    db.saveConfiguration(previous, &success);
    ASSERT_TRUE(success);
    // before and after bracket the timestamp the second save sends, in milliseconds since the
    // epoch.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    success = false;
    db.saveConfiguration(current, &success);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(success);

    // No read: the text saved last is the one stored at its version.
    const QVector<test::FakeCall> calls = fake().calls();
    ASSERT_EQ(calls.size(), 2);
    // With nothing saved before, the first save sends an empty patch, an empty MD5, version 0 as a
    // 64-bit integer and an empty SHA-256.
    const QVariantList first = calls[0].arguments.toList();
    ASSERT_EQ(first.size(), 6);
    EXPECT_EQ(first[2].toString(), QString());
    EXPECT_EQ(first[3].toString(), QString());
    EXPECT_EQ(first[4].userType(), QMetaType::LongLong);
    EXPECT_EQ(first[4].toLongLong(), 0);
    EXPECT_EQ(first[5].toString(), QString());

    ASSERT_EQ(calls[1].command, kSave);
    const QVariantList save = calls[1].arguments.toList();
    ASSERT_EQ(save.size(), 6);
    EXPECT_EQ(save[0].userType(), QMetaType::QString);
    EXPECT_EQ(save[0].toString(), current);
    EXPECT_EQ(save[1].userType(), QMetaType::LongLong);
    EXPECT_GE(save[1].toLongLong(), before);
    EXPECT_LE(save[1].toLongLong(), after);
    EXPECT_EQ(save[2].userType(), QMetaType::QString);
    // The patch turns the new text back into the previous one ("a":2 back to "a":1), with quotes
    // written as %22.
    EXPECT_EQ(save[2].toString().toStdString(), "@@ -2,9 +2,9 @@\n %22a%22:\n-2\n+1\n ,%22b%22\n");
    EXPECT_EQ(save[3].userType(), QMetaType::QString);
    EXPECT_EQ(save[3].toString(), test::md5(previous));
    EXPECT_EQ(save[4].userType(), QMetaType::LongLong);
    // 7 is the version the first save's answer reported, so the second save is made over it
    // without reading the row first.
    EXPECT_EQ(save[4].toLongLong(), 7);
    // And the text it was saved as, by its digest: the version alone a
    // restore may bring back with another text.
    EXPECT_EQ(save[5].userType(), QMetaType::QString);
    EXPECT_EQ(save[5].toString(), QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(),
                                                                                QCryptographicHash::Sha256)
                                                          .toHex()));
    // A save is sent at normal priority, not low.
    EXPECT_FALSE(calls[1].lowPriority);
}

// One outcome of saving "B" over "A": the answer the fake gives, what the store reports, what it
// logs, and which text and version the next save builds on.
struct FailureRow
{
    const char *name;
    QVariantMap saveAnswer;
    bool success;
    qlonglong nextExpected; // the version the save after this one is made over
    int logId;              // 0: none of 4005, 7260
    int logLevel;
    const char *message;
    const char *field;
    const char *fieldValue;
    bool unknown = false; // lastSaveUnknown() after the save
};

// An answer with rc -1 and an error text, the form these tests use for a failed command.
QVariantMap failing(const char *error)
{
    return {{QStringLiteral("rc"), -1}, {QStringLiteral("error"), QString::fromLatin1(error)}};
}

class SchemaDBFailures : public SchemaDBTest, public ::testing::WithParamInterface<FailureRow>
{
};

void PrintTo(const FailureRow &row, std::ostream *os)
{
    *os << row.name;
}

const FailureRow kFailureRows[] = {
    {"SaveFailsSoNothingIsStored", failing("check violated"), false, 1, 4005, Log::LevelError,
     "Inserting configuration failed", "out_error", "check violated"},
    {"AnotherWriterStoredFirst", lostSave(), false, 1, 7260, Log::LevelInfo,
     "Configuration was stored meanwhile by another instance, not saved", "version", "1"},
    {"AllWritten", savedAs(2), true, 2, 0, 0, nullptr, nullptr, nullptr},
    // Cancelled by the stop, and the server never said how it ended: the
    // store then says that the change may be stored.
    {"CancelledWithoutAnAnswer",
     {{QStringLiteral("rc"), -3}, {QStringLiteral("error"), QStringLiteral("no answer")}, {QStringLiteral("unknown"), true}},
     false, 1, 4005, Log::LevelError, "Inserting configuration failed", "out_error", "no answer", true},
};

// Each row saves "B" over "A", stored as version 1.
TEST_P(SchemaDBFailures, ReportsAndLogsEachOutcome)
{
    const FailureRow &row = GetParam();
    fake().queueAnswer(kSave, savedAs(1));
    bool success = false;
    db.saveConfiguration(QStringLiteral("A"), &success);
    ASSERT_TRUE(success);
    fake().queueAnswer(kSave, row.saveAnswer);

    test::LogCapture capture;
    // success starts as the opposite of the expected result, so the check proves the save wrote
    // the flag either way.
    success = !row.success;
    db.saveConfiguration(QStringLiteral("B"), &success);
    EXPECT_EQ(success, row.success);
    EXPECT_EQ(db.lastSaveUnknown(), row.unknown);
    const QVector<test::FakeCall> saves = fake().calls(kSave);
    ASSERT_EQ(saves.size(), 2);
    // The second save's patch leads from "B" back to "A".
    EXPECT_EQ(saves[1].arguments.toList().value(2).toString().toStdString(), "@@ -1 +1 @@\n-B\n+A\n");

    // Each of the two log ids must appear only when the row names it, at the row's level, in
    // category common.db, and with exactly one field.
    for (const int id : {4005, 7260}) {
        const auto entry = capture.find(quint64(id));
        if (id != row.logId) {
            EXPECT_FALSE(entry.has_value()) << id;
            continue;
        }
        ASSERT_TRUE(entry.has_value()) << id;
        EXPECT_EQ(entry->level, row.logLevel);
        EXPECT_EQ(entry->category, QStringLiteral("common.db"));
        EXPECT_EQ(entry->message, QString::fromLatin1(row.message));
        ASSERT_EQ(entry->fields.size(), 1);
        EXPECT_EQ(entry->fields[0].first, QString::fromLatin1(row.field));
        EXPECT_EQ(entry->fields[0].second, QString::fromLatin1(row.fieldValue));
    }

    // A save that stored nothing leaves the version and text it was made over.
    fake().queueAnswer(kSave, savedAs(9));
    // A third save, answered with 9, shows what the outcome left behind: version 1 and A's MD5
    // after a failure or a lost save, version 2 and B's MD5 after success.
    db.saveConfiguration(QStringLiteral("C"), &success);
    const QVariantList next = fake().calls(kSave).value(2).arguments.toList();
    EXPECT_EQ(next.value(4).toLongLong(), row.nextExpected);
    EXPECT_EQ(next.value(3).toString(), test::md5(row.success ? QStringLiteral("B") : QStringLiteral("A")));
}

// Each instance is named after the row's name field, which PrintTo also prints.
INSTANTIATE_TEST_SUITE_P(Outcomes, SchemaDBFailures, ::testing::ValuesIn(kFailureRows),
                         [](const ::testing::TestParamInfo<FailureRow> &info) { return std::string(info.param.name); });

TEST_F(SchemaDBTest, SameTextTwiceWritesOneHistoryRow)
{
    fake().queueAnswer(kSave, savedAs(1));
    fake().queueAnswer(kSave, savedAs(2));
    fake().queueAnswer(kSave, savedAs(3));
    bool first = false;
    bool second = false;
    bool third = false;
    // The answers 1, 2 and 3 are queued so that all three saves succeed, the repeated text
    // included.
    db.saveConfiguration(QStringLiteral("A"), &first);
    db.saveConfiguration(QStringLiteral("B"), &second);
    db.saveConfiguration(QStringLiteral("B"), &third);
    EXPECT_TRUE(first && second && third);
    const QVector<test::FakeCall> saves = fake().calls(kSave);
    ASSERT_EQ(saves.size(), 3);
    EXPECT_FALSE(saves[1].arguments.toList().value(2).toString().isEmpty());
    // No patch: the command stores the text without a history row.
    EXPECT_EQ(saves[2].arguments.toList().value(2).toString(), QString());
    // The repeat of B still sends a save, but with an empty patch and an empty MD5.
    EXPECT_EQ(saves[2].arguments.toList().value(3).toString(), QString());
}

TEST_F(SchemaDBTest, FlagsTellAStoredRowFromNoRowFromAFailedQuery)
{
    struct Case
    {
        const char *name;
        QVariantMap answer;
        QString text;
        bool failed;
        bool found;
    } cases[] = {
        {"stored text", {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), storedRow("{\"v\":1}")}}}},
         QStringLiteral("{\"v\":1}"), false, true},
        {"stored empty text", {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), storedRow("")}}}},
         QString(), false, true},
        {"no row", {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), QVariantList()}}}}, QString(),
         false, false},
        {"failed query", failing("timeout"), QString(), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().setAnswer(kGet, c.answer);
        // Both flags start as the opposite of the expected value, so each check proves the call
        // wrote it.
        bool failed = !c.failed;
        bool found = !c.found;
        EXPECT_EQ(db.getLatestConfig(&failed, nullptr, &found), c.text);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(found, c.found);
        // The overload without pointers returns the same text in every case.
        EXPECT_EQ(db.getLatestConfig(), c.text);
    }
}

TEST_F(SchemaDBTest, NullSuccessPointerIsAllowed)
{
    fake().queueAnswer(kSave, savedAs(1));
    db.saveConfiguration(QStringLiteral("{}"), nullptr);
    EXPECT_EQ(fake().calls(kSave).size(), 1);
}

// The configuration carries API keys: the database base masks the commands'
// arguments and answers wherever a failure is logged.
TEST_F(SchemaDBTest, FailuresNeverLogTheConfiguration)
{
    const QString secret = QStringLiteral("{\"apikey\":\"k-93f1c2\"}");
    fake().queueAnswer(kSave, savedAs(1));
    db.saveConfiguration(secret, nullptr);
    // The failing answer also echoes the stored secret as output, so any logging of the answer
    // would expose it.
    fake().setAnswer(kSave, {{QStringLiteral("rc"), -1},
                                {QStringLiteral("error"), QStringLiteral("refused")},
                                {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), secret}}}});
    test::LogCapture capture;
    bool success = true;
    db.saveConfiguration(QStringLiteral("{\"apikey\":\"k-new\"}"), &success);
    EXPECT_FALSE(success);

    // The never-set-up store's failure also goes through the capture, adding a second path that
    // must not log the text.
    SchemaDB unset; // never set up: the call fails before reaching a module
    EXPECT_FALSE(unset.upsertConfig(secret));

    // Requires at least one entry, so the checks below cannot pass merely because nothing was
    // logged.
    ASSERT_FALSE(capture.entries().isEmpty());
    for (const test::LogEntry &entry : capture.entries()) {
        for (const auto &field : entry.fields) {
            EXPECT_FALSE(field.second.contains(QStringLiteral("k-93f1c2"))) << entry.id;
            EXPECT_FALSE(field.second.contains(QStringLiteral("k-new"))) << entry.id;
        }
    }
    // Every configuration command must be marked secret for the masking to cover it.
    for (const QString &command : {kGet, kUpsert, kHistory, kSave})
        EXPECT_TRUE(vrk::sql::DbPrivate::isSecretCommand(command)) << command.toStdString();
}

// The scan-preference hand-off refreshes the store on the store's thread.
// Once that thread has stopped (shutdown order, a failed start), the refresh
// answers false at once and reads nothing.
TEST_F(SchemaDBTest, RefreshFromAnotherThreadAnswersFalseAtOnceOnceTheStoresThreadStopped)
{
    test::OwnerThread owner;
    std::unique_ptr<test::TestStore> store;
    owner.run([&] {
        store = std::make_unique<test::TestStore>(test::fixtureSchema(), test::ScriptedValidators::factory());
    });
    // The stored row names version 1, the same as the one loaded just before, which is why the
    // blocking refresh below finds nothing new.
    fake().setResults(kGet, QVariantList{QVariant(QVariantList{1, QStringLiteral("{}"), 4})});
    db.loadLatestConfiguration(*store);
    // The same version is stored: nothing to load.
    EXPECT_TRUE(db.refreshStoreBlocking());
    owner.stop();

    // The number of reads before the refresh, so that the refresh can be shown to have sent no
    // read.
    const int reads = fake().calls(kGet).size();
    bool refreshed = true;
    ASSERT_TRUE(test::answersAtOnce(owner.thread(), [&] { refreshed = db.refreshStoreBlocking(); }))
        << "the refresh waited for the stopped store thread";
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(fake().calls(kGet).size(), reads);

    // The thread is started again so that the store is destroyed on the thread that created it.
    owner.start();
    owner.run([&] { store.reset(); });
}

TEST(SchemaDB, SignalsInIndexOrder)
{
    // Indices are taken relative to methodOffset, so only the order of the signals declared in
    // SchemaDB counts, not the count of inherited ones; the save slot need only exist.
    const QMetaObject &meta = SchemaDB::staticMetaObject;
    const int offset = meta.methodOffset();
    EXPECT_EQ(meta.indexOfSignal("loadDefaultConfiguration_signal()") - offset, 0);
    EXPECT_EQ(meta.indexOfSignal("loadConfiguration_signal(QString)") - offset, 1);
    EXPECT_GE(meta.indexOfSlot("saveConfiguration(QString,bool*)"), 0);
}

} // namespace
