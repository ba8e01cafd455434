// The yara rule sources through the real dbpg module on a throwaway
// PostgreSQL: the sources of one instance in the order they were added, the
// issue texts stored exactly as written and replaced per source, a reset that
// leaves other instances alone, and the last-use stamp.

#include "common/log/qstring_printer.h"
#include "core/update/yararulesfeature.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>

using vrk::Extension::ExtensionManager;
using vrk::core::YaraRulesFeature;
using vrk::core::YaraSource;

namespace {

// kLocal holds an apostrophe, so each SQL statement that embeds it must go through literal();
// kHttp is reused across instances to show rows are told apart by instance id.
const QString kHttp = QStringLiteral("http://127.0.0.1:8080/rules.zip");
const QString kLocal = QStringLiteral("/srv/yara/o'brien rules");

// The stored JSON the tests expect lists "message" before "severity", whatever order the map is
// built in.
QVariantMap issue(const QString &severity, const QString &message)
{
    return {{QStringLiteral("severity"), severity}, {QStringLiteral("message"), message}};
}

class YaraRulesPgTest : public test::PgDbpgFixture
{
protected:
    YaraRulesPgTest() : PgDbpgFixture(QStringLiteral("yara")) {}

    void SetUp() override
    {
        PgDbpgFixture::SetUp();
        // The feature is set up only after the fixture's own SetUp has run.
        rules.setup(&manager);
    }

    // A second instance on the same database.
    void setupOther()
    {
        // An ASSERT here returns only from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. Distinct ids are checked so the isolation tests cannot pass
        // just because both features share one instance.
        setupInstance(otherManager, QStringLiteral("second"));
        other.setup(&otherManager);
        ASSERT_NE(rules.instanceId(), other.instanceId());
    }

    void addSource(const YaraRulesFeature &owner, const QString &source, const QString &type, const QString &state,
                   int number)
    {
        // The chained arg calls fill the lowest remaining markers: %1 is the instance id, the
        // three-string call fills %2 to %4, and the last fills %5. Only the source is escaped, so
        // type and state must not contain an apostrophe.
        const QString insert = QStringLiteral("INSERT INTO yara.source (instance_id, source, type, state, number)"
                                              " VALUES (%1, %2, '%3', '%4', %5)")
                                   .arg(owner.instanceId())
                                   .arg(literal(source), type, state)
                                   .arg(number);
        ASSERT_TRUE(pg().exec(dbname, insert)) << pg().lastError().toStdString();
    }

    static QString literal(QString text)
    {
        // Doubles each apostrophe and wraps the text in quotes, e.g. o'brien becomes 'o''brien'.
        // The parameter is taken by value, so replace only changes the copy.
        return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
    }

    // Rows joined by ";", columns by "|", SQL NULL as "NULL".
    QString sql(const QString &query)
    {
        QStringList lines;
        // Each row is copied so its columns can be rewritten. isNull keeps SQL NULL apart from an
        // empty string, and a query with no rows yields "".
        for (QStringList row : pg().query(dbname, query)) {
            for (QString &column : row) {
                if (column.isNull())
                    column = QStringLiteral("NULL");
            }
            lines.append(row.join(QLatin1Char('|')));
        }
        return lines.join(QLatin1Char(';'));
    }

    QString issues(const YaraRulesFeature &owner)
    {
        // Ordering by source keeps the joined text stable from run to run.
        return sql(QStringLiteral("SELECT source, issues FROM yara.issue WHERE instance_id = %1 ORDER BY source")
                       .arg(owner.instanceId()));
    }

    YaraRulesFeature rules;
    ExtensionManager otherManager;
    YaraRulesFeature other;
};

TEST_F(YaraRulesPgTest, SourcesOfThisInstanceInTheOrderAdded)
{
    EXPECT_EQ(sql(QStringLiteral("SELECT version FROM yara.schema_version")), "1");
    EXPECT_TRUE(rules.getSources().isEmpty());

    ASSERT_NO_FATAL_FAILURE(setupOther());
    // The numbers 3, 0, -2 are neither ascending nor descending, the other instance's row is
    // inserted between them, and "Enabled" is capitalised. So the expected list can only match if
    // getSources keeps insertion order, filters by instance and passes state through unchanged.
    ASSERT_NO_FATAL_FAILURE(addSource(rules, QStringLiteral("/srv/z"), "local", "enabled", 3));
    ASSERT_NO_FATAL_FAILURE(addSource(other, QStringLiteral("/srv/other"), "local", "enabled", 1));
    ASSERT_NO_FATAL_FAILURE(addSource(rules, kHttp, "http", "disabled", 0));
    ASSERT_NO_FATAL_FAILURE(addSource(rules, kLocal, "local", "Enabled", -2));

    const QList<YaraSource> sources = rules.getSources();
    ASSERT_EQ(sources.size(), 3);
    const YaraSource expected[] = {
        {QStringLiteral("/srv/z"), QStringLiteral("local"), QStringLiteral("enabled"), 3},
        {kHttp, QStringLiteral("http"), QStringLiteral("disabled"), 0},
        {kLocal, QStringLiteral("local"), QStringLiteral("Enabled"), -2},
    };
    for (int i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sources[i].source, expected[i].source);
        EXPECT_EQ(sources[i].type, expected[i].type);
        EXPECT_EQ(sources[i].state, expected[i].state);
        EXPECT_EQ(sources[i].number, expected[i].number);
    }

