// A restore of the product database under a running core, made with
// PostgreSQL's own pg_dump and pg_restore, as an operator might make one
// against the advice to stop the core first: whatever version the restored
// configuration carries, the core's next save takes it for another
// writer's change, applies the change to the restored configuration, and
// the history stays one chain, row by row (tests/support/patch_checker.py).

#include "common/log/qstring_printer.h"
#include "installation.h"
#include "support/patch_checker.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

using namespace coreprogram;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The active zones of a configuration document, by name, sorted.
QStringList zoneNames(const QJsonObject &document)
{
    QStringList names;
    const QJsonArray items = document.value(QStringLiteral("config"))
                                 .toObject()
                                 .value(QStringLiteral("policy.zone.zone"))
                                 .toObject()
                                 .value(QStringLiteral("items"))
                                 .toArray();
    for (const QJsonValue &item : items) {
        if (item.toObject().value(QStringLiteral("active")).toBool())
            names << item.toObject().value(QStringLiteral("name")).toString();
    }
    names.sort();
    return names;
}

QString md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

class CoreRestoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dumps.isValid());
        ASSERT_NO_FATAL_FAILURE(install.writeIgnitionFile());
        ASSERT_NO_FATAL_FAILURE(firstSetUpServingAdmin(install, dbname, admin));
    }

    bool createZone(const QString &name)
    {
        const Reply reply = install.request("POST", QStringLiteral("/admin/config/zone"), admin,
                                            QStringLiteral(R"({"name": "%1", "networks": ["*"]})").arg(name).toUtf8());
        EXPECT_EQ(reply.code, 200) << reply.body.toStdString();
        return reply.code == 200;
    }

    QString stored() { return pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0); }
    qint64 version()
    {
        return pg().query(dbname, QStringLiteral("SELECT version FROM setup.config")).value(0).value(0).toLongLong();
    }
    // [patch, md5], newest first.
    QVector<test::PatchHistoryRow> history()
    {
        QVector<test::PatchHistoryRow> rows;
        for (const QStringList &row :
             pg().query(dbname, QStringLiteral("SELECT patch, md5 FROM setup.config_history ORDER BY id DESC")))
            rows.append({row.value(0), row.value(1)});
        return rows;
    }
    QStringList storedZones() { return zoneNames(QJsonDocument::fromJson(stored().toUtf8()).object()); }
    QStringList servedZones()
    {
        const Reply reply = install.get(QStringLiteral("/admin/export"), admin);
        EXPECT_EQ(reply.code, 200) << reply.body.toStdString();
        return zoneNames(reply.json());
    }
    bool dump(const QString &name)
    {
        const bool done = pg().dump(dbname, dumps.filePath(name));
        EXPECT_TRUE(done) << pg().lastError().toStdString();
        return done;
    }
    bool restore(const QString &name)
    {
        const bool done = pg().restore(dbname, dumps.filePath(name));
        EXPECT_TRUE(done) << pg().lastError().toStdString();
        return done;
    }

    Installation install;
    const QString dbname = freshDatabase();
    QStringList admin;
    QTemporaryDir dumps;
};

// The second dump is restored at the very version the core holds for a
// configuration of its own: its next save answers 200 over the restored
// configuration, which keeps the zone only that dump holds, and the save's
// history row describes the restored text, so every row, walked back from
// the stored text, gives the text before it.
TEST_F(CoreRestoreTest, ADumpOfTheVersionTheCoreHoldsIsAnotherWritersChange)
{
    ASSERT_TRUE(createZone(QStringLiteral("before the dumps")));
    ASSERT_TRUE(dump(QStringLiteral("older")));
    const qint64 olderVersion = version();
    ASSERT_TRUE(createZone(QStringLiteral("in the second dump")));
    ASSERT_TRUE(dump(QStringLiteral("equal")));
    const qint64 equalVersion = version();
    ASSERT_EQ(equalVersion, olderVersion + 1);
    const QString equalText = stored();
    const int equalRows = history().size();

    // Restored with another version: the save takes the older dump's
    // configuration and stores its change over it, at the second dump's
    // version but with a text of the core's own.
    ASSERT_TRUE(restore(QStringLiteral("older")));
    ASSERT_TRUE(createZone(QStringLiteral("over the older dump")));
    ASSERT_EQ(version(), equalVersion) << install.runLog().toStdString();
    ASSERT_NE(stored(), equalText);

    ASSERT_TRUE(restore(QStringLiteral("equal")));
    ASSERT_EQ(version(), equalVersion);
    install.markLog();
    ASSERT_TRUE(createZone(QStringLiteral("over the equal dump")));

    const QStringList wanted{QStringLiteral("Any"), QStringLiteral("before the dumps"),
                             QStringLiteral("in the second dump"), QStringLiteral("over the equal dump")};
    EXPECT_EQ(version(), equalVersion + 1);
    EXPECT_EQ(storedZones(), wanted);
    EXPECT_EQ(servedZones(), wanted);
    const QVector<test::PatchHistoryRow> rows = history();
    ASSERT_EQ(rows.size(), equalRows + 1);
    EXPECT_EQ(rows.first().md5, md5(equalText));
    const test::PatchCheck check = test::checkPatches({}, {{"chain", stored(), rows}});
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.mid(0, 5).join('\n').toStdString();
    EXPECT_EQ(check.chains.value("chain").size(), rows.size());
    // The core told why it stored over another configuration than its own.
    EXPECT_TRUE(install.runLog().contains(QLatin1String("[msgid: 7260]"))) << install.runLog().toStdString();
    EXPECT_EQ(errorLinesButTheUpdateSources(install.runLog()).toStdString(), "");

    install.markLog();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

} // namespace
