// The local cluster and its service: creation, configuration, start, stop.
#include "core/postgres/postgresservice.h"

#include "common/base/fileutils.h"
#include "core/postgres/pgconnection.h"
#include "core/postgres/postgresprocess.h"
#include "platform/files/files.h"
#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/clustermaking.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/clustersocket.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/toolpasswordfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

#include <optional>

// Resources of a static library are linked in only when asked for by name.
static void initPostgresResources()
{
    Q_INIT_RESOURCE(postgres);
}

namespace vrk::core {

namespace {

constexpr int statusWaitMs = 30000;
constexpr int startWaitSeconds = 60;
constexpr int stopWaitSeconds = 60;
// For each signal to a making left running, which a SIGKILL ends at once.
constexpr int makingStopWaitMs = 5000;

// A configuration text value: single quotes, quotes and backslashes doubled.
// A line break cannot be written safely and is refused.
std::optional<QString> quotedSetting(const QString &value)
{
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) || value.contains(QChar(0)))
        return std::nullopt;
    QString quoted = value;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

platform::PostgresServiceControl serviceControl(const QString &dataPath, const QDir &postgresDir)
{
    return platform::PostgresServiceControl(PostgresService::serviceName, QFileInfo(dataPath).absolutePath(),
                                            postgresDir.absolutePath());
}

bool isThere(const QString &path)
{
    return platform::entryAt(path, platform::Links::Refuse).type != platform::EntryType::Missing;
}

// The mark of a cluster that initdb is making, "pg_data.creating" in the
// data folder: the holder's name ("pg_data.new" beside the cluster's name,
// or "pg_data" itself when that is an empty volume filled in place) and a
// token drawn for this making. initdb fills ".initdb-<token>" in the holder,
// a name only this making gives, so a later start knows what it left by
// finding that folder, never by numbers another folder or volume may share.
// Written and synced before anything is made and removed once the cluster is
// whole, so a holder cut short before that folder was made in it is empty.
class CreationMark
{
public:
    explicit CreationMark(const QString &dataFolder)
        : m_dataFolder(dataFolder), m_path(QDir(dataFolder).absoluteFilePath(QStringLiteral("pg_data.creating")))
    {
        const QStringList words = readWords();
        const bool namesAHolder =
            words.value(0) == QLatin1String("pg_data") || words.value(0) == QLatin1String("pg_data.new");
        if (words.size() == 2 && namesAHolder
            && QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(words.at(1)).hasMatch()) {
            m_holder = words.at(0);
            m_token = words.at(1);
        }
    }

    bool present() const { return isThere(m_path); }
    // Names a making: the mark was whole.
    bool valid() const { return !m_token.isEmpty(); }
    // "pg_data" or "pg_data.new".
    QString holderName() const { return m_holder; }
    QString holder() const { return QDir(m_dataFolder).absoluteFilePath(m_holder); }
    // The folder initdb fills, in the holder or (once the holder took the
    // cluster's name) in the cluster folder.
    QString makingIn(const QString &folder) const
    {
        return QDir(folder).absoluteFilePath(QStringLiteral(".initdb-") + m_token);
    }

    // A fresh token for a making in holder, on disk before the call returns.
    bool write(const QString &holderName, QString *error)
    {
        const QString token = QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
        if (platform::replaceFile(m_path, (holderName + QLatin1Char(' ') + token).toUtf8() + '\n', 0600,
                                  platform::Durability::Synced, error)
            != platform::FileReplace::Replaced)
            return false;
        m_holder = holderName;
        m_token = token;
        return true;
    }

    bool remove() const { return platform::removeEntry(m_path) || !present(); }

private:
    QStringList readWords() const
    {
        QByteArray content;
        if (platform::readRegularFile(m_path, platform::Links::Refuse, 4096, &content) != platform::FileRead::Read)
            return {};
        return QString::fromUtf8(content).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }

    QString m_dataFolder;
    QString m_path;
    QString m_holder;
    QString m_token;
};

// The server's own reason for refusing to start, from pg_ctl's output:
// its FATAL or PANIC line and the DETAIL and HINT after it, without the
// log line prefix; empty when it gave none.
QString serverRefusal(const QString &output)
{
    static const QRegularExpression line(QStringLiteral("\\b(FATAL|PANIC|DETAIL|HINT):\\s+(.*)$"));
    QStringList parts;
    bool refused = false;
    for (const QString &text : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text.trimmed());
        if (!match.hasMatch())
            continue;
        const QString severity = match.captured(1);
        refused = refused || severity == QLatin1String("FATAL") || severity == QLatin1String("PANIC");
        if (refused)
            parts << severity + QStringLiteral(": ") + match.captured(2).trimmed();
    }
    return parts.join(QStringLiteral(" ")).left(2000);
}