    const QList<YaraSource> others = other.getSources();
    ASSERT_EQ(others.size(), 1);
    EXPECT_EQ(others[0].source, "/srv/other");
}

TEST_F(YaraRulesPgTest, IssuesStoredAsWrittenOnePerSource)
{
    const struct
    {
        QString source;
        QVariantList issues;
        QString stored;
    } writes[] = {
        {kHttp, {issue("warning", "Could not fetch source.")},
         R"([{"message":"Could not fetch source.","severity":"warning"}])"},
        // The whole package's issues go under the empty source.
        {QString(),
         {issue("error", "Error opening package descriptor file"), issue("warning", "a \"quoted\" \\ ünïcode")},
         R"([{"message":"Error opening package descriptor file","severity":"error"},)"
         R"({"message":"a \"quoted\" \\ ünïcode","severity":"warning"}])"},
        {kLocal, {}, "[]"},
        // A later write replaces the source's earlier issues.
        {kHttp, {issue("warning", "Source is not a zip archive.")},
         R"([{"message":"Source is not a zip archive.","severity":"warning"}])"},
    };
    // The map keeps only the last write per source, so kHttp expects the second text. Its key
    // order puts the empty source first, matching the byte-order query.
    QMap<QString, QString> expected;
    for (const auto &w : writes) {
        SCOPED_TRACE(w.stored.toStdString());
        EXPECT_TRUE(rules.setIssues(w.source, w.issues));
        expected[w.source] = w.stored;
    }

    // A row for the empty source begins with "|".
    QStringList rows;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        rows.append(it.key() + QLatin1Char('|') + it.value());
    // Compared in the database's own byte order of sources.
    EXPECT_EQ(sql(QStringLiteral("SELECT source, issues FROM yara.issue ORDER BY source COLLATE \"C\"")),
              rows.join(QLatin1Char(';')));
    // A single distinct id shows every write, the empty source included, was stored under this
    // instance.
    EXPECT_EQ(sql(QStringLiteral("SELECT DISTINCT instance_id FROM yara.issue")),
              QString::number(rules.instanceId()));
}

TEST_F(YaraRulesPgTest, ResetClearsOnlyThisInstancesIssues)
{
    ASSERT_NO_FATAL_FAILURE(setupOther());
    const QVariantList warning{issue("warning", "Could not fetch source.")};
    const QString text = R"([{"message":"Could not fetch source.","severity":"warning"}])";
    ASSERT_TRUE(rules.setIssues(kHttp, warning));
    ASSERT_TRUE(rules.setIssues(QString(), warning));
    ASSERT_TRUE(other.setIssues(kHttp, warning));

    // The other instance's issue for the same source must survive the reset.
    EXPECT_TRUE(rules.resetIssues());
    // An empty string means no rows are left for this instance.
    EXPECT_EQ(issues(rules), "");
    EXPECT_EQ(issues(other), kHttp + QLatin1Char('|') + text);
    // Nothing left to clear is no failure.
    EXPECT_TRUE(rules.resetIssues());

    // Issues stored after a reset start a new set.
    ASSERT_TRUE(rules.setIssues(kLocal, warning));
    EXPECT_EQ(issues(rules), kLocal + QLatin1Char('|') + text);
}

TEST_F(YaraRulesPgTest, UpdateTimeStampsOnlyThatSource)
{
    ASSERT_NO_FATAL_FAILURE(setupOther());
    ASSERT_NO_FATAL_FAILURE(addSource(rules, kHttp, "http", "enabled", 0));
    ASSERT_NO_FATAL_FAILURE(addSource(rules, kLocal, "local", "enabled", 0));
    ASSERT_NO_FATAL_FAILURE(addSource(other, kHttp, "http", "enabled", 0));

    // Both bounds are truncated to whole seconds and compared inclusively, so a stamp made within
    // the same second still passes.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
    // Index 0 is kHttp because sources come back in the order they were added.
    EXPECT_TRUE(rules.updateTime(rules.getSources().value(0)));
    const qint64 after = QDateTime::currentMSecsSinceEpoch() / 1000;

    const QString query = QStringLiteral("SELECT last_used FROM yara.source WHERE instance_id = %1 AND source = %2");
    // toLongLong needs last_used to read as whole epoch seconds.
    const qint64 stamped = sql(query.arg(rules.instanceId()).arg(literal(kHttp))).toLongLong();
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    // "NULL" from sql() means the row was never stamped.
    EXPECT_EQ(sql(query.arg(rules.instanceId()).arg(literal(kLocal))), "NULL");
    EXPECT_EQ(sql(query.arg(other.instanceId()).arg(literal(kHttp))), "NULL");

    // A source that is no longer listed stamps nothing and is no failure.
    EXPECT_TRUE(rules.updateTime({QStringLiteral("/srv/gone"), QStringLiteral("local"), QString(), 0}));
    // The count staying at 3 shows the unknown source added no row.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM yara.source")), "3");
}

} // namespace
