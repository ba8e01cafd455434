// The core's schema, default configuration and upgrade chain behind an
// import: a version-1 document is brought to version 9 before its items are
// checked, and comes out carrying the store's version.
#include "core/schema/coreschemaconfigupgrader.h"

#include "common/schemaconfig/schemaconfig.h"
#include "core_schema_resources.h"
#include "support/json_text.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using vrk::schemaconfig::SchemaConfig;

QVariantMap readDocument(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{QStringLiteral("unreadable"), path}};
    return jsonMap(file.readAll());
}

TEST(CoreSchemaImport, VersionOneDocumentIsUpgradedChecksAndIsStoredAtNine)
{
    test::CoreStore store;
    const auto chain = vrk::core::newCoreSchemaConfigUpgrader();
    store.setUpgrader(chain.get());
    QStringList published;
    QObject::connect(&store, &SchemaConfig::newConfiguration_signal, [&published](const QString &text, bool *success) {
        published << text;
        *success = true;
    });
    store.loadDefaultConfig_slot();
    ASSERT_TRUE(store.waitForConfigurationLoaded(0)) << store.loadFailure().toStdString();

    // The core schema has no pages.
    QVariantMap document = readDocument(QStringLiteral(VRK_SCHEMA_TEST_DATA "/version1.json"));
    QVariantMap config = document.value("config").toMap();
    config.remove("page.scan");
    document.insert("config", config);
    QString error;

    ASSERT_TRUE(store.importConfig(document, QStringLiteral("admin"), &error)) << error.toStdString();

    EXPECT_EQ(store.loadedSerial(), 12);
    const QVariantMap stored = jsonMap(published.last().toUtf8());
    EXPECT_EQ(stored.value("schema-version"), QVariant(9.0));
    // The last step's field, on every rule.
    const QVariantList rules = stored.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList();
    ASSERT_FALSE(rules.isEmpty());
    for (const QVariant &rule : rules)
        EXPECT_TRUE(rule.toMap().contains("include_webhook_signature")) << rule.toMap().value("name").toString().toStdString();
}

} // namespace
