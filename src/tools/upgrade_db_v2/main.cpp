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

Brings the schemas of an existing product database up to this build's.
quorvex-core runs it without arguments in the installation folder when the
database needs an upgrade; run by hand, run it the same way. It holds one
lock for its whole run and refuses a database with any schema newer than
this build's before writing anything. A lock another session holds is
waited for up to the session's lock_timeout, 30 s where none is set, the
wait said on standard output.

SIGTERM, SIGINT or SIGHUP (not when started with it ignored, as under
nohup) stops it: the statement under way is cancelled on the server, and
the next run finishes a step cut short.

Settings: the file HKEY_LOCAL_MACHINE\Software\Korvan\Velmora in the working
directory, else /etc/xdg/Korvan/Velmora.conf, as for quorvex-core; the
installation folder's quorvex_postgres.dat names the server, the account
and the database.

Exit codes: 0 the schema is current; 1 a failure (the reason on standard
error, in its last line); 2 an argument it does not take; 3 stopped by a
signal. More: docs/configuration.md, "Lock waits" and "Exit codes".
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
