// scripts/start-core/lockwait.py asks who holds the lock one of the run's
// statements waits for, and words it, without linking this library: its
// query and its words are tied here to the ones every program of the
// system uses, so that a change to one that the other misses fails.
#include "platform/postgres/lockholder.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace {

// The result of lockwait.<expression> (Python), given the JSON arguments.
QString lockwait(const QString &expression, const QJsonArray &arguments = {})
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-I"), QStringLiteral("-c"),
                  QStringLiteral("import json, sys; sys.path.insert(0, sys.argv[1]); import lockwait\n"
                                 "a = json.loads(sys.argv[3]); v = eval('lockwait.' + sys.argv[2])\n"
                                 "sys.stdout.write(v(*a) if callable(v) else v)"),
                  QStringLiteral(START_CORE_SCRIPTS), expression,
                  QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact))});
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return QString::fromUtf8(python.readAllStandardOutput());
}

TEST(LockHolderWordsTest, TheRunsCopyAsksTheSameQuery)
{
    EXPECT_EQ(lockwait(QStringLiteral("HOLDER_QUERY")).toStdString(), vrk::platform::lockHolderQuery().toStdString());
}

TEST(LockHolderWordsTest, TheRunsCopySaysTheSameWords)
{
    const struct
    {
        const char *name;
        QStringList row;
        bool seen;
    } rows[] = {
        {"a holder with every detail",
         {"a row of relation setup.users", "4242", "quorvex", "psql", "", "idle in transaction", "12"},
         true},
        {"a holder without details", {"relation setup.config", "77", "", "", "", "", ""}, true},
        {"a holder from an address", {"relation x", "5", "u", "", "127.0.0.1", "active", "0"}, true},
        {"a prepared transaction", {"relation setup.users", "0", "quorvex", "", "", "prepared", "9", "it's", "db1"},
         true},
        {"none seen", {}, false},
        {"a short row", {"relation x", "5"}, false},
        // No session named, though every other field is there.
        {"a full-length row with an empty pid", {"relation x", "", "u", "psql", "", "active", "3"}, false},
    };
    const QString error = QStringLiteral("ERROR:  canceling statement due to lock timeout");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString words = vrk::platform::lockWaitFailureText(error, QStringLiteral("3s"),
                                                                 vrk::platform::lockHolderFromRow(row.row));
        EXPECT_EQ(lockwait(QStringLiteral("wait_failure_text"),
                           {error, QStringLiteral("3s"), QJsonArray::fromStringList(row.row)})
                      .toStdString(),
                  words.toStdString());
        EXPECT_EQ(words.endsWith(QLatin1String("the session that holds the lock was not seen")), !row.seen)
            << words.toStdString();
    }
}

// The run asks who holds the lock as its UPDATE begins to wait, and says it
// once the wait has failed: the holder's transaction is said as old as it
// was then, as the core's lines say it, not as it was when it was asked.
TEST(LockHolderWordsTest, TheRunSaysTheHoldersAgeAtTheFailure)
{
    const struct
    {
        const char *name;
        QStringList row;
        double secondsSinceAsked;
        const char *said; // in the words; nullptr: no age is said
    } rows[] = {
        {"asked 16 s before the failure",
         {"a row of relation setup.users", "4242", "quorvex", "psql", "", "idle in transaction", "33"}, 16.2,
         "its transaction open for 49 s)"},
        {"asked as it failed", {"relation x", "5", "u", "", "", "idle in transaction", "33"}, 0.0,
         "its transaction open for 33 s)"},
        {"asked once it had failed", {"relation x", "5", "u", "", "", "active", "33"}, -1.5,
         "its transaction open for 33 s)"},
        {"half a second", {"relation x", "5", "", "", "", "", "0"}, 0.5, "its transaction open for 1 s)"},
        {"a prepared transaction", {"relation setup.users", "0", "quorvex", "", "", "prepared", "9", "gid", "db1"},
         3.0, "its transaction open for 12 s, in database db1)"},
        {"no age known", {"relation x", "5", "u", "", "", "", ""}, 5.0, nullptr},
        {"none seen", {}, 5.0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-I"), QStringLiteral("-c"),
                      QStringLiteral("import json, sys; sys.path.insert(0, sys.argv[1]); import lockwait\n"
                                     "a = json.loads(sys.argv[2])\n"
                                     "sys.stdout.write(lockwait.wait_failure_text('ERROR', '15s', "
                                     "lockwait.aged(a[0], a[1])))"),
                      QStringLiteral(START_CORE_SCRIPTS),
                      QString::fromUtf8(QJsonDocument(QJsonArray{QJsonArray::fromStringList(row.row),
                                                                 row.secondsSinceAsked})
                                            .toJson(QJsonDocument::Compact))});
        ASSERT_TRUE(python.waitForFinished(60000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        const QString words = QString::fromUtf8(python.readAllStandardOutput());
        if (row.said)
            EXPECT_TRUE(words.contains(QLatin1String(row.said))) << words.toStdString();
        else
            EXPECT_FALSE(words.contains(QLatin1String("open for"))) << words.toStdString();
    }
}

} // namespace
