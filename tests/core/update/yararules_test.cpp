// The yara rule sources over the scripted module: the commands and typed
// arguments each operation sends, how the source rows are read, and the line
// and answer of each failed command.

#include "common/log/qstring_printer.h"
#include "core/update/yararulesfeature.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>

using vrk::core::YaraRulesFeature;
using vrk::core::YaraSource;

namespace {

// SetUp gives the feature's setup a schema version to read, then resets the fake so each test sees
// only the commands it causes. Each test then scripts a result or a failure under a command name
// and calls one of the feature's methods. It checks what the fake recorded, what the method
// returned or what the log capture holds. Every expected argument list starts with the instance id
// the fixture was built with.
const QString kFailure = QStringLiteral("connection reset");

// Wraps the value as quint8 so the expected instance id has the same type the feature sends; a
// plain int would fail the userType check below.
QVariant u8(int value)
{
    return QVariant::fromValue(quint8(value));
}

// Renders each source as source|type|state|number and joins them with ';'. An empty or null field
// then shows as nothing between two bars, and a whole list of rows can be compared as one string.
QString text(const QList<YaraSource> &sources)
{
    QStringList parts;
    for (const YaraSource &s : sources)
        parts.append(QStringLiteral("%1|%2|%3|%4").arg(s.source, s.type, s.state).arg(s.number));
    return parts.join(QLatin1Char(';'));
}

class YaraRulesTest : public test::FakeDbpgFixture
{
protected:
    // The 3 is the instance id that each recorded command carries as its first argument, as the
    // u8(3) entries in the expected tables show.
    YaraRulesTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // One row holding 1 answers the schema version query that setup sends; the reset
        // afterwards drops that call so later call lists hold only the test's own commands.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), QVariantList{QVariant(QVariantList{1})});
        rules.setup(&manager);
        fake().reset();
    }

    YaraRulesFeature rules;
};

TEST_F(YaraRulesTest, SourceRowsReadByPosition)
{
    fake().setResults(QStringLiteral("yara.getSourcesQuery"),
                      QVariantList{
                          QVariantList{QStringLiteral("http://127.0.0.1/rules.zip"), QStringLiteral("http"),
                                       QStringLiteral("enabled"), 4},
                          // Columns beyond the four are not read.
                          QVariantList{QStringLiteral("/srv/rules"), QStringLiteral("local"),
                                       QStringLiteral("disabled"), QStringLiteral("7"), QStringLiteral("extra")},
                          // Missing columns read as empty.
                          QVariantList{QStringLiteral("/srv/short"), QStringLiteral("local")},
                          QVariantList{},
                          // SQL NULL arrives as an invalid value.
                          QVariantList{QStringLiteral("/srv/null"), QVariant(), QVariant(), QVariant()},
                      });

    // Row by row: the string "7" reads as the number 7, the short row gets an empty state and the
    // number 0, the empty row gives "|||0", and the nulls read the same as missing columns.
    EXPECT_EQ(text(rules.getSources()), "http://127.0.0.1/rules.zip|http|enabled|4;"
                                        "/srv/rules|local|disabled|7;"
                                        "/srv/short|local||0;"
                                        "|||0;"
                                        "/srv/null|||0");

    // No rows gives an empty list, not one empty source.
    fake().setResults(QStringLiteral("yara.getSourcesQuery"), QVariantList{});
    EXPECT_TRUE(rules.getSources().isEmpty());
}