bool isFolder(const QString &path)
{
    return platform::entryAt(path, platform::Links::Refuse).type == platform::EntryType::Directory;
}

} // namespace

QProcessEnvironment PostgresService::toolEnvironment() const
{
    QStringList entries;
    const QString current = QString::fromLatin1(qgetenv("LD_LIBRARY_PATH"));
    for (const QString &entry : current.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        entries << entry;
    entries << m_postgresDir.absoluteFilePath(QStringLiteral("lib"));

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), entries.join(QLatin1Char(':')));
    return environment;
}

bool PostgresService::settleUnfinishedCluster()
{
    const QString dataFolder = QFileInfo(m_dataPath).absolutePath();
    const QString aside = m_dataPath + QStringLiteral(".new");
    const CreationMark mark(dataFolder);
    const auto cleanupFailed = [&](const QString &path) {
        log(QStringLiteral("Could not cleanup postgres data folder"), path, Error);
        m_initError = QStringLiteral("Could not cleanup postgres data folder %1").arg(path);
        return false;
    };
    // What a making left is in the tools' account's folders: a look that
    // cannot enter them would take the making's folder for missing.
    if (mark.valid()) {
        const QString missing = platform::PostgresAccount::forTools().missingCapability();
        if (!missing.isEmpty())
            return refuse(QStringLiteral("The database cluster that the first start began in %1 cannot be looked "
                                         "into: %2")
                              .arg(dataFolder, missing));
    }
    // A making cut short may still run there (a single-user server that
    // finishes its input, one an older build left), and its server, if it
    // was killed, left its shared memory: both end before the folder goes.
    const auto endMaking = [&](const QString &making) {
        const platform::ClusterMaking::Found found = platform::ClusterMaking::find({making});
        if (!found.undecided.isEmpty()) {
            const platform::ClusterMaking::Process &first = found.undecided.constFirst();
            return refuse(QStringLiteral("The database cluster that the first start began in %1 may still be made "
                                         "by process %2, which could not be told from another process (%3): start "
                                         "with the rights to look at the account's processes (root with "
                                         "CAP_SYS_PTRACE, /proc without hidepid)")
                              .arg(making)
                              .arg(first.pid)
                              .arg(first.why));
        }
        if (!found.ours.isEmpty()) {
            QStringList running;
            for (const platform::ClusterMaking::Process &process : found.ours)
                running << QStringLiteral("process %1 (%2)").arg(process.pid).arg(process.title);
            log(QStringLiteral("The making of the cluster that an earlier start began still runs; it is ended"),
                running.join(QStringLiteral(", ")));
            QString error;
            if (!platform::ClusterMaking::stop(found, makingStopWaitMs, &error))
                return refuse(QStringLiteral("The making of the database cluster that an earlier start began in %1 "
                                             "could not be ended: %2; end it as root, then start again")
                                  .arg(making, error));
        }
        QString note;
        const platform::ClusterMaking::Removal removal = platform::ClusterMaking::removeSharedMemory(making, &note);
        if (removal == platform::ClusterMaking::Removal::Removed)
            log(QStringLiteral("Removed the shared memory of a making cut short"), note);
        else if (removal == platform::ClusterMaking::Removal::Kept)
            log(QStringLiteral("The shared memory a making cut short named is kept"), note, Error);
        return true;
    };
    if (mark.valid() && isFolder(mark.holder()) && isFolder(mark.makingIn(mark.holder()))) {
        // initdb or the moves after it were cut short: all the holder holds
        // came from this making, since it was empty or made for it.
        if (!endMaking(mark.makingIn(mark.holder())))
            return false;
        if (mark.holderName() == QLatin1String("pg_data.new")) {
            QString error;
            if (!removeDirectory(aside, error))
                return cleanupFailed(aside);
        } else {
            for (const QString &name : QDir(m_dataPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                                  | QDir::NoDotAndDotDot)) {
                const QString path = QDir(m_dataPath).absoluteFilePath(name);
                if (!platform::removeFolderTree(path) || (isThere(path) && !platform::removeEntry(path)))
                    return cleanupFailed(path);
            }
        }
    } else if (mark.valid() && mark.holderName() == QLatin1String("pg_data.new")
               && isFolder(mark.makingIn(m_dataPath))) {
        // Cut short after the whole cluster took its name: only the emptied
        // folder initdb worked in is left over.
        if (!endMaking(mark.makingIn(m_dataPath)))
            return false;
        if (!platform::removeFolderTree(mark.makingIn(m_dataPath)))
            return cleanupFailed(mark.makingIn(m_dataPath));
    } else if (mark.valid() && mark.holderName() == QLatin1String("pg_data.new") && isFolder(aside)
               && isDirectoryEmpty(aside)) {
        // Cut short between the holder and initdb's folder in it (a power
        // cut, a start that lacked a capability there). The mark went to disk
        // before the holder was made, while nothing but such a leftover was at
        // its name, so it names the making meant to fill this folder; and a
        // folder without any entry holds nothing anybody could lose. The next
        // making takes it as it is.
        return true;
    } else {
        // Somebody's own cluster, or one restored by hand, is not ours to
        // remove. A mark whose making is nowhere to be found proves nothing
        // and stays: the volume that holds it may only be unmounted now.
        if (isThere(aside))
            return refuse(QStringLiteral("The folder %1 was not made by this installation's core, which makes its "
                                         "cluster there; move it away or remove it, then start again")
                              .arg(aside));
        return true;
    }
    if (!mark.remove())
        return cleanupFailed(dataFolder);
    return true;
}

