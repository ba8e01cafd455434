/*
 * Drives a throwaway PostgreSQL server through its own command-line tools and through libpq.
 * start() finds the tools with pg_config and, when running as root, picks an unprivileged account
 * to run them as. It then clears folders left by dead test processes, creates and hands over its
 * own folder, and arms the watchdog. Next it runs initdb with a random password and makes up to
 * five startOnce() attempts, each on a fresh port. The query helpers open one libpq connection per
 * call from the recorded host, port, user and password, and every failure lands in a mutex-guarded
 * last error. One shared cluster lives between PgClusterEnvironment's SetUp and TearDown.
 */
#include "pg_cluster.h"
#include "account_process.h"
#include "folder_processes.h"
#include "free_port.h"
#include "process_probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QUuid>

#include <libpq-fe.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

// Each attempt picks a new port, so start() fails only after five different ports failed;
// lastError() then holds the last attempt's reason.
constexpr int kStartAttempts = 5;
// Applied separately to starting and to finishing, so a tool may take up to twice this before it
// is killed.
constexpr int kToolTimeoutMs = 120000;
// A server left behind that was asked to stop is killed after this.
constexpr int kLeftStopMs = 10000;

// Writes a postgresql.conf string literal: inner single quotes are doubled and the whole is
// wrapped in quotes, so /tmp/a'b becomes '/tmp/a''b'.
QString quoteConf(const QString &value)
{
    QString v = value;
    v.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

} // namespace

PgCluster::PgCluster() = default;

PgCluster::~PgCluster()
{
    stop();
}

QString PgCluster::lastError() const
{
    // Guarded because the query helpers may set the error from other threads while a test reads
    // it.
    QMutexLocker lock(&m_errorMutex);
    return m_error;
}

void PgCluster::setError(const QString &error)
{
    QMutexLocker lock(&m_errorMutex);
    m_error = error;
}

QString PgCluster::folder() const
{
    return m_folder.path();
}

QString PgCluster::dataDirectory() const
{
    return folder() + QStringLiteral("/data");
}

bool PgCluster::runTool(const QString &tool, const QStringList &arguments, QString *output)
{
    // Needs m_binDir from start(); the tool runs inside the cluster's folder as the cluster's
    // account.
    return runAsAccount(m_binDir + QLatin1Char('/') + tool, arguments, folder(), output);
}

