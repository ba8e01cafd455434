// quorvex-migrate-db: brings the product database to the current schema
// (creating the database when it does not exist yet) and reports its progress
// in the logs folder's "migration_percent.log" for the core's migration thread.
// Started without arguments in the installation folder; exit code 0 when the
// schema is current, 1 otherwise, 2 for any argument but -h or --help, 3 when
// a signal stopped it first.

#include "common/base/exception.h"
#include "core/postgres/lockwatch.h"
#include "core/postgres/pgconnection.h"
#include "core/config/coreconfigloader.h"
#include "platform/postgres/lockholder.h"
#include "platform/settings/privatedirectory.h"
#include "platform/system/cryptoatexit.h"
#include "platform/system/stoponsignals.h"
#include "platform/system/stoprequest.h"
#include "tools/migrate_db/productschema.h"
#include "tools/migrate_db/progressfile.h"
#include "tools/migrate_db/toolsetup.h"

#include <QCoreApplication>
#include <QDir>

namespace {

using vrk::tools::printText;

const char kUsage[] = R"(Usage: quorvex-migrate-db [-h | --help]

Brings the product database to the current schema, creating the database
when its server does not have it yet; its progress goes to
migration_percent.log in the logs folder. quorvex-core runs it without
arguments in the installation folder at a first set-up; run by hand, run
it the same way. It holds one lock for its whole run and refuses a
database with any schema newer than this build's before writing anything.
A lock another session holds is waited for up to the session's
lock_timeout, 30 s where none is set, the wait said on standard output.

SIGTERM, SIGINT or SIGHUP (not when started with it ignored, as under
nohup) stops it: the statement under way is cancelled on the server, and
the next run finishes a step cut short.

Settings: the file HKEY_LOCAL_MACHINE\Software\Korvan\Velmora in the working
directory, else /etc/xdg/Korvan/Velmora.conf, as for quorvex-core; the
installation folder's quorvex_postgres.dat names the server, the account
and the database.

Exit codes: 0 the schema is current; 1 a failure (the reason on standard
error); 2 an argument it does not take; 3 stopped by a signal.
More: docs/configuration.md, "Lock waits" and "Exit codes".
)";

int failure(const QString &message, vrk::tools::ProgressFile *progress = nullptr)
{
    if (progress)
        progress->fail();
    printText(stderr, QStringLiteral("ERROR: Migration failed: %1\n").arg(message.simplified()));
    return 1;
}

// Every program that creates the product database takes this lock on its
// maintenance connection first, so two first starts at once create it once.
const QString kCreateLockStatement =
    QStringLiteral("SELECT pg_advisory_lock(%1)").arg(vrk::platform::kDatabaseCreationLockKey);
// As long as a first set-up may take to create the database, unless the
// session has a lock_timeout of its own.
constexpr int kCreateLockWaitMs = 120000;

// What the server answers a CREATE DATABASE whose name was just taken by a
// creator outside the lock: "already exists", or the catalog's unique index.
bool alreadyCreated(const QString &sqlState)
{
    return sqlState == QLatin1String("42P04") || sqlState == QLatin1String("23505");
}