// initdb fills a folder of a name only this making gives (CreationMark) in
// a holder: "pg_data.new" beside the cluster's name, or the cluster folder
// itself when it is an empty volume mounted there. Once initdb has ended
// well, the cluster's entries move up into the holder, the holder beside
// takes the cluster's name, and the emptied folder and the mark go, in that
// order: a making cut short at any point (a stop, SIGKILL, a power cut)
// leaves either the token's folder, which the next first set-up's start
// finds and makes anew (settleUnfinishedCluster), an empty holder, which the
// next making takes, or a whole cluster.
bool PostgresService::createCluster()
{
    const QString dataFolder = QFileInfo(m_dataPath).absolutePath();
    // Without it initdb's folder could not be made in the holder, nor the
    // cluster moved up out of it: nothing is begun.
    const QString missing = platform::PostgresAccount::forTools().missingCapability();
    if (!missing.isEmpty())
        return refuse(QStringLiteral("The database cluster %1 cannot be made: %2").arg(m_dataPath, missing));
    platform::ToolPasswordFile passwordFile(m_info.password.toUtf8(), dataFolder);
    if (!passwordFile.isValid())
        return refuse(QStringLiteral("The database cluster %1 cannot be made: %2").arg(m_dataPath, passwordFile.error()));

    log(QStringLiteral("Creating postgres database cluster for the first time..."));

    const bool inPlace = isThere(m_dataPath);
    const QString holder = inPlace ? m_dataPath : m_dataPath + QStringLiteral(".new");
    CreationMark mark(dataFolder);
    QString error;
    const auto failed = [&](const QString &detail) {
        log(QStringLiteral("Can not create database cluster for the first time"), detail, Error);
        m_initError = QStringLiteral("Can not create database cluster for the first time: %1").arg(detail);
        return false;
    };
    platform::FileHandle holderFolder;
    if (!mark.write(QFileInfo(holder).fileName(), &error)
        || !platform::PostgresServiceControl::prepareClusterFolder(holder, &error, &holderFolder))
        return failed(error);
    // The holder is the account's from here on, and it may put a link where
    // initdb's folder goes: that folder is made through the holder's handle
    // and changed through its own, never by a path looked up again.
    const QString target = mark.makingIn(holder);
    if (!platform::ClusterFiles::prepareFolder(holderFolder.descriptor(), target,
                                               platform::ClusterFiles::Existing::Refuse, &error)
             .isOpen())
        return failed(error);

    PostgresProcess process;
    // Entered as root before the account is: never a folder the account owns.
    process.setWorkingDirectory(m_postgresDir.exists() ? m_postgresDir.absolutePath() : QDir::rootPath());
    // Its folder is worth nothing without this run, and the folder it works
    // in tells a later start (or --stop-leftovers) that it is this making.
    process.endWithStarter(true);
    process.setAccountWorkingDirectory(target);
    process.setProcessEnvironment(toolEnvironment());
    process.start(m_initdbPath,
                  {QStringLiteral("-D"), target, QStringLiteral("--username=%1").arg(m_info.user),
                   QStringLiteral("--pwfile=%1").arg(passwordFile.path()), QStringLiteral("--encoding=UTF8"),
                   QStringLiteral("-A"), QStringLiteral("scram-sha-256")});
    process.waitForStarted(5000);
    if (process.state() != QProcess::Running) {
        process.waitForFinished(1000);
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        return failed(output.isEmpty() ? process.errorString() : output);
    }
    // Its half-made folder is worth nothing: a stop ends initdb too.
    bool stopped = false;
    while (process.state() != QProcess::NotRunning) {
        if (!stopped && stopRequested()) {
            stopped = true;
            process.terminate();
        }
        process.waitForFinished(100);
    }
    passwordFile.remove();
    if (stopped)
        return false;

    const QString errorText = QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return failed(errorText.isEmpty() ? QString::fromUtf8(process.readAllStandardOutput()) : errorText);
    QString note;
    const bool moved = platform::ClusterFiles::moveEntriesUp(target, &error, &note);
    if (!note.isEmpty())
        log(note, target, Info);
    if (!moved)
        return failed(error);
    if (!inPlace && !platform::ClusterFiles::moveFolder(holder, m_dataPath, &error))
        return failed(error);
    const QString emptied = mark.makingIn(m_dataPath);
    if (!platform::removeFolderTree(emptied) || isThere(emptied))
        return failed(emptied);
    if (!mark.remove())
        return failed(dataFolder);
    if (errorText.isEmpty())
        log(QStringLiteral("Creating postgres database cluster successful"));
    else
        log(errorText);
    return true;
}

