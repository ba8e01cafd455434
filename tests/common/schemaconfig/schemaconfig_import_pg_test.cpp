// Import and export against the real dbpg module on a throwaway PostgreSQL:
// the stored configuration, its history row and the audit rows an import
// leaves, and what a refused or unchanged document leaves (nothing but the
// refusal's record).

#include "common/schemaconfig/schemadb.h"
#include "import_fixture.h"
#include "schemaconfig_pg_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Registers the PostgreSQL cluster environment once for the whole test program; gtest takes
// ownership of it and runs its setup before any test, and keeping the result in a namespace-scope
// constant makes the registration happen during static initialisation.
auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// Every import here is made as this user, so the username column of each audit row is expected to
// hold it.
const QString kUser = QStringLiteral("admin");

class ImportPg : public test::ConfigPgFixture
{
protected:
    ImportPg() : ConfigPgFixture(QStringLiteral("import")) {}

    void SetUp() override
    {
        // Stops this SetUp at once if the base fixture failed, before the modules are set up
        // against a database that may not be there.
        ASSERT_NO_FATAL_FAILURE(ConfigPgFixture::SetUp());
        db.setup(&manager);
        audit.setup(&manager);
        // The store is connected, given its audit log and its upgrader before anything is loaded,
        // so the first load already goes through the database module.
        vrk::schemaconfig::connectStoreToDatabase(store, db);
        store.setAuditLog(&audit);
        store.setUpgrader(chain.get());
        // An empty table: the default is loaded and stored.
        db.loadLatestConfiguration(store);
        ASSERT_TRUE(store.waitForConfigurationLoaded(0));
        // The default document must be stored as exactly its compact JSON text, so later tests can
        // compare storedText() with compactJson(store.stored()).
        ASSERT_EQ(storedText(), test::compactJson(store.stored()));
    }

    // "category|subject|action|user" per audit row, and the descriptions.
    QStringList auditRows(QStringList *descriptions = nullptr)
    {
        // Rows are read in id order, which is the order they were written; the description column
        // is gathered only when the caller passes a list for it.
        QStringList rows;
        for (const QStringList &row :
             pg().query(dbname, QStringLiteral("SELECT category, subject, action, username, description"
                                               " FROM auditlog.log ORDER BY id"))) {
            rows << QStringLiteral("%1|%2|%3|%4").arg(row.value(0), row.value(1), row.value(2), row.value(3));
            if (descriptions)
                *descriptions << row.value(4);
        }
        return rows;
    }

    // Each text is checked against each secret the import fixture names; a hit reports both the
    // secret and the text.
    void expectNoSecret(const QStringList &texts)
    {
        for (const QString &text : texts) {
            for (const QString &secret : test::importSecrets())
                EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in " << text.toStdString();
        }
    }

    // The store is declared after the database module, the audit log and the upgrader chain, so it
    // is destroyed first while the pointers it was given still point at live objects.
    vrk::schemaconfig::SchemaDB db;
    vrk::audit::AuditLog audit;
    std::unique_ptr<test::SchemaConfigUpgrader> chain = test::renameChain();
    test::ImportStore store{test::importDocument()};
};

TEST_F(ImportPg, ImportIsStoredAfterItsHistoryRowAndRecordedItemByItem)
{
    // The history row made by a successful import holds the MD5 of the text it replaced, so that
    // text is taken before the import.
    const QString before = storedText();
    QString error;

    ASSERT_TRUE(store.importConfig(test::importNextDocument(), kUser, &error)) << error.toStdString();

    EXPECT_EQ(storedText(), test::compactJson(store.stored()));
    // One import leaves exactly one history row, the digest of the previous stored text.
    EXPECT_EQ(historyDigests(), QStringList{test::md5(before)});
    QStringList descriptions;
    // The whole-document row comes first, then one row per type and action, rules before zones
    // and, within a type, modify, delete, create.
    EXPECT_EQ(auditRows(&descriptions), (QStringList{"config|config|import|admin", "config|rule|modify|admin",
                                                     "config|rule|delete|admin", "config|rule|create|admin",
                                                     "config|zone|modify|admin", "config|zone|create|admin"}));
    for (const QString &description : descriptions)
        EXPECT_TRUE(QJsonDocument::fromJson(description.toUtf8()).isArray()) << description.toStdString();
    // The whole-document row: the stored texts before and after, masked.
    const QJsonArray row = QJsonDocument::fromJson(descriptions.value(0).toUtf8()).array().at(0).toArray();
    // The first entry of the whole-document row is the triple ["configuration", old, new], both
    // texts masked exactly as maskedJson masks them.
    EXPECT_EQ(row.at(0).toString(), "configuration");
    EXPECT_EQ(row.at(1).toObject(), QJsonDocument::fromJson(test::maskedJson(test::jsonMap(before.toUtf8().constData())).toUtf8()).object());
    EXPECT_EQ(row.at(2).toObject(), QJsonDocument::fromJson(test::maskedJson(store.stored()).toUtf8()).object());
    expectNoSecret(descriptions);
}

TEST_F(ImportPg, RefusedOrUnchangedDocumentsLeaveOnlyTheRefusalRecord)
{
    const QString before = storedText();
    QVariantMap refused = test::importDocument();
    // An order holding only id 1 leaves out the other rule ids, so the import is refused with the
    // order error.
    test::setPath(refused, {"config", "policy.rule.rule", "order"}, QVariantList{1});
    QString error;

    EXPECT_FALSE(store.importConfig(refused, kUser, &error));
    EXPECT_EQ(error, "Invalid item order for type: rule");
    // Importing what is already stored answers "SAME" and, as the checks below show, writes no
    // audit row at all.
    EXPECT_FALSE(store.importConfig(store.stored(), kUser, &error));
    EXPECT_EQ(error, "SAME");

    EXPECT_EQ(storedText(), before);
    EXPECT_TRUE(historyDigests().isEmpty());
    QStringList descriptions;
    // Only the refusal left a row; its description holds two entries, the configuration triple and
    // the error triple with an empty middle field.
    EXPECT_EQ(auditRows(&descriptions), QStringList{"config|config|import failed|admin"});
    const QJsonArray rows = QJsonDocument::fromJson(descriptions.value(0).toUtf8()).array();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(1).toArray(), QJsonArray({"error", "", "Invalid item order for type: rule"}));
    expectNoSecret(descriptions);
}

TEST_F(ImportPg, ExportImportedAgainKeepsTheStoredSecrets)
{
    QVariantMap exported;
    store.exportConfig(&exported);
    // The export must not carry the stored secret in clear text.
    ASSERT_FALSE(test::compactJson(exported).contains("key-1"));
    // Changing the level makes the document differ from the stored one, so the import is not
    // answered with "SAME".
    test::setPath(exported, {"config", "page.general", "values", "level"}, 6);
    QString error;

    ASSERT_TRUE(store.importConfig(exported, kUser, &error)) << error.toStdString();

    // Reads back what the database holds: the masked placeholders in the export were replaced by
    // the stored secrets, not saved as placeholders.
    const QVariantMap saved = test::jsonMap(storedText().toUtf8().constData());
    const QVariant options = test::valueAt(saved, {"config", "policy.zone.zone", "items", "0", "option_values"});
    EXPECT_EQ(test::valueAt(options.toMap(), {"lookup.api_key"}), "key-1");
    EXPECT_EQ(test::valueAt(options.toMap(), {"proxy", "password"}), "pw-2");
    QStringList descriptions;
    auditRows(&descriptions);
    expectNoSecret(descriptions);
}

} // namespace
