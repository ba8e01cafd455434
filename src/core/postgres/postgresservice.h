#pragma once
// Makes the product's PostgreSQL database usable and tells its users how to
// reach it.
//
// init() reads the enciphered connection-information file, fills in what a
// first run lacks (database name, private password, instance name,
// deployment id) and writes the file back, prepares and starts a local
// server when the database is local (cluster, "postgresql.conf", service
// registration), waits until the server answers and finds out whether the
// database needs an upgrade. Afterwards the object hands out the record,
// opens QPSQL connections and records upgrade progress in the file. Its
// destructor stops a server it started (see ~PostgresService).
//
//   vrk::core::PostgresService service(config, true, true);   // product log, stop at the end
//   if (!service.init(true, true, true)) return failure;
//   bool upgrade = service.needDbUpgrade;                      // also firstSetup, upgradeV2Status
//   QSqlDatabase db; QString name;
//   if (service.connectDatabase(db, service.postgresInfo().dbname, name)) { ...; }
//   db = QSqlDatabase(); QSqlDatabase::removeDatabase(name);
//
// Every log-in has a time limit (ConnectionWait::connectTimeoutMs): a
// server that accepts and never answers counts as one that does not answer,
// and init() ends within two minutes whatever the server does. A stop
// request (setStopRequest) ends the waits and log-ins of init() at once.
//
// Thread safety: none. One object per program run, used on the thread that
// called init(); the settings object is shared and not owned. The stop
// request alone may be made from any thread.

#include "common/crypto/passwordkey.h"
#include "core/postgres/lockwatch.h"
#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresinforeader.h"
#include "platform/postgres/connecttimeout.h"
#include "platform/postgres/postgreslogin.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace vrk::platform {
class StopRequest;
}

namespace vrk::core {

class CoreConfigLoader;

class PostgresService
{
public:
    enum LogKind {
        Info,
        Error,
    };

    // Name, description and display name of the server's service.
    static const QString serviceName;
    static const QString serviceDescription;
    static const QString serviceDisplayName;

    // settings may be null (no shared mode; init() then throws).
    PostgresService(CoreConfigLoader *settings, bool logToProductLog, bool stopOnDestruction);
    // Runs stopAtEnd() unless it ran.
    virtual ~PostgresService();

    PostgresService(const PostgresService &) = delete;
    PostgresService &operator=(const PostgresService &) = delete;

    // True when the database is usable. rewriteConfig rewrites the local
    // server's "postgresql.conf"; allowSharedFile reads
    // "quorvex_postgres.dat.shared" when present; consoleOutput reports on
    // standard output when product logging is off. A missing
    // connection-information file is a first run; one that is there but
    // cannot be read or deciphered fails at once, touching nothing: no file
    // is written or moved, no cluster made, no tool run; initError() then
    // says why. Throws vrk::InvalidValueException for internal/db_connection
    // below 1 (the key as its hint) and vrk::Exception when the key file
    // cannot be made or read.
    // A local server found running that does not answer within the wait
    // fails the set-up and is left running: init() never stops a server,
    // and neither does the destructor then.
    // After a stop request init() returns false without going on; a server
    // it started is stopped by the destructor as at any other end.
    bool init(bool rewriteConfig, bool allowSharedFile, bool consoleOutput);

    // After init() returned false: "Cannot read postgres information file
    // <path>: <reason>"; in shared mode (global/dbmode 4) without
    // global/instance_name, "Shared database mode (global/dbmode 4) needs
    // global/instance_name to be set"; for a local server that never let
    // the service in, "Failed to connect to postgres server, giving up: "
    // and the server's last answer (a refused password, say); a database
    // with a schema newer than this program's (newerSchema()); one set up
    // before whose schema versions could not be read (checkFailure()); a
    // record that could not be written ("Could not write the connection
    // information file <path>"); a cluster folder that is a link; a finished
    // installation whose cluster folder is gone or empty, or a folder
    // "pg_data.new" that its core did not make (both named). Set whatever
    // the logging is set to, so that the caller can pass it on; empty for
    // every other failure (those go to the service's own reporting only).
    QString initError() const { return m_initError; }
    // The settings key to look at for initError(), when the settings caused
    // it ("global/instance_name"); empty otherwise.
    QString initErrorKey() const { return m_initErrorKey; }
    // The connection-information file init() read, or would write on a
    // first run; empty before init().
    QString infoFilePath() const { return m_infoFilePath; }

    PostgresInfo postgresInfo() const;
    // The record as every connection uses it (clusterconnection.h): a local
    // cluster's host is its socket folder, whatever the file says.
    PostgresInfo connectionTarget() const;
    // The record's map plus "mode" (global/dbmode now) and "private_user".
    QVariantMap databaseInfo() const;
    bool isSharedMode() const;