bool PgCluster::runAsAccount(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                             QString *output)
{
    // Waits for the start and then the finish, kills on timeout, then waits up to five seconds
    // more so the process is reaped before its merged output is read. Success needs a normal exit
    // with code 0.
    AccountProcess process(m_dropPrivileges, m_uid, m_gid);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    const bool finished = process.waitForStarted(kToolTimeoutMs) && process.waitForFinished(kToolTimeoutMs);
    if (!finished)
        process.kill();
    process.waitForFinished(5000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PgCluster::start()
{
    // Calling it again on a running cluster changes nothing and keeps the same port and password.
    if (m_running)
        return true;

    QProcess pgConfig;
    pgConfig.start(QStringLiteral("pg_config"), {QStringLiteral("--bindir")});
    if (!pgConfig.waitForFinished(30000) || pgConfig.exitCode() != 0) {
        setError(QStringLiteral("pg_config --bindir failed"));
        return false;
    }
    m_binDir = QString::fromLocal8Bit(pgConfig.readAllStandardOutput()).trimmed();

    m_dropPrivileges = geteuid() == 0;
    if (m_dropPrivileges) {
        const QByteArray account = qEnvironmentVariableIsSet("VRK_PG_ACCOUNT")
                                       ? qgetenv("VRK_PG_ACCOUNT")
                                       : QByteArrayLiteral("postgres");
        const passwd *pw = getpwnam(account.constData());
        // A missing account fails start(), and so does one with uid 0, since running the server as
        // it would be running it as root.
        if (!pw || pw->pw_uid == 0) {
            setError(QStringLiteral("No unprivileged account '%1' to run PostgreSQL").arg(QString::fromLocal8Bit(account)));
            return false;
        }
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
    }

    // Only folders of the account the server runs as are looked at; they are ended before this
    // process creates its own.
    for (const QString &left : ServerFolder::abandoned(QStringLiteral("pg"), m_dropPrivileges ? m_uid : geteuid()))
        stopAbandoned(left);

    QString error;
    if (!m_folder.create(QStringLiteral("pg"), &error)) {
        setError(error);
        return false;
    }
    const QByteArray dir = QFile::encodeName(folder());
    // initdb and pg_ctl, run as the account, must be able to write inside the folder.
    if (m_dropPrivileges && chown(dir.constData(), m_uid, m_gid) != 0) {
        setError(QStringLiteral("Cannot hand %1 to the PostgreSQL account").arg(folder()));
        return false;
    }
    // From here on the cluster ends with this process, however it ends.
    std::optional<ServerWatchdog::Account> account;
    // The watchdog learns the account only when privileges are dropped, and it is armed before any
    // server process exists.
    if (m_dropPrivileges)
        account = ServerWatchdog::Account{m_uid, m_gid};
    if (!m_watchdog.startEnding(folder(), account, &error)) {
        setError(error);
        return false;
    }

    // A fresh 128-bit random password for each start, in hex digits without braces or dashes.
    m_password = QUuid::createUuid().toString(QUuid::Id128);
    const QString pwFile = folder() + QStringLiteral("/pw");
    {
        QFile f(pwFile);
        // Permissions are narrowed to the owner before the password is written into the file.
        if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || f.write(m_password.toUtf8() + '\n') < 0) {
            setError(QStringLiteral("Cannot write the password file"));
            return false;
        }
    }
    // initdb runs as the account and must be able to read the password file.
    if (m_dropPrivileges && chown(QFile::encodeName(pwFile).constData(), m_uid, m_gid) != 0) {
        setError(QStringLiteral("Cannot hand the password file to the PostgreSQL account"));
        return false;
    }

    QString output;
    // The superuser gets user() with the password from the file, and scram-sha-256 applies to
    // every connection, so each client must give the password.
    if (!runTool(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), dataDirectory(), QStringLiteral("-U"), user(),
                  QStringLiteral("--pwfile=") + pwFile, QStringLiteral("-A"), QStringLiteral("scram-sha-256"),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                  QStringLiteral("--no-sync")},
                 &output)) {
        setError(QStringLiteral("initdb failed: %1").arg(output));
        return false;
    }
    // The password stays only in memory once initdb has stored it.
    QFile::remove(pwFile);

    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (startOnce())
            return true;
    }
    return false;
}

bool PgCluster::startOnce()
{
    // The port can be taken between this choice and pg_ctl start, which is why start() retries.
    m_port = test::freeLoopbackPort();
    if (m_port <= 0) {
        setError(QStringLiteral("No free loopback port"));
        return false;
    }
    // The settings go into the configuration file rather than a shell-parsed
    // option string. A later line wins, so each attempt just appends.
    QFile conf(dataDirectory() + QStringLiteral("/postgresql.conf"));
    if (!conf.open(QIODevice::Append | QIODevice::Text)) {
        setError(QStringLiteral("Cannot write postgresql.conf"));
        return false;
    }
    // Unix sockets go into the private folder, quoted for paths that hold quotes, so no shared
    // socket directory is used.
    const QString settings = QStringLiteral("\nport = %1\n"
                                            "listen_addresses = '127.0.0.1'\n"
                                            "unix_socket_directories = %2\n"
                                            "max_connections = 100\n"
                                            "max_prepared_transactions = 4\n"
                                            "shared_buffers = 16MB\n"
                                            "fsync = off\n"
                                            "synchronous_commit = off\n"
                                            "full_page_writes = off\n")
                                 .arg(m_port)
                                 .arg(quoteConf(folder()));
    conf.write(settings.toUtf8());
    conf.close();

    QString output;
    // -w -t 60 makes pg_ctl return only once the server accepts connections or 60 seconds pass.
    if (!runTool(QStringLiteral("pg_ctl"),
                 {QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                  QStringLiteral("-D"), dataDirectory(), QStringLiteral("-l"), folder() + QStringLiteral("/server.log")},
                 &output)) {
        QFile log(folder() + QStringLiteral("/server.log"));
        log.open(QIODevice::ReadOnly);
        // The error carries both pg_ctl's output and the server log, where a port clash is
        // reported.
        setError(QStringLiteral("pg_ctl start failed: %1 %2").arg(output, QString::fromLocal8Bit(log.readAll())));
        // Ends a half-started server before the next attempt appends another port.
        runTool(QStringLiteral("pg_ctl"), {QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("immediate"),
                                           QStringLiteral("-D"), dataDirectory()},
                nullptr);
        return false;
    }
    m_running = true;
    return true;
}