// Connects to the product database, creating it first when the server does
// not have it.
bool connectCreating(vrk::core::PgConnection &db, const vrk::core::PostgresInfo &info,
                     vrk::tools::ProgressFile &progress, vrk::platform::StopRequest &stop, QString &error)
{
    db.setStopRequest(&stop);
    if (db.open(info, info.dbname, error) || stop.isRequested())
        return db.isOpen();

    vrk::core::PgConnection maintenance;
    maintenance.setStopRequest(&stop);
    if (!maintenance.open(info, QStringLiteral("postgres"), error))
        return false;
    // Bounded: a creator stuck while holding the lock fails this start
    // rather than hanging it, naming that creator. The lock goes with the
    // connection.
    vrk::core::LockWatch watch(maintenance);
    QString lockWait;
    if (!vrk::core::boundLockWait(maintenance, kCreateLockWaitMs, lockWait, error))
        return false;
    watch.reportWaits(lockWait, [lockWait](const vrk::platform::LockHolder &holder, int waitedMs) {
        printText(stdout, vrk::tools::lockWaitWarning(holder, waitedMs, lockWait));
    });
    if (!maintenance.exec(kCreateLockStatement, error)) {
        if (vrk::core::isLockTimeout(maintenance))
            error = vrk::core::lockWaitFailure(error, lockWait, watch);
        return false;
    }
    QVector<QStringList> rows;
    if (!maintenance.query(QStringLiteral("SELECT 1 FROM pg_database WHERE datname = $1"), {info.dbname}, rows,
                           error))
        return false;
    if (rows.isEmpty()) {
        const QString name = maintenance.quoteIdentifier(info.dbname);
        if (name.isEmpty()) {
            error = QStringLiteral("Invalid database name");
            return false;
        }
        progress.stage(QStringLiteral("creating database"));
        if (maintenance.exec(QStringLiteral("CREATE DATABASE %1").arg(name), error))
            printText(stdout, QStringLiteral("Database %1 created\n").arg(info.dbname));
        else if (!alreadyCreated(maintenance.lastSqlState()))
            return false;
    }
    maintenance.close();
    return db.open(info, info.dbname, error);
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // Before the settings and the database: help must touch neither.
    if (const int code = vrk::tools::answerCommandLine(argc, argv, QStringLiteral("quorvex-migrate-db"),
                                                       QString::fromLatin1(kUsage));
        code >= 0)
        return code;
    QCoreApplication app(argc, argv);
    vrk::platform::StopRequest stop;
    vrk::platform::StopOnSignals stopSignals(&stop);
    QString signalError;
    if (!stopSignals.begin(&signalError))
        return failure(signalError);
    // Once a signal has come, the run ends as a stop, whatever the step it
    // cut short says; the progress file says it did not finish.
    const auto failed = [&](const QString &message, vrk::tools::ProgressFile *progress = nullptr) {
        if (!stop.isRequested())
            return failure(message, progress);
        if (progress)
            progress->fail();
        return vrk::tools::stopped(QStringLiteral("Migration"), stopSignals.signal());
    };

    std::unique_ptr<vrk::core::CoreConfigLoader> settings;
    try {
        settings = vrk::tools::loadProductSettings();
    } catch (const vrk::Exception &e) {
        return failed(QStringLiteral("%1 (%2)").arg(e.message(), e.hint()));
    }

    const QDir logs(settings->logsDirectory());
    if (!logs.exists() && !logs.mkpath(QStringLiteral(".")))
        return failure(QStringLiteral("Cannot create log directory %1").arg(logs.absolutePath()));
    // The progress file is rewritten there all through the run, by root
    // when the core runs as root.
    QString folderError;
    if (!vrk::platform::checkPrivateDirectory(logs.absolutePath(), &folderError,
                                              vrk::platform::FolderOwner::EffectiveUserOrRoot))
        return failure(folderError);
    vrk::tools::ProgressFile progress(logs.absoluteFilePath(QStringLiteral("migration_percent.log")));
    if (!progress.start(QString()))
        return failure(QStringLiteral("Cannot write %1").arg(progress.path()));

    vrk::core::PostgresInfo info;
    QString error;
    if (!vrk::tools::readConnectionRecord(*settings, info, error))
        return failed(error, &progress);
    progress.start(info.dbname);
    printText(stdout, QStringLiteral("Migrating database %1 on %2:%3\n").arg(info.dbname, info.host).arg(info.port));

    vrk::core::PgConnection db;
    if (!connectCreating(db, info, progress, stop, error))
        return failed(error, &progress);

    QString why;
    const bool ok = vrk::tools::ProductSchema::applyAll(
        db, stdout, stderr, [&](int done, int total, const QString &step) { progress.update(done, total, step); },
        &why);
    if (!ok)
        return failed(why, &progress);
    if (!progress.finish())
        return failure(QStringLiteral("Cannot write %1").arg(progress.path()));
    printText(stdout, QStringLiteral("Migration is done\n"));
    return 0;
}
