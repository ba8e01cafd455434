// quorvex-upgrade-db-v2: upgrades the schema of an existing product database
// to the current version (older schema versions are brought up; a database
// with any schema newer than the build's is refused before anything is
// written). Started without arguments in the installation folder; exit code
// 0 when the schema is current, 1 when the database cannot be reached, is
// newer or a step fails, 2 for any argument but -h or --help, 3 when a
// signal stopped it first.

#include "common/base/exception.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/pgconnection.h"
#include "platform/system/cryptoatexit.h"
#include "platform/system/stoponsignals.h"
#include "platform/system/stoprequest.h"
#include "tools/migrate_db/productschema.h"
#include "tools/migrate_db/toolsetup.h"

#include <QCoreApplication>

namespace {

const char kUsage[] = R"(Usage: quorvex-upgrade-db-v2 [-h | --help]

Upgrades the schema of an existing product database to the current version:
older schemas are brought up. A database with any schema newer than this
build's (a newer build has run on it) is refused before anything is written.
It reads every schema's version and upgrades under one lock that it holds
for the whole run. A lock another session holds is waited for as long as
the session's lock_timeout says (the role's, the database's or
PGOPTIONS'), 30 s where none is set; the wait is said on standard output
as it goes on, and a wait that runs out names the session that holds the
lock: docs/configuration.md, "Lock waits". quorvex-core runs it, without
arguments, in the installation folder when the database needs an upgrade;
it can be run by hand the same way.

SIGTERM, SIGINT or SIGHUP stops it (SIGHUP not when it was started with it
ignored, as under nohup): the statement under way is cancelled on the
server and the connection closed; a step cut short is rolled back, and the
next run finishes it.

It takes no other arguments. The settings are found as quorvex-core finds
them (the file named HKEY_LOCAL_MACHINE\Software\Korvan\Velmora in the
working directory, else /etc/xdg/Korvan/Velmora.conf), and the installation
folder's quorvex_postgres.dat (with its key file quorvex_postgres.cat) names
the server, the account and the database.

Exit codes: 0 the schema is current; 1 the database cannot be reached, is
newer than this build, or a step fails (the reason on standard error, in
the last line); 2 an argument it does not take; 3 stopped by a signal
before the schema was current (docs/configuration.md, "Exit codes").
)";

int failure(const QString &message)
{
    vrk::tools::printText(stderr, QStringLiteral("ERROR: Upgrade failed: %1\n").arg(message.simplified()));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // Before the settings and the database: help must touch neither.
    if (const int code = vrk::tools::answerCommandLine(argc, argv, QStringLiteral("quorvex-upgrade-db-v2"),
                                                       QString::fromLatin1(kUsage));
        code >= 0)
        return code;
    QCoreApplication app(argc, argv);
    const QString what = QStringLiteral("Upgrade");
    vrk::platform::StopRequest stop;
    vrk::platform::StopOnSignals stopSignals(&stop);
    QString signalError;
    if (!stopSignals.begin(&signalError))
        return failure(signalError);
    // Once a signal has come, the run ends as a stop, whatever the step it
    // cut short says.
    const auto failed = [&](const QString &message) {
        return stop.isRequested() ? vrk::tools::stopped(what, stopSignals.signal()) : failure(message);
    };

    std::unique_ptr<vrk::core::CoreConfigLoader> settings;
    try {
        settings = vrk::tools::loadProductSettings();
    } catch (const vrk::Exception &e) {
        return failed(QStringLiteral("%1 (%2)").arg(e.message(), e.hint()));
    }

    vrk::core::PostgresInfo info;
    QString error;
    if (!vrk::tools::readConnectionRecord(*settings, info, error))
        return failed(error);
    vrk::tools::printText(stdout,
                          QStringLiteral("Upgrading database %1 on %2:%3\n").arg(info.dbname, info.host).arg(info.port));

    vrk::core::PgConnection db;
    db.setStopRequest(&stop);
    if (!db.open(info, info.dbname, error))
        return failed(error);
    QString why;
    if (!vrk::tools::ProductSchema::applyAll(db, stdout, stderr, {}, &why))
        return failed(why);
    vrk::tools::printText(stdout, QStringLiteral("Upgrade is done\n"));
    return 0;
}