void PgCluster::stop()
{
    // A fast stop is tried first and an immediate one only if it fails; m_running is cleared
    // either way.
    if (m_running) {
        const QStringList base{QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-t"),
                               QStringLiteral("30"), QStringLiteral("-D"), dataDirectory(), QStringLiteral("-m")};
        if (!runTool(QStringLiteral("pg_ctl"), base + QStringList{QStringLiteral("fast")}, nullptr))
            runTool(QStringLiteral("pg_ctl"), base + QStringList{QStringLiteral("immediate")}, nullptr);
        m_running = false;
    }
    // The folder is removed and the watchdog released even when no server ran, as on a failed
    // start().
    m_folder.remove();
    m_watchdog.release();
}

void PgCluster::stopAbandoned(const QString &left)
{
    // Not pg_ctl: it signals whatever pid the lock file names by then.
    FolderProcesses(left).end(kLeftStopMs);
    // As the account that owns it: the folder is that account's to change.
    runAsAccount(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), QStringLiteral("--"), left}, QDir::tempPath(),
                 nullptr);
}

QVariantMap PgCluster::connectionRecord(const QString &dbname) const
{
    // Before start() the port is 0 and the password is empty.
    return {{QStringLiteral("type"), QStringLiteral("remote")},
            {QStringLiteral("host"), host()},
            {QStringLiteral("port"), m_port},
            {QStringLiteral("user"), user()},
            {QStringLiteral("password"), m_password},
            {QStringLiteral("dbname"), dbname},
            {QStringLiteral("db_connection"), 10},
            {QStringLiteral("instance_name"), QStringLiteral("test")}};
}

namespace {

PGconn *connectTo(const PgCluster &cluster, const QString &dbname)
{
    // The byte arrays keep the strings alive until PQconnectdbParams returns; expand_dbname 0
    // takes dbname literally, and the connection waits at most 10 seconds.
    const QByteArray host = cluster.host().toUtf8();
    const QByteArray port = QByteArray::number(cluster.port());
    const QByteArray user = cluster.user().toUtf8();
    const QByteArray password = cluster.password().toUtf8();
    const QByteArray db = dbname.toUtf8();
    const char *keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char *values[] = {host.constData(), port.constData(), user.constData(), password.constData(),
                            db.constData(), "10", nullptr};
    return PQconnectdbParams(keys, values, 0);
}

} // namespace

QVector<QStringList> PgCluster::query(const QString &dbname, const QString &sql)
{
    // An empty result means a failure, a command that returns no rows, or a query with no rows;
    // only a failure sets lastError().
    QVector<QStringList> rows;
    PGconn *conn = connectTo(*this, dbname);
    if (PQstatus(conn) != CONNECTION_OK) {
        setError(QString::fromUtf8(PQerrorMessage(conn)));
        PQfinish(conn);
        return rows;
    }
    // With several statements in sql, PQexec returns the last statement's result.
    PGresult *result = PQexec(conn, sql.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
        for (int r = 0; r < PQntuples(result); ++r) {
            QStringList row;
            for (int c = 0; c < PQnfields(result); ++c)
                row.append(PQgetisnull(result, r, c) ? QString() : QString::fromUtf8(PQgetvalue(result, r, c)));
            rows.append(row);
        }
    } else if (status != PGRES_COMMAND_OK) {
        setError(QString::fromUtf8(PQresultErrorMessage(result)));
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
}

bool PgCluster::exec(const QString &dbname, const QString &sql)
{
    PGconn *conn = connectTo(*this, dbname);
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
        setError(QString::fromUtf8(PQerrorMessage(conn)));
    } else {
        PGresult *result = PQexec(conn, sql.toUtf8().constData());
        ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        if (!ok)
            setError(QString::fromUtf8(PQresultErrorMessage(result)));
        PQclear(result);
    }
    PQfinish(conn);
    return ok;
}

