// quorvex-upgrade-db-v2: upgrades the schema of an existing product database
// to the current version (older schema versions are brought up, newer ones
// are left alone with a warning on standard error). Started without
// arguments in the installation folder; exit code 0 when the schema is
// current, 1 when the database cannot be reached or a step fails.

#include "common/base/exception.h"
#include "core/config/coreconfigloader.h"
#include "tools/migrate_db/pgconnection.h"
#include "tools/migrate_db/productschema.h"
#include "tools/migrate_db/toolsetup.h"

#include <QCoreApplication>

namespace {

int failure(const QString &message)
{
    vrk::tools::printText(stderr, QStringLiteral("Upgrade failed: %1\n").arg(message));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    std::unique_ptr<vrk::core::CoreConfigLoader> settings;
    try {
        settings = vrk::tools::loadProductSettings();
    } catch (const vrk::Exception &e) {
        return failure(e.message());
    }

    vrk::core::PostgresInfo info;
    QString error;
    if (!vrk::tools::readConnectionRecord(*settings, info, error))
        return failure(error);
    vrk::tools::printText(stdout,
                          QStringLiteral("Upgrading database %1 on %2:%3\n").arg(info.dbname, info.host).arg(info.port));

    vrk::tools::PgConnection db;
    if (!db.open(info, info.dbname, error))
        return failure(error);
    if (!vrk::tools::ProductSchema::applyAll(db, stdout, stderr))
        return failure(QStringLiteral("the schema was left at the last step that succeeded"));
    vrk::tools::printText(stdout, QStringLiteral("Upgrade is done\n"));
    return 0;
}
