#pragma once
// The core update pool on the real dbpg module and a throwaway PostgreSQL:
// engine and database package folders under a temporary root, both stores,
// the audit trail, an agent registry and a recording receiver of the pool's
// events on the test's thread.
//
//   class TransitionTest : public test::CorePoolFixture
//   {
//   protected:
//       TransitionTest() : CorePoolFixture(QStringLiteral("transitions")) {}
//   };
//   TEST_F(TransitionTest, X)
//   {
//       const QString folder = addPackage(Kind::Engine, "scanner_3_windows", "1.0", PackageState::Staging);
//       bool ok = false;
//       emit pool->activateEngine_signal("scanner_3_windows", &ok);
//       EXPECT_EQ(stateOf(Kind::Engine, folder), PackageState::Production);
//       const auto got = events.take();          // what deliverEvent posted
//   }
//
// The program defines VRK_INSTALL_ROOT, VRK_DBPG_SCHEMA and
// VRK_UPDATE_SIGNING_KEY, links OpenSSL::Crypto and runs as one CTest entry
// with a PgClusterEnvironment (tests/common/rest/users/pg_environment.cpp).
// A fixture that needs the pool set up differently overrides beforeStart().

#include "common/audit/auditlog.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "core/communication/agentpool.h"
#include "core/update/updatepool.h"
#include "support/pg_dbpg_fixture.h"

#include "../event_recorder.h"
#include "../../common/update/descriptor_signing.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace test {

namespace PackageState = vrk::update::PackageState;

// The pool with its protected parts in reach and a clock the test can set.
class TestCorePool : public vrk::core::UpdatePool
{
public:
    using UpdatePool::UpdatePool;

    using UpdatePool::broadcastProductionEngines_slot;
    using UpdatePool::cleanupAfterEngineDisable_slot;
    using UpdatePool::databaseFailedVersions;
    using UpdatePool::databaseStats;
    using UpdatePool::engineFailedVersions;
    using UpdatePool::engineStats;
    using UpdatePool::hasSameDbApi;
    using UpdatePool::recoveringEngines;
    using UpdatePool::reportStatInfo_slot;
    using UpdatePool::retireProductionEngine;
    using UpdatePool::testLock;

    // When valid, the pool's local time.
    QDateTime now;

protected:
    QDateTime currentDateTime() const override { return now.isValid() ? now : UpdatePool::currentDateTime(); }
};

class CorePoolFixture : public PgDbpgFixture
{
protected:
    enum class Kind { Engine, Database };

    explicit CorePoolFixture(const QString &prefix) : PgDbpgFixture(prefix) {}

    void SetUp() override
    {
        VRK_REQUIRE_SIGNING_KEY();
        PgDbpgFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("engines")));
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("databases")));
        enginesDir = QDir(root.filePath(QStringLiteral("engines")));
        databasesDir = QDir(root.filePath(QStringLiteral("databases")));
        engines = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Engine, enginesDir);
        databases = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Database, databasesDir);
        audit.setup(&manager);
        pool = std::make_unique<TestCorePool>(enginesDir, databasesDir, engines.get(), databases.get(), &audit);
        pool->agentPool = &agents;
        pool->setEventReceiver(&events);
        ASSERT_TRUE(pool->initDatabases(&manager));
        beforeStart();
        pool->start();
    }

    void TearDown() override
    {
        if (pool)
            pool->stop();
        pool.reset();
    }

    virtual void beforeStart() {}

    // Runs fn on the pool's thread and returns when it has.
    void onPool(const std::function<void()> &fn)
    {
        // A blocking call into a stopped thread would never return.
        if (!pool->isRunning()) {
            ADD_FAILURE() << "the pool's thread is not running";
            return;
        }
        QMetaObject::invokeMethod(pool.get(), fn, Qt::BlockingQueuedConnection);
    }

    vrk::update::PackageDatabase &store(Kind kind) { return kind == Kind::Engine ? *engines : *databases; }
    QDir &baseDir(Kind kind) { return kind == Kind::Engine ? enginesDir : databasesDir; }
    static int typeCode(Kind kind) { return kind == Kind::Engine ? 0 : 1; }

    struct PackageSpec
    {
        QString version = QStringLiteral("1.0");
        int dbApi = 1;
        // The name shown in audit subjects.
        QString name = QStringLiteral("Scanner");
        // A generated package's descriptor carries no signature.
        bool generated = false;
        // No descriptor file at all.
        bool withoutDescriptor = false;
    };

    // A package row in state with its folder and descriptor; the folder's
    // name (empty, with a failure added, when it could not be made).
    QString addPackage(Kind kind, const QString &engineId, int state)
    {
        return addPackage(kind, engineId, state, PackageSpec());
    }
    QString addPackage(Kind kind, const QString &engineId, int state, const PackageSpec &spec)
    {
        const QString path = store(kind).insertPackage(baseDir(kind), engineId, spec.version, state, spec.generated);
        if (path.isEmpty()) {
            ADD_FAILURE() << "no row for " << engineId.toStdString();
            return path;
        }
        const QString folder = QFileInfo(path).fileName();
        EXPECT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE engine.package SET name = '%1' WHERE folder = '%2'")
                                          .arg(spec.name, folder)));
        if (!spec.withoutDescriptor) {
            DescriptorText descriptor;
            descriptor.engineId = engineId;
            descriptor.engineName = spec.name;
            descriptor.contentType = kind == Kind::Engine ? QStringLiteral("engine") : QStringLiteral("database");
            descriptor.dbApi = spec.dbApi;
            descriptor.packageVersion = spec.version;
            const QString descriptorPath = QDir(path).filePath(QStringLiteral("packagedescriptor.yml"));
            if (spec.generated)
                EXPECT_TRUE(writeBytes(descriptorPath, "---\n" + descriptor.document() + "...\n"));
            else
                EXPECT_TRUE(writeSignedDescriptor(descriptorPath, descriptor.document()));
        }
        return folder;
    }

    // The state of the row of that folder, -1 when there is none.
    int stateOf(Kind kind, const QString &folder)
    {
        const auto rows = pg().query(dbname, QStringLiteral("SELECT state FROM engine.package WHERE type = %1 AND "
                                                            "folder = '%2'")
                                                 .arg(typeCode(kind))
                                                 .arg(folder));
        return rows.isEmpty() ? -1 : rows.first().value(0).toInt();
    }

    // (folder, state) of every row of the kind, oldest first.
    QVector<QStringList> rows(Kind kind)
    {
        return pg().query(dbname, QStringLiteral("SELECT folder, state FROM engine.package WHERE type = %1 "
                                                 "ORDER BY id")
                                      .arg(typeCode(kind)));
    }

    // (category, subject, action, value, description, user) of every audit
    // row, oldest first.
    QVector<QStringList> auditRows()
    {
        return pg().query(dbname, QStringLiteral("SELECT category, subject, action, value, description, username "
                                                 "FROM auditlog.log ORDER BY id"));
    }

    QTemporaryDir root;
    QDir enginesDir;
    QDir databasesDir;
    std::unique_ptr<vrk::update::PackageDatabase> engines;
    std::unique_ptr<vrk::update::PackageDatabase> databases;
    vrk::audit::AuditLog audit;
    vrk::core::AgentPool agents;
    EventRecorder events;
    std::unique_ptr<TestCorePool> pool;
};

} // namespace test