QString PostgresService::readConfigTemplate()
{
    initPostgresResources();
    QFile file(QStringLiteral(":/postgres.tpl"));
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Opened Postgres config file template fail"));
        return QString();
    }
    log(QStringLiteral("Opened Postgres config file template"));
    return QString::fromLatin1(file.readAll());
}

// The bundled installation's folder when there is one. A server from the
// system's installation gets an empty folder of the cluster's own instead,
// since the server refuses to start when the folder is missing.
QString PostgresService::includeDirectory()
{
    if (m_postgresDir.exists())
        return m_postgresDir.absolutePath();
    const QString folder = QDir(m_dataPath).absoluteFilePath(QStringLiteral("conf.d"));
    QString ignored;
    platform::ClusterFiles::makeFolder(folder, &ignored);
    return folder;
}

bool PostgresService::writePostgresConf()
{
    QString text = readConfigTemplate();
    const QString path = m_dataPath + QDir::separator() + QStringLiteral("postgresql.conf");

    QString timeZone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    if (timeZone.isEmpty())
        timeZone = QStringLiteral("UTC");
    const std::optional<QString> logDirectory = quotedSetting(m_dataPath + QStringLiteral("/log"));
    const std::optional<QString> zone = quotedSetting(timeZone);
    const std::optional<QString> includeDir = quotedSetting(includeDirectory());
    if (!logDirectory || !zone || !includeDir) {
        log(QStringLiteral("Can't create postgres config file"), QStringLiteral("a value holds a line break"),
            Error);
        return false;
    }
    const QMap<QString, QString> values{
        {QStringLiteral("%MAXCONNECTION%"), QStringLiteral("100")},
        {QStringLiteral("%SHAREBUFFER%"), QStringLiteral("128MB")},
        {QStringLiteral("%OS%"), QStringLiteral("posix")},
        {QStringLiteral("%MAXWALSIZE%"), QStringLiteral("1GB")},
        {QStringLiteral("%MINWALSIZE%"), QStringLiteral("80MB")},
        {QStringLiteral("%LODDICTIONARY%"), *logDirectory},
        {QStringLiteral("%TIMEZONE%"), *zone},
        {QStringLiteral("%INCLUDEDIR%"), *includeDir},
        {QStringLiteral("%PG_PORT%"), QString::number(m_info.port)},
    };

    // One pass, so that a value holding a placeholder's name is not replaced again.
    static const QRegularExpression placeholder(QStringLiteral("%[A-Z_]+%"));
    QString result;
    int last = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const auto value = values.constFind(match.captured());
        if (value == values.constEnd())
            continue;
        result += text.midRef(last, match.capturedStart() - last);
        result += *value;
        last = match.capturedEnd();
    }
    result += text.midRef(last);

    // The folder belongs to the tools' account: whatever it put at the name
    // (a link, a FIFO, another name of a file) is replaced, never written
    // through; only a regular file with one name that already holds this
    // text is kept, so a start right after the set-up writes nothing. A
    // short write (a full disk) leaves a configuration the server would
    // misread; it is a failure, not a set-up that went well.
    const QByteArray content = result.toUtf8();
    QByteArray existing;
    QString error;
    if (platform::ClusterFiles::read(path, content.size() + 1, existing, &error) && existing == content)
        return true;
    if (!platform::ClusterFiles::replace(path, content, &error)) {
        log(QStringLiteral("Can't create postgres config file"), error, Error);
        m_initError = QStringLiteral("Can't create postgres config file: %1").arg(error);
        return false;
    }
    return true;
}

