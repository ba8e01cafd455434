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

#include "schemaconfig_fixture.h"
#include "support/pg_dbpg_fixture.h"

#include <QStringList>
#include <QVector>

namespace test {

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
