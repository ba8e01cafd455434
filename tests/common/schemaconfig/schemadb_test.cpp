// The configuration store's database side against the scripted fake module:
// the commands it sends, the order it writes in and what it logs.

#include "common/schemaconfig/schemadb.h"
#include "schemaconfig_fixture.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QMetaMethod>

using vrk::schemaconfig::SchemaDB;

namespace {

const QString kGet = QStringLiteral("setup.getLatestConfig");
const QString kUpsert = QStringLiteral("setup.upsertConfig");
const QString kHistory = QStringLiteral("setup.addHistory");
const QString kSave = QStringLiteral("setup.saveConfig");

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
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), QVariantList{QVariant(QVariantList{62})});
        db.setup(&manager);
        fake().reset();
    }

    SchemaDB db;
};

TEST_F(SchemaDBTest, SavesHistoryAndConfigurationInOneCommandWithTypedArguments)
{
    const QString previous = QStringLiteral("{\"a\":1,\"b\":\"x\"}");
    const QString current = QStringLiteral("{\"a\":2,\"b\":\"x\"}");
    fake().setResults(kGet, storedRow(previous));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    bool success = false;
    db.saveConfiguration(current, &success);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(success);

    const QVector<test::FakeCall> calls = fake().calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].command, kGet);
    EXPECT_EQ(calls[0].arguments.userType(), QMetaType::QVariantList);
    EXPECT_TRUE(calls[0].arguments.toList().isEmpty());
    EXPECT_FALSE(calls[0].lowPriority);

    ASSERT_EQ(calls[1].command, kSave);
    const QVariantList save = calls[1].arguments.toList();
    ASSERT_EQ(save.size(), 4);
    EXPECT_EQ(save[0].userType(), QMetaType::QString);
    EXPECT_EQ(save[0].toString(), current);
    EXPECT_EQ(save[1].userType(), QMetaType::LongLong);
    EXPECT_GE(save[1].toLongLong(), before);
    EXPECT_LE(save[1].toLongLong(), after);
    EXPECT_EQ(save[2].userType(), QMetaType::QString);
    EXPECT_EQ(save[2].toString().toStdString(), "@@ -2,9 +2,9 @@\n %22a%22:\n-2\n+1\n ,%22b%22\n");
    EXPECT_EQ(save[3].userType(), QMetaType::QString);
    EXPECT_EQ(save[3].toString(), test::md5(previous));
    EXPECT_FALSE(calls[1].lowPriority);
}

struct FailureRow
{
    const char *name;
    QVariantMap getAnswer;  // empty: the stored row "A"
    QVariantMap saveAnswer; // empty: success
    bool success;
    QStringList commands;   // sent, in order
    const char *patch;      // the history patch sent, when a save was sent
    int logId;              // 0: none of 4003-4006
    int logLevel;
    const char *message;
    const char *field;
};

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
    {"QueryFails", failing("connection lost"), {}, false, {kGet}, nullptr, 4003, Log::LevelError,
     "Querying configuration failed", "error"},
    {"NoRowStoresWithoutHistory", {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), QVariantList()}}}},
     {}, true, {kGet, kSave}, "", 4004, Log::LevelInfo, "No configuration from database", nullptr},
    {"SaveFailsSoNothingIsStored", {}, failing("check violated"), false, {kGet, kSave}, "@@ -1 +1 @@\n-B\n+A\n",
     4005, Log::LevelError, "Inserting configuration failed", "out_error"},
    {"AllWritten", {}, {}, true, {kGet, kSave}, "@@ -1 +1 @@\n-B\n+A\n", 0, 0, nullptr, nullptr},
};

