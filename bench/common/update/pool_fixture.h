#pragma once
// An update pool on the real dbpg module for the update benchmarks: a
// throwaway PostgreSQL whose database holds the module's schema, the module
// loaded from the build tree, and the two package stores and the audit log
// the pool works with, over the given package folders.
//
//   vrk::bench::PoolFixture<vrk::update::UpdatePool> bench(engines, databases);
//   if (!bench.start(QStringLiteral("export_bench")))
//       return 1;
//   bench.pool.start();
//
// The program defines VRK_INSTALL_ROOT and VRK_DBPG_SCHEMA and links
// vrk_test_pg and vrk_common_extension. Failures are told on stderr.

#include "common/audit/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "support/dbpg_reference.h"
#include "support/pg_cluster.h"

#include <QDir>
#include <QString>

#include <cstdio>
#include <functional>

namespace vrk::bench {

template <class Pool>
struct PoolFixture
{
    PoolFixture(const QString &engines, const QString &databases)
        : engineStore(update::ContentType::Engine, QDir(engines))
        , databaseStore(update::ContentType::Database, QDir(databases))
        , pool(QDir(engines), QDir(databases), &engineStore, &databaseStore, &audit)
    {
    }

    // Makes dbname on the cluster, sets the module and the audit log up on
    // it, then the program's own users of the module (setup), then the
    // pool's stores.
    bool start(const QString &dbname, const std::function<void()> &setup = {})
    {
        const auto build = [&] {
            audit.setup(&manager);
            if (setup)
                setup();
        };
        if (!startCluster(pg, dbname) || !setupDbpg(manager, pg, dbname, build))
            return false;
        if (pool.initDatabases(&manager))
            return true;
        std::fprintf(stderr, "the pool's package stores cannot be set up\n");
        return false;
    }

    test::PgCluster pg;
    Extension::ExtensionManager manager{QStringLiteral(VRK_INSTALL_ROOT)};
    update::PackageDatabase engineStore;
    update::PackageDatabase databaseStore;
    audit::AuditLog audit;
    Pool pool;
};

} // namespace vrk::bench
