#pragma once
// The configuration store's tables on a fresh database with the real dbpg
// module (test::PgDbpgFixture): the stored text and the history rows.
//
//   class StartUpPg : public test::ConfigPgFixture
//   {
//   protected:
//       StartUpPg() : ConfigPgFixture(QStringLiteral("startup")) {}
//   };
//   EXPECT_EQ(historyDigests(), QStringList{test::md5(before)});
//
// A StoreSide is one core's configuration side: a store on its owner thread
// wired to a database side of its own, asked for the stored configuration.
//
//   test::StoreSide a(manager, defaultDocument);
//   ASSERT_TRUE(a.loaded());

#include "common/extension/extensionmanager.h"
#include "common/schemaconfig/schemadb.h"
#include "schemaconfig_fixture.h"
#include "scripted_store.h"
#include "support/pg_dbpg_fixture.h"

#include <QStringList>
#include <QThread>
#include <QVector>

namespace test {

class StoreSide
{
public:
    // A limit far past anything the tests wait for: only a load or a failed
    // start-up load releases the waiter.
    static constexpr int kWaitLimitMs = 120000;

    StoreSide(vrk::Extension::ExtensionManager &manager, const QVariantMap &defaultDocument,
              const QVariantMap &schema = fixtureSchema())
    {
        db.setup(&manager);
        store = new ScriptedStore(checks, schema, defaultDocument);
        vrk::schemaconfig::connectStoreToDatabase(*store, db);
        store->moveToThread(&owner);
        owner.start();
        db.loadLatestConfiguration(*store);
    }
    virtual ~StoreSide()
    {
        QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
        owner.quit();
        owner.wait();
    }

    bool loaded() { return store->waitForConfigurationLoaded(kWaitLimitMs); }
    int zonePort() { return store->getItem("zone", 1).value("port").toInt(); }

    vrk::schemaconfig::SchemaDB db;
    Checks checks;
    QThread owner;
    ScriptedStore *store = nullptr;
};

class ConfigPgFixture : public PgDbpgFixture
{
protected:
    using PgDbpgFixture::PgDbpgFixture;

    // Null when nothing is stored.
    QString storedText() { return pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0); }

    // History rows as [patch, md5], oldest first.
    QVector<QStringList> history()
    {
        return pg().query(dbname, QStringLiteral("SELECT patch, md5 FROM setup.config_history ORDER BY id"));
    }

    QStringList historyDigests()
    {
        QStringList digests;
        for (const QStringList &row : history())
            digests << row.value(1);
        return digests;
    }
};

} // namespace test