TEST_P(SchemaDBFailures, ReportsAndLogsEachStep)
{
    const FailureRow &row = GetParam();
    if (row.getAnswer.isEmpty())
        fake().setResults(kGet, storedRow(QStringLiteral("A")));
    else
        fake().setAnswer(kGet, row.getAnswer);
    if (!row.saveAnswer.isEmpty())
        fake().setAnswer(kSave, row.saveAnswer);

    test::LogCapture capture;
    bool success = !row.success;
    db.saveConfiguration(QStringLiteral("B"), &success);
    EXPECT_EQ(success, row.success);

    QStringList commands;
    for (const test::FakeCall &call : fake().calls())
        commands.append(call.command);
    EXPECT_EQ(commands, row.commands);
    if (row.patch) {
        const QVector<test::FakeCall> saves = fake().calls(kSave);
        ASSERT_EQ(saves.size(), 1);
        EXPECT_EQ(saves[0].arguments.toList().value(2).toString().toStdString(), row.patch);
    }

    for (const int id : {4003, 4004, 4005, 4006}) {
        const auto entry = capture.find(quint64(id));
        if (id != row.logId) {
            EXPECT_FALSE(entry.has_value()) << id;
            continue;
        }
        ASSERT_TRUE(entry.has_value()) << id;
        EXPECT_EQ(entry->level, row.logLevel);
        EXPECT_EQ(entry->category, QStringLiteral("common.db"));
        EXPECT_EQ(entry->message, QString::fromLatin1(row.message));
        if (row.field) {
            ASSERT_EQ(entry->fields.size(), 1);
            EXPECT_EQ(entry->fields[0].first, QString::fromLatin1(row.field));
            const QVariantMap failed = !row.getAnswer.isEmpty() ? row.getAnswer : row.saveAnswer;
            EXPECT_EQ(entry->fields[0].second, failed.value(QStringLiteral("error")).toString());
        } else {
            EXPECT_TRUE(entry->fields.isEmpty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, SchemaDBFailures, ::testing::ValuesIn(kFailureRows),
                         [](const ::testing::TestParamInfo<FailureRow> &info) { return std::string(info.param.name); });

TEST_F(SchemaDBTest, SameTextTwiceWritesOneHistoryRow)
{
    fake().queueAnswer(kGet, {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), storedRow("A")}}}});
    fake().queueAnswer(kGet, {{QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), storedRow("B")}}}});
    bool first = false;
    bool second = false;
    db.saveConfiguration(QStringLiteral("B"), &first);
    db.saveConfiguration(QStringLiteral("B"), &second);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    const QVector<test::FakeCall> saves = fake().calls(kSave);
    ASSERT_EQ(saves.size(), 2);
    EXPECT_FALSE(saves[0].arguments.toList().value(2).toString().isEmpty());
    // No patch: the command stores the text without a history row.
    EXPECT_EQ(saves[1].arguments.toList().value(2).toString(), QString());
    EXPECT_EQ(saves[1].arguments.toList().value(3).toString(), QString());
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
        bool failed = !c.failed;
        bool found = !c.found;
        EXPECT_EQ(db.getLatestConfig(&failed, nullptr, &found), c.text);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(db.getLatestConfig(), c.text);
    }
}

TEST_F(SchemaDBTest, NullSuccessPointerIsAllowed)
{
    fake().setResults(kGet, QVariantList());
    db.saveConfiguration(QStringLiteral("{}"), nullptr);
    EXPECT_EQ(fake().calls(kSave).size(), 1);
}

// The configuration carries API keys: the database base masks the commands'
// arguments and answers wherever a failure is logged.
TEST_F(SchemaDBTest, FailuresNeverLogTheConfiguration)
{
    const QString secret = QStringLiteral("{\"apikey\":\"k-93f1c2\"}");
    fake().setResults(kGet, storedRow(secret));
    fake().setAnswer(kSave, {{QStringLiteral("rc"), -1},
                                {QStringLiteral("error"), QStringLiteral("refused")},
                                {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), secret}}}});
    test::LogCapture capture;
    bool success = true;
    db.saveConfiguration(QStringLiteral("{\"apikey\":\"k-new\"}"), &success);
    EXPECT_FALSE(success);

    SchemaDB unset; // never set up: the call fails before reaching a module
    EXPECT_FALSE(unset.upsertConfig(secret));

    ASSERT_FALSE(capture.entries().isEmpty());
    for (const test::LogEntry &entry : capture.entries()) {
        for (const auto &field : entry.fields) {
            EXPECT_FALSE(field.second.contains(QStringLiteral("k-93f1c2"))) << entry.id;
            EXPECT_FALSE(field.second.contains(QStringLiteral("k-new"))) << entry.id;
        }
    }
    for (const QString &command : {kGet, kUpsert, kHistory, kSave})
        EXPECT_TRUE(vrk::sql::DbPrivate::isSecretCommand(command)) << command.toStdString();
}

TEST(SchemaDB, SignalsInIndexOrder)
{
    const QMetaObject &meta = SchemaDB::staticMetaObject;
    const int offset = meta.methodOffset();
    EXPECT_EQ(meta.indexOfSignal("loadDefaultConfiguration_signal()") - offset, 0);
    EXPECT_EQ(meta.indexOfSignal("loadConfiguration_signal(QString)") - offset, 1);
    EXPECT_GE(meta.indexOfSlot("saveConfiguration(QString,bool*)"), 0);
}

} // namespace