TEST_F(YaraRulesTest, EachOperationSendsInstanceIdAndTypedArguments)
{
    const YaraSource source{QStringLiteral("http://127.0.0.1/rules.zip"), QStringLiteral("http"),
                            QStringLiteral("enabled"), 1};
    const QVariantList issues{QVariantMap{{QStringLiteral("severity"), QStringLiteral("warning")},
                                          {QStringLiteral("message"), QStringLiteral("Could not fetch source.")}}};

    rules.getSources();
    rules.resetIssues();
    rules.setIssues(source.source, issues);
    // An empty source with no issues is still sent, with the issues as the JSON text "[]".
    rules.setIssues(QString(), {});
    // Whole seconds taken before and after the call bound the time updateTime sends; the qint64 0
    // in the table below only fixes that argument's type.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
    rules.updateTime(source);
    const qint64 after = QDateTime::currentMSecsSinceEpoch() / 1000;

    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 5);
    // The issues go out as compact JSON text with keys in alphabetical order, so "message" comes
    // before "severity".
    const struct
    {
        const char *command;
        QVariantList arguments;
    } expected[] = {
        {"yara.getSourcesQuery", {u8(3)}},
        {"yara.resetIssuesQuery", {u8(3)}},
        {"yara.setIssuesQuery",
         {u8(3), source.source, QStringLiteral(R"([{"message":"Could not fetch source.","severity":"warning"}])")}},
        {"yara.setIssuesQuery", {u8(3), QString(), QStringLiteral("[]")}},
        {"yara.updateTimeQuery", {u8(3), source.source, QVariant::fromValue(qint64(0))}},
    };
    for (int i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].command);
        EXPECT_EQ(calls[i].module, "dbpg");
        EXPECT_EQ(calls[i].command, expected[i].command);
        // Every call goes to the dbpg module at normal priority.
        EXPECT_FALSE(calls[i].lowPriority);
        const QVariantList arguments = calls[i].arguments.toList();
        ASSERT_EQ(arguments.size(), expected[i].arguments.size());
        for (int a = 0; a < arguments.size(); ++a) {
            // The type is compared on its own because a value comparison may count equal numbers
            // of different types as equal.
            EXPECT_EQ(arguments[a].userType(), expected[i].arguments[a].userType()) << "argument " << a;
            // The time is checked below, against the clock.
            if (arguments[a].userType() != QMetaType::LongLong) {
                EXPECT_EQ(arguments[a], expected[i].arguments[a]) << "argument " << a;
            }
        }
    }
    // Call 4 is updateTimeQuery; its third argument is the time in seconds.
    const qint64 seconds = calls[4].arguments.toList().value(2).toLongLong();
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST_F(YaraRulesTest, FailedCommandLogsOnceAndAnswersFailure)
{
    const YaraSource source{QStringLiteral("/srv/rules"), QStringLiteral("local"), QStringLiteral("enabled"), 0};
    const struct
    {
        const char *command;
        // Each call's answer is turned into text so one table can hold both list and bool results.
        // A bool prints as "true" or "false", and the source list is put in brackets so an empty
        // one reads "[]".
        std::function<QString(YaraRulesFeature &)> call;
        // Id of the warning line the failing command must write.
        quint64 id;
        const char *message;
        const char *failedAnswer;
        const char *succeededAnswer;
    } cases[] = {
        {"yara.getSourcesQuery",
         [](YaraRulesFeature &r) { return QStringLiteral("[%1]").arg(text(r.getSources())); }, 3276,
         "Can not get sources from database", "[]", "[/srv/rules|local|enabled|2]"},
        {"yara.resetIssuesQuery", [](YaraRulesFeature &r) { return QVariant(r.resetIssues()).toString(); }, 4210,
         "Can not reset issues from database", "false", "true"},
        {"yara.setIssuesQuery",
         [&source](YaraRulesFeature &r) { return QVariant(r.setIssues(source.source, {})).toString(); }, 4209,
         "Can not set issues from database", "false", "true"},
        {"yara.updateTimeQuery", [&source](YaraRulesFeature &r) { return QVariant(r.updateTime(source)).toString(); },
         4208, "Can not update time from database", "false", "true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        fake().reset();
        {
            test::LogCapture capture;
            // Code -1 with the text kFailure, which the warning must carry in its error field.
            fake().setFailure(QString::fromLatin1(c.command), -1, kFailure);
            EXPECT_EQ(c.call(rules), c.failedAnswer);
            const auto line = capture.find(c.id);
            ASSERT_TRUE(line);
            EXPECT_EQ(line->level, Log::LevelWarning);
            EXPECT_EQ(line->category, "core.yaragenerator");
            EXPECT_EQ(line->message, c.message);
            EXPECT_EQ(line->field(QStringLiteral("error")), kFailure);
            // One failed call writes its warning exactly once.
            int lines = 0;
            for (const test::LogEntry &e : capture.entries())
                lines += e.id == c.id ? 1 : 0;
            EXPECT_EQ(lines, 1);
        }
        {
            test::LogCapture capture;
            // The same one-row result serves every command: getSources reads it as one source
            // numbered 2, and the others only need the command to succeed.
            fake().setResults(QString::fromLatin1(c.command),
                              QVariantList{QVariant(QVariantList{source.source, source.type, source.state, 2})});
            EXPECT_EQ(c.call(rules), c.succeededAnswer);
            // A command that succeeds writes no line with the failure's id.
            EXPECT_FALSE(capture.contains(c.id));
        }
    }
}

} // namespace