bool PgCluster::runClient(const QString &tool, const QStringList &arguments)
{
    // Runs as the test process itself, not as the cluster's account, so the output file belongs to
    // the test.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Never on a command line, where any account could read it.
    environment.insert(QStringLiteral("PGPASSWORD"), m_password);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(m_binDir + QLatin1Char('/') + tool,
                  QStringList{QStringLiteral("-h"), host(), QStringLiteral("-p"), QString::number(m_port),
                              QStringLiteral("-U"), user()}
                      + arguments);
    const bool finished = process.waitForStarted(kToolTimeoutMs) && process.waitForFinished(kToolTimeoutMs);
    if (!finished)
        process.kill();
    process.waitForFinished(5000);
    const bool ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        setError(tool + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()));
    return ok;
}

bool PgCluster::dump(const QString &dbname, const QString &file)
{
    // -Fc writes PostgreSQL's custom archive format, which pg_restore reads back.
    return runClient(QStringLiteral("pg_dump"), {QStringLiteral("-Fc"), QStringLiteral("-f"), file, dbname});
}

bool PgCluster::restore(const QString &dbname, const QString &file)
{
    // --clean --if-exists drops each object before recreating it, without failing on objects that
    // are missing.
    return runClient(QStringLiteral("pg_restore"),
                     {QStringLiteral("--clean"), QStringLiteral("--if-exists"), QStringLiteral("-d"), dbname, file});
}

bool PgCluster::runSqlFile(const QString &dbname, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(QStringLiteral("Cannot read %1").arg(path));
        return false;
    }
    // The whole file goes to exec() as one text and runs through PQexec, so psql meta-commands in
    // it fail.
    return exec(dbname, QString::fromUtf8(file.readAll()));
}

bool PgCluster::createDatabase(const QString &name)
{
    // This connection serves only to quote the name; CREATE DATABASE runs afterwards on a fresh
    // connection through exec().
    PGconn *conn = connectTo(*this, QStringLiteral("postgres"));
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
        setError(QString::fromUtf8(PQerrorMessage(conn)));
        PQfinish(conn);
        return false;
    }
    const QByteArray raw = name.toUtf8();
    // Quoting keeps a name such as a"b intact as "a""b". If quoting fails, false is returned
    // without setting lastError().
    char *quoted = PQescapeIdentifier(conn, raw.constData(), size_t(raw.size()));
    PQfinish(conn);
    if (!quoted)
        return false;
    const QString statement = QStringLiteral("CREATE DATABASE %1").arg(QString::fromUtf8(quoted));
    PQfreemem(quoted);
    return exec(QStringLiteral("postgres"), statement);
}

namespace {
// Owned by PgClusterEnvironment: created in SetUp and deleted in TearDown.
PgCluster *sharedCluster = nullptr;
}

void PgClusterEnvironment::SetUp()
{
    sharedCluster = new PgCluster;
    // A failed start still leaves the cluster allocated, so TearDown deletes it and removes its
    // folder.
    ASSERT_TRUE(sharedCluster->start()) << sharedCluster->lastError().toStdString();
}

void PgClusterEnvironment::TearDown()
{
    delete sharedCluster;
    sharedCluster = nullptr;
}

PgCluster &PgClusterEnvironment::cluster()
{
    // Valid only between SetUp and TearDown; outside them sharedCluster is null.
    return *sharedCluster;
}

} // namespace test
