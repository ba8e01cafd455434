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

} // namespace