    // Both write the file init() read (the shared one when that was read),
    // so the record stays one; false when it cannot be written.
    bool clearNeedDbUpgrade();
    bool setUpgradeV2Status(bool status);
    // The first set-up is whole (its database and schema): drops
    // "postgres_first_setup" from the file init() read. Until then every
    // write of the file keeps it, so that a start cut short at any step
    // leaves the next one to finish the set-up rather than to take the
    // installation for a set-up one. False when the file cannot be written.
    bool finishFirstSetup();

    // Opens a QPSQL connection named "yvcore_connection_<ms since epoch>"
    // to the record's server. The driver's open cannot be interrupted, so a
    // log-in that a stop can end goes first, and the driver's open follows
    // only a server that has just let us in. The caller removes the
    // connection, also when opening failed. On failure error, when given,
    // receives one line naming the server's address and port, as
    // testConnection gives it.
    bool connectDatabase(QSqlDatabase &database, const QString &databaseName, QString &connectionName,
                         QString *error = nullptr);
    // Logs in and out again; reports nothing. On failure error, when given,
    // receives one line naming the server's address and port with the
    // server's answer (such as a refused password), or that it did not
    // answer within the limit; the password never in it.
    bool testConnection(const QString &databaseName, QString *error = nullptr);
    // Reads every schema's version and sets needDbUpgrade when one is older
    // than this program needs, missing (an older build had none) or holds
    // no single row; never clears it. A schema newer than this program's
    // goes to newerSchema(). A read that fails (no connection, a query the
    // server refuses) is tried again, checkAttempts in all, checkSleepMs
    // apart (once on a first set-up, whose database may not be there yet);
    // the last failure goes to checkFailure() and then needDbUpgrade is
    // left as it was. Each lock is waited for at most the session's
    // lock_timeout (the role's, the database's or PGOPTIONS', else
    // ConnectionWait::lockWaitMs): a wait that runs out is not tried again,
    // and checkFailure() names the lock and the session that holds it. A
    // stop request cancels the statement under way at once.
    void checkDbUpgrade();
    // After checkDbUpgrade: one line naming the database, the schema whose
    // version could not be read and why; empty when every one was read.
    // init() refuses an installation set up before on it.
    QString checkFailure() const { return m_checkFailure; }

    // The first schema the last check found newer than this program's, in
    // one line naming it and both versions; empty when none was. init()
    // refuses such a database: it is never upgraded or rewritten.
    QString newerSchema() const { return m_newerSchema; }

    // The service's only reporting channel.
    void log(const QString &message, const QString &param = QString(), LogKind kind = Info);

    // Reads the connection-information file (see PostgresInfoFile::read).
    bool readPostgresInfo(PostgresInfoReader &reader, QVariantMap &source, QString &message, QString &detail,
                          QString &path, bool allowShared, bool *missing = nullptr);

    // The local cluster and its service.
    bool createCluster();
    QString readConfigTemplate();
    bool writePostgresConf();
    QProcessEnvironment toolEnvironment() const;
    bool startService();
    // Stops the local cluster's server (PostgresServiceControl::stopCluster,
    // then a forced end of the proven server) and unregisters its service.
    void stopService();
    void unregisterService();
    // The stop sequence, once: stopService() when a start was issued here
    // or stopOnDestruction is set (for a local cluster, only once a server
    // found running was taken), unless in shared mode; once more when
    // stopAlways is set; never for a server found running that did not
    // answer, which init() left running. stopFailure() then tells what the
    // last stop could not end or see.
    void stopAtEnd();
    // After a stop: empty when every process of the server was seen to end
    // or none ran; else one line naming the server's folder and pid, what
    // could not be ended or seen, and what to do.
    QString stopFailure() const { return m_stopFailure; }