bool PostgresService::startService()
{
    // The write replaces whatever is at the name; one the set-up wrote a
    // moment ago is kept as it is.
    if (!writePostgresConf())
        return false;

    // A server that did not answer at all would not answer for another
    // database either.
    const platform::PostgresLoginResult running = logIn(QStringLiteral("postgres"));
    if (running.loggedIn()
        || (running.outcome == platform::PostgresLoginResult::Outcome::Failed && testConnection(m_databaseName))) {
        log(QStringLiteral("Postgres server is already started"));
        return true;
    }
    if (stopRequested())
        return false;

    log(QStringLiteral("Starting quorvex postgresql service..."));
    platform::PostgresServiceControl control = serviceControl(m_dataPath, m_postgresDir);
    const platform::ToolRun run = control.start(startWaitSeconds);
    QString refusal;
    if (!run.succeeded()) {
        refusal = serverRefusal(run.output);
        log(QStringLiteral("Postgres service start output"), (run.errorOutput + QLatin1Char(' ') + run.output).trimmed(),
            Error);
        if (refusal.isEmpty())
            refusal = run.errorOutput.simplified();
    }
    // pg_ctl never ran: no server is on its way to be waited for.
    if (!run.started) {
        if (stopRequested())
            return false;
        log(QStringLiteral("The PostgreSQL server was not started"), refusal, Error);
        m_initError = QStringLiteral("The PostgreSQL server of %1 was not started: %2").arg(m_dataPath, refusal);
        return false;
    }

    // Each test is a full log-in; the last one's answer is the result.
    const platform::PostgresLoginResult last =
        waitForLogin(m_wait.startRetries, m_wait.startSleepMs, m_wait.startLimitMs);
    m_startedHere = true;
    if (last.loggedIn()) {
        log(QStringLiteral("Starting postgres service successful"));
    } else if (!stopRequested()) {
        // Where the server refused to start, its own reason is the one to read.
        const QString reason =
            refusal.isEmpty() ? last.error : QStringLiteral("%1; the server did not start: %2").arg(last.error, refusal);
        log(QStringLiteral("Failed to connect to postgres server, giving up"), reason, Error);
        m_initError = QStringLiteral("Failed to connect to postgres server, giving up: %1").arg(reason);
    }
    return last.loggedIn();
}

qint64 PostgresService::longestStopMs()
{
    return platform::PostgresServiceControl::stopClusterLongestMs(ConnectionWait().stopWaitSeconds)
        + platform::PostgresServiceControl::kForceKillWaitMs;
}

void PostgresService::stopService()
{
    m_stopFailure.clear();
    if (m_dataPath.isEmpty())
        return;
    platform::PostgresServiceControl control = serviceControl(m_dataPath, m_postgresDir);
    // The installation's own cluster, whoever started it: one started by
    // hand and taken by this start is not registered, and killing it would
    // leave it to crash recovery at the next start.
    const platform::ToolRun stop = platform::PostgresServiceControl::stopCluster(
        m_postgresDir.absolutePath(), m_dataPath, qMax(1, m_wait.stopWaitSeconds));
    const QString account = platform::PostgresAccount::forTools().isActive()
        ? platform::PostgresAccount::forTools().name()
        : QStringLiteral("that runs it");
    if (!stop.succeeded()) {
        log(QStringLiteral("Postgres service stop output"), (stop.output + QLatin1Char(' ') + stop.errorOutput).trimmed(),
            Error);
        // The last resort, for the proven server alone.
        const platform::ClusterServer::Look look = platform::ClusterServer::look(m_dataPath);
        if (look.recordUnreadable) {
            log(QStringLiteral("Could not read the server's process id file"), look.why, Error);
            m_stopFailure = QStringLiteral("whether the PostgreSQL server of %1 still runs is unknown: its process id "
                                           "file could not be read (%2), and nothing was signalled; see whether a "
                                           "server runs on the folder and stop it as the account %3 (pg_ctl stop -D "
                                           "%1), then start again")
                                .arg(m_dataPath, look.why, account);
        } else if (look.proof == platform::ClusterServer::Proof::Server) {
            const platform::ToolRun kill = platform::PostgresServiceControl::forceKill(look.pid, m_dataPath);
            log(QStringLiteral("Forcibly kill postgres service process. PID: %1.").arg(look.pid), kill.output, Error);
            if (kill.exitCode != 0)
                m_stopFailure = QStringLiteral("the PostgreSQL server of %1 (process %2) could not be ended: %3; end "
                                               "it and its processes (kill -KILL %2, as root with CAP_KILL or as the "
                                               "account %4), then start again")
                                    .arg(m_dataPath)
                                    .arg(look.pid)
                                    .arg(kill.output, account);
        } else if (look.proof == platform::ClusterServer::Proof::Unknown) {
            // pg_ctl stop signals whatever the file names, which may by
            // now be another cluster's server: the advice checks first.
            m_stopFailure = QStringLiteral("the PostgreSQL server of %1 may still run as process %2, which could not "
                                           "be told from another process (%3), so nothing was signalled; the pid "
                                           "may now be another cluster's server, which pg_ctl stop -D %1 would "
                                           "stop: run --stop-leftovers as root with CAP_SYS_PTRACE and a /proc "
                                           "without hidepid, which stops only a proven server, or stop it as the "
                                           "account %4 (pg_ctl stop -D %1) only once readlink /proc/%2/cwd, run "
                                           "so, names %1, then start again")
                                .arg(m_dataPath)
                                .arg(look.pid)
                                .arg(look.why, account);
        } else if (stop.output.contains(QLatin1String("still runs after SIGKILL"))) {
            // The server ended; a process of its own did not.
            m_stopFailure = QStringLiteral("%1; end it (kill -KILL, as root with CAP_KILL or as the account %2), then "
                                           "start again")
                                .arg(stop.output.chopped(1), account);
        }
        if (!m_stopFailure.isEmpty())
            log(QStringLiteral("The PostgreSQL server was not seen to stop"), m_stopFailure, Error);
    } else if (!stop.errorOutput.isEmpty()) {
        log(QStringLiteral("Postgres service stop output"), stop.errorOutput, Error);
    }
    if (stop.succeeded()) {
        QString kept;
        if (!platform::ClusterSocket::release(m_dataPath, &kept))
            log(QStringLiteral("The cluster's socket folder was not removed"), kept, Error);
    }
    log(QStringLiteral("Unregister postgres service. Exit code: %1").arg(control.unregisterService()));
}

