#pragma once
// A settings store and its audit trail set up on the scripted fake module,
// for the store's tests and those of what is built on it.
//
//   class FeatureTest : public test::ConfigDbFixture
//   {
//   protected:
//       FeatureTest() : ConfigDbFixture(4) {} // the instance id set-up answers
//       void SetUp() override { ConfigDbFixture::SetUp(); fake().reset(); }
//   };
//   TEST_F(FeatureTest, Audits) { ... EXPECT_EQ(audits(), (QStringList{"zone|create|admin|..."})); }

#include "common/audit/auditlog.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/sql/dbschemas.h"
#include "support/fake_dbpg_fixture.h"
#include "support/test_clock.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace test {

// A command result of one row holding one value.
inline QVariantList cell(const QVariant &value)
{
    return QVariantList{QVariant(QVariantList{value})};
}

class ConfigDbFixture : public FakeDbpgFixture
{
protected:
    explicit ConfigDbFixture(int instanceId, const QString &configDirectory = QString())
        : FakeDbpgFixture(instanceId), db(&context, &auditLog, configDirectory)
    {
    }

    // The calls of both set-ups stay in the module's records.
    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::audit::AuditLog::kSchemaVersion));
        auditLog.setup(&manager);
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), cell(vrk::sql::schemaVersion::setup));
        announceChanges();
        db.init(&manager);
        // The fake remembers no write: reads after a write are the cache's,
        // for as long as the test keeps its clock still.
        proveEvents();
    }

    // "type|action|user|changes" of each audit record.
    static QStringList audits()
    {
        QStringList records;
        for (const FakeCall &call : fake().calls(QStringLiteral("audit.insertLog"))) {
            const QVariantList v = call.arguments.toList();
            EXPECT_EQ(v.value(1).toString(), QStringLiteral("config"));
            records << QStringLiteral("%1|%2|%3|%4").arg(v.value(2).toString(), v.value(3).toString(),
                                                         v.value(7).toString(), v.value(4).toString());
        }
        return records;
    }

    // The parameter store's; it moves only when a test moves it.
    test::TestClock time;
    vrk::rest::BaseConfig params{time.clock()};
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    vrk::audit::AuditLog auditLog;
    vrk::rest::ConfigDb db;
};

} // namespace test
