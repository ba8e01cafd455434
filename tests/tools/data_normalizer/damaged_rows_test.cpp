// The scan and the keyed repair of the data normalizer, driven apart against
// a real PostgreSQL server so that a writer can act between them.
#include "tools/data_normalizer/datanormalizer.h"
#include "tools/data_normalizer/normalizerlog.h"

#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>

#include <algorithm>

namespace {

using vrk::tools::DataNormalizer;

test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

QString sqlText(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A fresh database with the normalizer's two tables, instance 1 processed
// up to request 0, and the normalizer on its own connection.
class DamagedRowsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int counter = 0;
        m_dbname = QStringLiteral("rows_%1").arg(++counter);
        ASSERT_TRUE(pg().createDatabase(m_dbname)) << pg().lastError().toStdString();
        ASSERT_TRUE(exec(R"(
            CREATE SCHEMA warehouse;
            CREATE TABLE warehouse.control_refresh (instance_id smallint PRIMARY KEY, last_request_id bigint NOT NULL);
            INSERT INTO warehouse.control_refresh VALUES (1, 0);
            CREATE SCHEMA scan;
            CREATE TABLE scan.file (instance_id smallint NOT NULL, request_id bigint NOT NULL,
                                    filetype_details text, PRIMARY KEY (instance_id, request_id));
        )"));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_dbname);
        db.setHostName(pg().host());
        db.setPort(pg().port());
        db.setUserName(pg().user());
        db.setPassword(pg().password());
        db.setDatabaseName(m_dbname);
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        m_normalizer = std::make_unique<DataNormalizer>(db, m_log);
    }

    void TearDown() override
    {
        m_normalizer.reset();
        QSqlDatabase::removeDatabase(m_dbname);
    }

    bool exec(const QString &sql)
    {
        const bool ok = pg().exec(m_dbname, sql);
        EXPECT_TRUE(ok) << pg().lastError().toStdString();
        return ok;
    }
    QVector<QStringList> query(const QString &sql) { return pg().query(m_dbname, sql); }

    // Request ids the scan finds for instance 1, as text.
    QStringList found()
    {
        QHash<QString, QVector<qint64>> damaged;
        QString error;
        EXPECT_TRUE(m_normalizer->findDamaged({{"1", "0"}}, &damaged, &error)) << error.toStdString();
        QStringList ids;
        for (qint64 id : damaged.value(QStringLiteral("1")))
            ids << QString::number(id);
        return ids;
    }

    bool repair(const QVector<qint64> &ids, QString *error)
    {
        return m_normalizer->repair({"1", "0"}, ids, error);
    }

    QVector<qint64> toIds(const QStringList &texts)
    {
        QVector<qint64> ids;
        for (const QString &t : texts)
            ids << t.toLongLong();
        return ids;
    }

    QString m_dbname;
    vrk::tools::NormalizerLog m_log;   // never opened: the halves log nothing
    std::unique_ptr<DataNormalizer> m_normalizer;
};

struct PrefilterCase
{
    const char *name;
    const char *stored; // backslashes as stored
    bool damaged;
};

// Each form the repair handles, in both letter cases and at the edges of the
// text, must get past the cheap tests of the scan; each text that only
// looks like one must be found by none of them or dropped by the exact one.
const PrefilterCase prefilterCases[] = {
    {"code point 0", R"(\u0000)", true},
    {"code point 0, capital U", R"(\U0000)", true},
    {"backslash x", R"(\x41)", true},
    {"backslash capital X", R"(\X41)", true},
    {"backslash x at the end", R"(a\x)", true},
    {"lone high, every first digit", R"(\ud800 \ud9ff \udaff \udbff)", true},
    {"lone high in capitals", R"(\UD83D)", true},
    {"lone high at the end", R"(a\ud83d)", true},
    {"lone low, every first digit", R"(\udc00 \uddff \udeff \udfff)", true},
    {"lone low in capitals", R"(\UDE00)", true},
    {"lone low at the start", R"(\ude00a)", true},
    {"odd run of three", R"(\\\x)", true},
    {"high before an escaped backslash and low", R"(\ud83d\\\ude00)", true},
    {"high before x", R"(\ud83d\x41)", true},
    {"pair then lone low", R"(\ud83d\ude00\ude01)", true},
    {"escaped backslash before x", R"(\\x41)", false},
    {"escaped backslash before u0000", R"(\\u0000)", false},
    {"paired surrogates", R"(\ud83d\ude00)", false},
    {"paired surrogates in capitals", R"(\UD83D\UDE00)", false},
    {"valid escapes only", R"(\u00e9 \n \" \\)", false},
    {"no backslash", R"(x u0000 ud83d)", false},
    {"not a surrogate", R"(\ud7ff \ue000)", false},
};

TEST_F(DamagedRowsTest, ThePrefilterPassesEveryDamageFormAndTheRepairLeavesLookalikes)
{
    QString sql;
    QStringList damaged;
    for (size_t i = 0; i < std::size(prefilterCases); ++i) {
        const int id = int(i) + 1;
        sql += QStringLiteral("INSERT INTO scan.file VALUES (1, %1, %2);")
                   .arg(id).arg(sqlText(QString::fromUtf8(prefilterCases[i].stored)));
        if (prefilterCases[i].damaged)
            damaged << QString::number(id);
    }
    ASSERT_TRUE(exec(sql));
    const auto before = query("SELECT request_id, xmin::text FROM scan.file ORDER BY request_id");

    const QStringList ids = found();
    for (size_t i = 0; i < std::size(prefilterCases); ++i) {
        SCOPED_TRACE(prefilterCases[i].name);
        EXPECT_EQ(ids.contains(QString::number(i + 1)), prefilterCases[i].damaged);
    }
    // Even when told of every row, the repair writes only the damaged ones.
    QVector<qint64> all;
    for (size_t i = 0; i < std::size(prefilterCases); ++i)
        all << qint64(i + 1);
    QString error;
    ASSERT_TRUE(repair(all, &error)) << error.toStdString();
    const auto after = query("SELECT request_id, xmin::text FROM scan.file ORDER BY request_id");
    ASSERT_EQ(after.size(), before.size());
    for (int i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(prefilterCases[i].name);
        EXPECT_EQ(after[i][1] != before[i][1], prefilterCases[i].damaged);
    }
    EXPECT_TRUE(found().isEmpty());
}

// Every text of up to four pieces from an alphabet of escapes, parts of
// escapes and backslashes: the scan finds exactly the rows the single
// statement would change, the repair gives exactly its result, and the
// rows it would not change keep their tuples.
TEST_F(DamagedRowsTest, FindsAndRepairsExactlyWhatTheSingleStatementChanges)
{
    ASSERT_TRUE(exec(R"(
        CREATE TABLE pieces (p text);
        INSERT INTO pieces VALUES (''), ('\'), ('\'), ('u'), ('x'), ('X'), ('ud83d'), ('UdBfF'), ('ude00'),
                                  ('uDc01'), ('u0000'), ('a');
        INSERT INTO scan.file
        SELECT 1, row_number() OVER (), t FROM (SELECT DISTINCT a.p || b.p || c.p || d.p AS t
                                                FROM pieces a, pieces b, pieces c, pieces d) s;
        CREATE TABLE original AS SELECT request_id, filetype_details, xmin::text AS version FROM scan.file;
    )"));
    const QString reference = QStringLiteral("REGEXP_REPLACE(o.filetype_details, %1, %2, 'gi')")
                                  .arg(sqlText(DataNormalizer::BrokenEscape), sqlText(DataNormalizer::Replacement));
    const auto expected = query(QStringLiteral("SELECT o.request_id FROM original o WHERE %1 <> o.filetype_details "
                                               "ORDER BY o.request_id").arg(reference));
    QStringList expectedIds;
    for (const QStringList &row : expected)
        expectedIds << row[0];
    ASSERT_GT(expectedIds.size(), 1000);

    const QStringList ids = found();
    EXPECT_EQ(ids, expectedIds);

    QString error;
    ASSERT_TRUE(repair(toIds(ids), &error)) << error.toStdString();
    const auto wrong = query(QStringLiteral(
        "SELECT o.request_id, o.filetype_details, f.filetype_details FROM original o JOIN scan.file f USING (request_id) "
        "WHERE f.filetype_details <> %1 OR (f.xmin::text = o.version) <> (%1 = o.filetype_details) LIMIT 5").arg(reference));
    EXPECT_TRUE(wrong.isEmpty()) << wrong.value(0).join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(found().isEmpty());
}

struct WriterCase
{
    const char *name;
    const char *writer;   // runs between the scan and the repair
    const char *expected; // the row's text afterwards; null: the row is gone
    bool rewritten;       // the repair wrote the row
};

const WriterCase writerCases[] = {
    {"cleaned meanwhile", R"(UPDATE scan.file SET filetype_details = 'clean now' WHERE request_id = 1)",
     "clean now", false},
    {"damaged otherwise meanwhile", R"(UPDATE scan.file SET filetype_details = '\u0000 new' WHERE request_id = 1)",
     R"(\\u0000 new)", true},
    {"rewritten unchanged meanwhile", "UPDATE scan.file SET filetype_details = filetype_details WHERE request_id = 1",
     R"(\\x old)", true},
    {"repaired meanwhile", R"(UPDATE scan.file SET filetype_details = '\\x old' WHERE request_id = 1)",
     R"(\\x old)", false},
    {"deleted meanwhile", "DELETE FROM scan.file WHERE request_id = 1", nullptr, false},
    {"moved below the last request", "UPDATE scan.file SET request_id = -1 WHERE request_id = 1", nullptr, false},
};

TEST_F(DamagedRowsTest, ARowChangedBetweenScanAndRepairIsCheckedAgain)
{
    for (const WriterCase &c : writerCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exec(R"(TRUNCATE scan.file;
                            INSERT INTO scan.file VALUES (1, 1, '\x old'), (1, 2, '\ud83d kept company');)"));
        const QStringList ids = found();
        ASSERT_EQ(ids, (QStringList{"1", "2"}));

        ASSERT_TRUE(exec(QString::fromUtf8(c.writer)));
        const auto written = query("SELECT xmin::text FROM scan.file WHERE request_id = 1");

        QString error;
        ASSERT_TRUE(repair(toIds(ids), &error)) << error.toStdString();
        const auto row = query("SELECT filetype_details, xmin::text FROM scan.file WHERE request_id = 1");
        if (!c.expected) {
            EXPECT_TRUE(row.isEmpty());
        } else {
            ASSERT_EQ(row.size(), 1);
            EXPECT_EQ(row[0][0], QString::fromUtf8(c.expected));
            EXPECT_EQ(row[0][1] != written.value(0).value(0), c.rewritten);
        }
        EXPECT_EQ(query("SELECT filetype_details FROM scan.file WHERE request_id = 2"),
                  (QVector<QStringList>{{R"(\\ud83d kept company)"}}));
    }
}

// Each instance is repaired in its own transaction. The next one's new
// versions take the room the earlier one's old versions left on the same
// pages, as with one statement per instance: the table grows by about one
// instance's share, not by both.
TEST_F(DamagedRowsTest, ALaterInstanceReusesTheRoomAnEarlierOneLeft)
{
    ASSERT_TRUE(exec("INSERT INTO warehouse.control_refresh VALUES (2, 0);"
                     "INSERT INTO scan.file SELECT 1 + i % 2, i, '\\x' || repeat('a', 200) "
                     "FROM generate_series(1, 4000) i;"));
    const qint64 before = query("SELECT pg_relation_size('scan.file')").value(0).value(0).toLongLong();
    ASSERT_GT(before, 0);

    const QVector<DataNormalizer::Instance> instances{{"1", "0"}, {"2", "0"}};
    QHash<QString, QVector<qint64>> damaged;
    QString error;
    ASSERT_TRUE(m_normalizer->findDamaged(instances, &damaged, &error)) << error.toStdString();
    for (const DataNormalizer::Instance &instance : instances) {
        ASSERT_EQ(damaged.value(instance.id).size(), 2000);
        ASSERT_TRUE(m_normalizer->repair(instance, damaged.value(instance.id), &error)) << error.toStdString();
    }

    EXPECT_EQ(query("SELECT count(*) FROM scan.file WHERE filetype_details LIKE '\\\\\\\\x%'"),
              (QVector<QStringList>{{"4000"}}));
    const qint64 after = query("SELECT pg_relation_size('scan.file')").value(0).value(0).toLongLong();
    EXPECT_LT(after, before * 7 / 4) << before << " -> " << after;
}

// More rows than one statement takes: all are repaired, and a failure in a
// later statement takes back the earlier ones, as the single statement did.
TEST_F(DamagedRowsTest, AnInstanceIsRepairedWholeOrNotAtAllAcrossStatements)
{
    const int rows = DataNormalizer::RepairBatch * 2 + 7;
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO scan.file SELECT 1, i, 'n\\x' || i FROM generate_series(1, %1) i")
                         .arg(rows)));
    const QStringList ids = found();
    ASSERT_EQ(ids.size(), rows);

    ASSERT_TRUE(exec(QStringLiteral(R"(
        CREATE FUNCTION scan.refuse() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
          IF NEW.request_id = %1 THEN RAISE EXCEPTION 'row % is locked', NEW.request_id; END IF;
          RETURN NEW;
        END $$;
        CREATE TRIGGER refuse BEFORE UPDATE ON scan.file FOR EACH ROW EXECUTE FUNCTION scan.refuse();
    )").arg(rows)));
    QString error;
    EXPECT_FALSE(repair(toIds(ids), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("row %1 is locked").arg(rows))) << error.toStdString();
    EXPECT_EQ(query("SELECT count(*) FROM scan.file WHERE filetype_details LIKE '%\\\\\\\\x%'"),
              (QVector<QStringList>{{"0"}}));

    ASSERT_TRUE(exec("DROP TRIGGER refuse ON scan.file"));
    ASSERT_TRUE(repair(toIds(ids), &error)) << error.toStdString();
    EXPECT_EQ(query("SELECT count(*) FROM scan.file WHERE filetype_details = 'n\\\\x' || request_id"),
              (QVector<QStringList>{{QString::number(rows)}}));
    EXPECT_TRUE(found().isEmpty());
}

} // namespace