void PostgresService::unregisterService()
{
    platform::PostgresServiceControl control = serviceControl(m_dataPath, m_postgresDir);
    const platform::ToolRun stop = control.stop(stopWaitSeconds);
    if (!stop.succeeded())
        log(QStringLiteral("Postgres service stop output"), (stop.output + QLatin1Char(' ') + stop.errorOutput).trimmed());
    const int exitCode = control.unregisterService();
    log(QStringLiteral("Unregister postgres service. Exit code: %1").arg(exitCode));
}

// Registration results are not examined: a failed registration shows up as
// a start that does not come up.
void PostgresService::registerLocalService()
{
    platform::PostgresServiceControl control = serviceControl(m_dataPath, m_postgresDir);
    QString error;
    control.registerService(m_dataPath, m_info.port, &error);
    control.setFailureActions(60000, 2, 86400);
    control.setDescription(serviceDescription);
    control.setDisplayName(serviceDisplayName);
}

bool PostgresService::runLocalServerSteps(bool rewriteConfig)
{
    // A start that could not run the tools as their account, or could not
    // see what they start to stop it, begins nothing.
    const QString cannot = platform::PostgresAccount::forTools().cannotRunTools();
    if (!cannot.isEmpty())
        return refuse(QStringLiteral("Nothing of the database cluster %1 is started: %2").arg(m_dataPath, cannot));
    // A password file for initdb that a SIGKILL or a power cut kept from
    // its removal; nothing else removes it.
    platform::ToolPasswordFile::removeLeftovers(QFileInfo(m_dataPath).absolutePath());
    // Everything below would act through it (a removal that leaves it, a
    // chmod that follows it as root) on whatever it points to.
    if (platform::entryAt(m_dataPath, platform::Links::Refuse).type == platform::EntryType::SymbolicLink)
        return refuse(QStringLiteral("The database cluster folder %1 is a symbolic link, which this installation's "
                                     "core does not follow: put the cluster's folder (or mount its volume) at that "
                                     "name, then start again")
                          .arg(m_dataPath));
    // Only a first set-up makes a cluster, so only its start has a making
    // of its own to finish; any other start leaves the mark alone.
    if (firstSetup && !settleUnfinishedCluster())
        return false;
    // Only a folder without any entry, hidden ones included, holds no
    // cluster. It belongs to the tools' account, which may fill it while it
    // goes: the removal walks by folder handles and never follows a link.
    if (!isThere(m_dataPath) || isDirectoryEmpty(m_dataPath)) {
        // The data of an installation set up before is not made anew: an
        // empty cluster would serve as if it were the installation's.
        if (!firstSetup)
            return refuse(QStringLiteral("The database cluster folder %1 of this installation, which was set up "
                                         "before, is %2; no new empty cluster is made in its place: restore the "
                                         "folder (or mount its volume) and start again")
                              .arg(m_dataPath, isThere(m_dataPath) ? QStringLiteral("empty")
                                                                   : QStringLiteral("missing")));
        QString error;
        if (isThere(m_dataPath) && !removeDirectory(m_dataPath, error))
            log(QStringLiteral("Could not cleanup postgres data folder"), m_dataPath);
        if (!createCluster())
            return false;
    }
    if (stopRequested())
        return false;

    // Every start reads and replaces files in the account's folder (the
    // configuration, the socket setting): without the capability to enter
    // it none does, and no server is asked after.
    const QString missing = platform::PostgresAccount::forTools().missingCapability();
    if (!missing.isEmpty())
        return refuse(QStringLiteral("The database cluster %1 cannot be started: %2").arg(m_dataPath, missing));

    // Replaced in one rename, never removed first: a start that cannot
    // write the new one (a root without CAP_CHOWN, a full disk) leaves the
    // cluster one that pg_ctl can still start by hand.
    if (rewriteConfig && !writePostgresConf())
        return false;

    const platform::ToolRun status =
        platform::PostgresServiceControl::status(m_postgresDir.absolutePath(), m_dataPath, statusWaitMs);
    QString statusText = status.output.trimmed();
    if (statusText.isEmpty())
        statusText = status.errorOutput.trimmed();
    statusText.replace(QStringLiteral("\r\n"), QStringLiteral(". "));
    statusText.replace(QLatin1Char('\n'), QStringLiteral(". "));
    log(QStringLiteral("Postgres service status: %1").arg(statusText));

    if (stopRequested())
        return false;

    // pg_ctl takes any live process of the tools' account that the process
    // id file names for the server; after a SIGKILL or a power cut that id
    // may have been given to another process since, or name a dead server
    // nobody has reaped. Only this cluster's own server, proven so, counts
    // as running, and the lock files of one proven gone are removed (the
    // process id file, and those of its sockets, which live in the cluster
    // folder), as the server itself would refuse to start beside them. A
    // process that could not be told from the server keeps its files: the
    // server's own start then refuses a folder truly in use.
    int statusCode = status.finished ? status.exitCode : -1;
    // Which process was taken for the server and why, for the failure of
    // a server that then does not answer.
    QString taken;
    if (statusCode == 0) {
        const platform::ClusterServer::Look look = platform::ClusterServer::look(m_dataPath);
        if (look.proof == platform::ClusterServer::Proof::Server) {
            taken = QStringLiteral("process %1 was taken for this cluster's server: %2").arg(look.pid).arg(look.why);
            log(QStringLiteral("Process %1, which the server's process id file names, is taken as this cluster's "
                               "running server: %2")
                    .arg(look.pid)
                    .arg(look.why),
                m_dataPath);
        } else if (look.isStale() && !look.recordMissing) {
            log(QStringLiteral("The server's process id file names process %1, which is not this cluster's server "
                               "(%2); its lock files are left over from a server that has gone and are removed")
                    .arg(look.pid)
                    .arg(look.why),
                m_dataPath);
            QStringList locks{QDir(m_dataPath).absoluteFilePath(QStringLiteral("postmaster.pid"))};
            // Those of its sockets are in the socket folder, which is
            // looked into only once proven the cluster's.
            const QDir sockets(platform::ClusterSocket::folderOf(m_dataPath));
            if (platform::ClusterSocket::prove(sockets.path(), nullptr)) {
                for (const QString &name :
                     sockets.entryList({QStringLiteral(".s.PGSQL.*.lock")}, QDir::Files | QDir::Hidden))
                    locks << sockets.absoluteFilePath(name);
            }
            for (const QString &file : locks) {
                if (!platform::removeEntry(file) && isThere(file)) {
                    log(QStringLiteral("Could not remove the server's lock file"), file, Error);
                    return false;
                }
            }
            statusCode = 3;
        } else if (look.proof == platform::ClusterServer::Proof::Unknown) {
            // What the look could not see the server itself tells: only the
            // folder's own server runs with this folder as its data.
            QString answer;
            bool servesAnother = false;
            if (serverOfFolderAnswers(answer, &servesAnother)) {
                taken = QStringLiteral("process %1 was taken for this cluster's server: %2").arg(look.pid).arg(answer);
                log(QStringLiteral("The server's process id file names process %1, which could not be told from "
                                   "this cluster's server (%2); %3, so it is taken as this cluster's running server")
                        .arg(look.pid)
                        .arg(look.why, answer),
                    m_dataPath);
            } else if (servesAnother) {
                // Whatever answers there would be taken for this cluster by
                // every log-in after this one.
                return refuse(QStringLiteral("The server's process id file of %1 names process %2, which could not "
                                             "be told from this cluster's server (%3), and %4: another cluster uses "
                                             "this cluster's socket; stop it or move it to a socket of its own, then "
                                             "start again")
                                  .arg(m_dataPath)
                                  .arg(look.pid)
                                  .arg(look.why, answer));
            } else {
                if (stopRequested())
                    return false;
                log(QStringLiteral("The server's process id file names process %1, which could not be told from "
                                   "this cluster's server (%2), and %3; its lock files are kept and the server is "
                                   "started, which refuses a folder in use")
                        .arg(look.pid)
                        .arg(look.why, answer),
                    m_dataPath);
                statusCode = 3;
            }
        }
    }

    // A start that succeeded has just logged in to "postgres": that is the
    // readiness this wait would find.
    bool connected = false;
    if (statusCode == 3) {
        platform::PostgresServiceControl control = serviceControl(m_dataPath, m_postgresDir);
        if (control.isRegistered()) {
            log(QStringLiteral("Unregistering old postgres service..."));
            unregisterService();
        }
        registerLocalService();
        if (!startService())
            return false;
        connected = true;
    } else if (statusCode != 0) {
        const QString reason = statusText.isEmpty() ? QStringLiteral("it gave no answer") : statusText;
        return refuse(QStringLiteral("Whether a server runs on the database cluster %1 is unknown: pg_ctl status "
                                     "ended with %2: %3")
                          .arg(m_dataPath, status.finished ? QString::number(status.exitCode)
                                                           : QStringLiteral("no exit code"),
                               reason));
    } else {
        m_tookRunning = true;
    }

    QString lastError;
    if (!connected) {
        const platform::PostgresLoginResult last =
            waitForLogin(m_wait.readyRetries, m_wait.readySleepMs, m_wait.readyLimitMs);
        connected = last.loggedIn();
        lastError = last.error;
    }
    if (connected) {
        log(QStringLiteral("Postgresql server is ready"));
        return true;
    }
    if (stopRequested())
        return false;
    // Only a server found running gets here, and that one is not ours to
    // restart or stop: whoever started it may still be using it.
    m_leftRunning = true;
    if (!taken.isEmpty())
        lastError += QStringLiteral("; ") + taken;
    log(QStringLiteral("Failed to connect to postgres server, giving up"),
        QStringLiteral("%1; it was running before this start and is left running").arg(lastError), Error);
    m_initError = QStringLiteral("Failed to connect to postgres server, giving up: %1").arg(lastError);
    return false;
}