    // How long the local-server steps wait for a server to let them in:
    // after a start, startRetries tests startSleepMs apart within
    // startLimitMs; for a server found running, readyRetries tests
    // readySleepMs apart within readyLimitMs. Each test is a full log-in of
    // at most connectTimeoutMs, as is every connection made here. A limit
    // is checked before each pause, so a silent server makes a wait last
    // its limit plus one log-in. The defaults are the product's; tests give
    // shorter ones.
    struct ConnectionWait
    {
        int startRetries = 150;
        unsigned long startSleepMs = 200;
        int readyRetries = 120;
        unsigned long readySleepMs = 500;
        qint64 readyLimitMs = 80000;
        qint64 startLimitMs = 60000;
        int connectTimeoutMs = platform::kPostgresConnectTimeoutSeconds * 1000;
        // Reads of the schema versions (checkDbUpgrade).
        int checkAttempts = 3;
        unsigned long checkSleepMs = 1000;
        // The check's lock_timeout when the role, the database or
        // PGOPTIONS set none, or 0.
        int lockWaitMs = kLockWaitMs;
        // The stop's wait for the server's fast shutdown, before it is
        // ended by force.
        int stopWaitSeconds = 60;
    };
    void setConnectionWait(const ConnectionWait &wait) { m_wait = wait; }
    // The most one stop of the cluster takes with the product's waits (the
    // core's at its end): its fast shutdown and the end of its processes,
    // then the kill of a server that did not stop.
    static qint64 longestStopMs();

    // Not owned; must outlive the service. Once requested, init() stops
    // waiting at once.
    void setStopRequest(platform::StopRequest *stop) { m_stop = stop; }

    // The machine-bound identifier; init() needs ten characters or more.
    static QString machineIdentifier();

    // Read by the owner after init() returned true. The schema check runs
    // at every start, whatever the file says (its "is_need_db_upgrade" true
    // forces an upgrade); an upgrade it found is written to the file at
    // once, so that one cut short is run again by the next start.
    bool firstSetup = false;
    bool needDbUpgrade = false;
    // Set by the owner: stop even in shared mode.
    bool stopAlways = false;
    bool upgradeV2Status = true;

    // What init() worked out.
    QString databaseName() const { return m_databaseName; }
    int typeCode() const { return m_typeCode; }
    QString privateUser() const { return m_privateUser; }
    QString dataPath() const { return m_dataPath; }
    QString pgCtlPath() const { return m_pgCtlPath; }
    QString initdbPath() const { return m_initdbPath; }
    QDir postgresDir() const { return m_postgresDir; }
    bool startedHere() const { return m_startedHere; }

private:
    bool writeInfoFile(const QString &path);
    // The file every write of the record goes to.
    QString recordPath() const;
    // Fails init() with one line for the operator.
    bool refuse(const QString &reason, const QString &key = QString());
    // What an initdb cut short left: removed and made again when this
    // installation's core made it, refused otherwise.
    bool settleUnfinishedCluster();
    QString newPrivatePassword() const;
    // One connection that reads every schema's version; false with
    // m_checkFailure set when one could not be read, lockTimedOut when a
    // statement ran out of lock_timeout.
    bool readSchemaVersions(bool &older, bool &lockTimedOut);
    // Whether the server of target says it has no database of this
    // installation's name; false when it could not be asked.
    bool databaseMissing(const PostgresInfo &target);
    bool runLocalServerSteps(bool rewriteConfig);
    // One log-in to the record's server within the connect limit.
    platform::PostgresLoginResult logIn(const QString &databaseName);
    // Tests "postgres" until it lets the service in, the retries or the
    // time are spent, or a stop is requested; each retry is reported with
    // the server's last answer. The last test's result.
    platform::PostgresLoginResult waitForLogin(int retries, unsigned long sleepMs, qint64 limitMs);
    bool stopRequested() const;
    // False, at once, when a stop is requested meanwhile.
    bool pause(unsigned long ms);
    void registerLocalService();
    QString includeDirectory();
    // Whether the server that answers on the cluster's proven socket serves
    // this cluster folder (its data_directory); why says what was found,
    // servesAnother whether it named another folder.
    bool serverOfFolderAnswers(QString &why, bool *servesAnother = nullptr);

    CoreConfigLoader *m_settings;
    PostgresInfo m_info;
    QString m_databaseName;
    int m_typeCode = PostgresInfo::Local;
    QDir m_postgresDir;
    QDir m_binDir;
    QString m_pgCtlPath;
    QString m_initdbPath;
    QString m_dataPath;
    PasswordKey m_key;
    bool m_logToProductLog;
    bool m_consoleOutput = false;
    bool m_startedHere = false;
    bool m_stopOnDestruction;
    QString m_privateUser;
    bool m_sharedMode = false;
    QString m_initError;
    QString m_initErrorKey;
    QString m_infoFilePath;
    QString m_newerSchema;
    QString m_checkFailure;
    QString m_stopFailure;
    // A server found running that did not answer: not this core's to stop.
    bool m_leftRunning = false;
    // A server of the local cluster ran when the start looked, and was taken.
    bool m_tookRunning = false;
    bool m_stopDone = false;
    ConnectionWait m_wait;
    platform::StopRequest *m_stop = nullptr;
};

} // namespace vrk::core