bool PostgresService::serverOfFolderAnswers(QString &why, bool *servesAnother)
{
    if (servesAnother)
        *servesAnother = false;
    PgConnection db;
    db.setConnectTimeoutMs(m_wait.connectTimeoutMs);
    db.setApplicationName(QStringLiteral("quorvex-core"));
    db.setStopRequest(m_stop);
    const PostgresInfo target = connectionTarget();
    const QString socket = QStringLiteral("%1/.s.PGSQL.%2").arg(target.host).arg(target.port);
    QString error;
    QVector<QStringList> rows;
    if (!db.open(target, QStringLiteral("postgres"), error)
        || !db.query(QStringLiteral("SELECT current_setting('data_directory')"), {}, rows, error)) {
        why = QStringLiteral("the server on the socket %1 did not tell its folder (%2)").arg(socket, error.simplified());
        return false;
    }
    const QString folder = rows.value(0).value(0);
    const QString cluster = QFileInfo(m_dataPath).canonicalFilePath();
    if (cluster.isEmpty() || QFileInfo(folder).canonicalFilePath() != cluster) {
        if (servesAnother)
            *servesAnother = true;
        why = QStringLiteral("the server on the socket %1 serves %2").arg(socket, folder);
        return false;
    }
    why = QStringLiteral("the server on the socket %1 serves this folder").arg(socket);
    return true;
}

platform::PostgresLoginResult PostgresService::waitForLogin(int retries, unsigned long sleepMs, qint64 limitMs)
{
    using Outcome = platform::PostgresLoginResult::Outcome;
    QElapsedTimer timer;
    timer.start();
    platform::PostgresLoginResult last = logIn(QStringLiteral("postgres"));
    for (int retry = 0; (last.outcome == Outcome::Failed || last.outcome == Outcome::NoAnswer) && retry < retries
                        && timer.elapsed() <= limitMs;) {
        if (!pause(sleepMs))
            break;
        ++retry;
        // The server's answer tells a server still starting from one that
        // refuses the account or its password, or one that does not answer.
        log(QStringLiteral("Trying to connect to database, try count: %1").arg(retry), last.error);
        last = logIn(QStringLiteral("postgres"));
    }
    return last;
}

} // namespace vrk::core
