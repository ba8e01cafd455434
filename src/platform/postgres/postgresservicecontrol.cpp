#include "platform/postgres/postgresservicecontrol.h"

#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/clustersocket.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/postgrestools.h"
#include "platform/system/processlook.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QJsonDocument>
#include <QList>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// Quotes a text as a configuration value: single quotes, with quotes and
// backslashes doubled.
QString quoteSetting(const QString &value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The server listens on its Unix socket alone, in the folder ClusterSocket
// proves to its clients (the cluster folder, or a short one of the
// account's where that path is too long for a socket address); never on
// TCP, where any account may bind the port first and take the password.
// Kept in the cluster's automatic settings so that the main configuration
// stays as the product writes it.
bool writeSocketSetting(const QString &clusterFolder, QString *error)
{
    const QString folder = QFileInfo(clusterFolder).absoluteFilePath();
    if (!ClusterSocket::prepare(folder, error))
        return false;
    const QStringList settings{
        QStringLiteral("unix_socket_directories = ") + quoteSetting(ClusterSocket::folderOf(folder)),
        QStringLiteral("listen_addresses = ''"),
    };
    for (const QString &setting : settings) {
        if (setting.contains(QLatin1Char('\n')) || setting.contains(QLatin1Char('\r'))) {
            if (error)
                *error = QStringLiteral("The cluster folder's name holds a line break");
            return false;
        }
    }

    const QString path = QDir(folder).absoluteFilePath(QStringLiteral("postgresql.auto.conf"));
    QStringList lines;
    // The folder belongs to the tools' account: a link there must not make
    // us copy a file it may not read into the folder, and a FIFO must not
    // hold us up. Either is refused; a missing file is simply made.
    QByteArray existing;
    bool missing = false;
    QString readError;
    if (!ClusterFiles::read(path, 1 << 20, existing, &readError, &missing) && !missing) {
        if (error)
            *error = readError;
        return false;
    }
    for (const QString &line : QString::fromUtf8(existing).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(QLatin1String("unix_socket_directories"))
            && !trimmed.startsWith(QLatin1String("listen_addresses")) && !line.isEmpty())
            lines << line;
    }
    lines << settings;

    return ClusterFiles::replace(path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), error);
}

qint64 parentOf(qint64 pid)
{
    processlook::ProcessStat stat;
    int reason = 0;
    return processlook::readStat(pid, stat, &reason) ? stat.parent : -1;
}

// How often a start looks whether the server is up.
constexpr int kReadyPollMs = 5;
// pg_ctl ended once the server is seen ready: how long its end may take.
constexpr int kPgCtlEndMs = 5000;

// What pg_ctl itself waits for, read from the server's lock file: the
// server it launched (its child, started at or after notBefore, in seconds
// since the epoch) accepts connections. A leftover file or another
// server's never counts.
bool serverReady(const QString &clusterFolder, qint64 notBefore, qint64 pgCtlPid)
{
    QByteArray text;
    if (!ClusterFiles::read(QDir(clusterFolder).absoluteFilePath(QStringLiteral("postmaster.pid")), 4096, text,
                            nullptr))
        return false;
    const QList<QByteArray> lines = text.split('\n');
    constexpr int pidLine = 0, startLine = 2, statusLine = 7;
    if (lines.size() <= statusLine || lines.at(statusLine).trimmed() != "ready")
        return false;
    bool pidOk = false;
    bool startOk = false;
    const qint64 pid = lines.at(pidLine).trimmed().toLongLong(&pidOk);
    const qint64 started = lines.at(startLine).trimmed().toLongLong(&startOk);
    return pidOk && startOk && pid > 1 && started >= notBefore && pgCtlPid > 1 && parentOf(pid) == pgCtlPid;
}

ToolRun notRun(const QString &why)
{
    ToolRun run;
    run.errorOutput = why;
    return run;
}

// pg_ctl's output goes to a file in a fresh folder of its own beside the
// registration, private to this account, and both go once it has been read:
// a temporary folder is no place for what a run leaves when it is killed.
// removeLeftovers takes what a SIGKILL or a power cut kept from its removal.
const char kOutputFolderPrefix[] = "quorvex-pgctl-";
const char kOutputFileName[] = "pg_ctl.log";
// When the folder was made, in clock ticks since boot, as /proc/<pid>/stat
// counts a process's start: whatever began before is none of its start's.
const char kMadeAtFileName[] = "made-at";

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

quint64 bootTicksNow()
{
    struct timespec now;
    const long hertz = ::sysconf(_SC_CLK_TCK);
    if (hertz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    // As the kernel counts a start: whole ticks, rounded down.
    return quint64(now.tv_sec) * quint64(hertz) + quint64(now.tv_nsec) / quint64(1000000000 / hertz);
}

class OutputFolder
{
public:
    explicit OutputFolder(const QString &parent)
    {
        QByteArray folder = QFile::encodeName(
            QDir(parent).absoluteFilePath(QLatin1String(kOutputFolderPrefix) + QStringLiteral("XXXXXX")));
        if (!::mkdtemp(folder.data())) {
            m_error = systemError(errno);
            return;
        }
        const FileHandle opened(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // pg_ctl and the server, as the tools' account, work in it: they
        // find their own program by leaving it and coming back, so they must
        // be let in, but neither list nor change it. The mark goes in before
        // anything of the start runs.
        if (!opened.isOpen() || ::fchmod(opened.descriptor(), 0711) != 0
            || !writeMadeAt(opened.descriptor())) {
            m_error = systemError(errno);
            ::unlinkat(opened.descriptor(), kMadeAtFileName, 0);
            ::rmdir(folder.constData());
            return;
        }
        m_folder = QFile::decodeName(folder);
    }
    ~OutputFolder()
    {
        if (!m_folder.isEmpty())
            remove(m_folder, nullptr);
    }
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;

    bool isValid() const { return !m_folder.isEmpty(); }
    QString error() const { return m_error; }
    QString file() const { return QDir(m_folder).absoluteFilePath(QLatin1String(kOutputFileName)); }

    QString path() const { return m_folder; }

    // Folders of this account only, never through a link.
    static QStringList leftovers(const QString &parent)
    {
        const QDir dir(parent);
        const QStringList names = dir.entryList({QLatin1String(kOutputFolderPrefix) + QLatin1Char('*')},
                                                QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
        QStringList folders;
        for (const QString &name : names) {
            const QString folder = dir.absoluteFilePath(name);
            struct stat info;
            if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
                && info.st_uid == ::geteuid())
                folders << folder;
        }
        return folders;
    }

    static void removeLeftovers(const QString &parent)
    {
        for (const QString &folder : leftovers(parent))
            remove(folder, nullptr);
    }

    // When folder was made, from its mark; 0 when it has none (an earlier
    // build's) or it cannot be read.
    static quint64 madeAt(const QString &folder)
    {
        const FileHandle opened(::open(QFile::encodeName(folder).constData(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.isOpen())
            return 0;
        const FileHandle mark(::openat(opened.descriptor(), kMadeAtFileName,
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status;
        if (!mark.isOpen() || ::fstat(mark.descriptor(), &status) != 0 || !ownFile(status))
            return 0;
        char text[32] = {};
        const ssize_t n = ::pread(mark.descriptor(), text, sizeof text - 1, 0);
        bool ok = false;
        const quint64 ticks = n > 0 ? QByteArray(text, int(n)).trimmed().toULongLong(&ok) : 0;
        return ok ? ticks : 0;
    }

    // Removes folder with what it holds, when it is one a start made: a
    // folder of this account (not a link) holding only what a start puts
    // there, each a file of this account. Its
    // entries go by its handle, and it goes by its name only while that
    // name still leads to it. False, with why set and the folder left as
    // it is, otherwise; true when it is gone.
    static bool remove(const QString &folder, QString *why)
    {
        const auto kept = [&](const QString &reason) {
            if (why)
                *why = QStringLiteral("%1 was left as it is: %2").arg(folder, reason);
            return false;
        };
        const QFileInfo info(folder);
        const QByteArray name = QFile::encodeName(info.fileName());
        const FileHandle parent(::open(QFile::encodeName(info.absolutePath()).constData(),
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.isOpen())
            return kept(systemError(errno));
        const FileHandle opened(
            ::openat(parent.descriptor(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.isOpen())
            return errno == ENOENT ? true : kept(systemError(errno));
        struct stat status;
        if (::fstat(opened.descriptor(), &status) != 0)
            return kept(systemError(errno));
        if (status.st_uid != ::geteuid())
            return kept(QStringLiteral("no start of this account made it (it belongs to user %1)").arg(status.st_uid));
        QList<QByteArray> entries;
        {
            const int listed = ::openat(opened.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR *listing = listed < 0 ? nullptr : ::fdopendir(listed);
            if (!listing) {
                const int reason = errno;
                if (listed >= 0)
                    ::close(listed);
                return kept(systemError(reason));
            }
            while (const dirent *entry = ::readdir(listing)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    entries << QByteArray(entry->d_name);
            }
            ::closedir(listing);
        }
        for (const QByteArray &entry : entries) {
            struct stat held;
            const bool ours = (entry == kOutputFileName || entry == kMadeAtFileName)
                && ::fstatat(opened.descriptor(), entry.constData(), &held, AT_SYMLINK_NOFOLLOW) == 0
                && ownFile(held);
            if (!ours)
                return kept(QStringLiteral("it holds %1, which no start puts there").arg(QFile::decodeName(entry)));
        }
        for (const QByteArray &entry : entries) {
            if (::unlinkat(opened.descriptor(), entry.constData(), 0) != 0 && errno != ENOENT)
                return kept(systemError(errno));
        }
        struct stat atName;
        if (::fstatat(parent.descriptor(), name.constData(), &atName, AT_SYMLINK_NOFOLLOW) != 0
            || atName.st_dev != status.st_dev || atName.st_ino != status.st_ino)
            return kept(QStringLiteral("another entry took its name"));
        if (::unlinkat(parent.descriptor(), name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return kept(systemError(errno));
        return true;
    }

private:
    static bool ownFile(const struct stat &status)
    {
        return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
    }

    static bool writeMadeAt(int folder)
    {
        const quint64 ticks = bootTicksNow();
        if (ticks == 0) {
            errno = ENOTSUP;
            return false;
        }
        FileHandle mark(::openat(folder, kMadeAtFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return mark.isOpen() && mark.writeAll(QByteArray::number(ticks) + '\n') && mark.close();
    }

    QString m_folder;
    QString m_error;
};

} // namespace

PostgresServiceControl::PostgresServiceControl(const QString &serviceName, const QString &recordFolder,
                                               const QString &postgresDirectory)
    : m_serviceName(serviceName), m_recordFolder(recordFolder), m_postgresDirectory(postgresDirectory)
{
}

QString PostgresServiceControl::recordPath() const
{
    return QDir(m_recordFolder).absoluteFilePath(m_serviceName + QStringLiteral(".registration"));
}

bool PostgresServiceControl::isRegistered() const
{
    return registration().has_value();
}

std::optional<ServiceRegistration> PostgresServiceControl::registration() const
{
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.read(1 << 20)).object();
    if (object.value(QStringLiteral("service")).toString() != m_serviceName)
        return std::nullopt;
    ServiceRegistration r;
    r.serviceName = m_serviceName;
    r.clusterFolder = object.value(QStringLiteral("cluster_folder")).toString();
    r.port = object.value(QStringLiteral("port")).toInt(-1);
    r.description = object.value(QStringLiteral("description")).toString();
    r.displayName = object.value(QStringLiteral("display_name")).toString();
    r.restartDelayMs = object.value(QStringLiteral("restart_delay_ms")).toInt();
    r.restartCount = object.value(QStringLiteral("restart_count")).toInt();
    r.failureResetSeconds = object.value(QStringLiteral("failure_reset_seconds")).toInt();
    if (r.clusterFolder.isEmpty())
        return std::nullopt;
    return r;
}

bool PostgresServiceControl::writeRegistration(const ServiceRegistration &r, QString *error) const
{
    QJsonObject object;
    object.insert(QStringLiteral("service"), r.serviceName);
    object.insert(QStringLiteral("cluster_folder"), r.clusterFolder);
    object.insert(QStringLiteral("port"), r.port);
    object.insert(QStringLiteral("description"), r.description);
    object.insert(QStringLiteral("display_name"), r.displayName);
    object.insert(QStringLiteral("restart_delay_ms"), r.restartDelayMs);
    object.insert(QStringLiteral("restart_count"), r.restartCount);
    object.insert(QStringLiteral("failure_reset_seconds"), r.failureResetSeconds);

    QDir().mkpath(m_recordFolder);
    QSaveFile file(recordPath());
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool PostgresServiceControl::registerService(const QString &clusterFolder, int port, QString *error)
{
    ServiceRegistration r;
    r.serviceName = m_serviceName;
    r.clusterFolder = QDir(clusterFolder).absolutePath();
    r.port = port;
    return writeRegistration(r, error);
}

bool PostgresServiceControl::setFailureActions(int restartDelayMs, int restartCount, int resetSeconds)
{
    std::optional<ServiceRegistration> r = registration();
    if (!r)
        return false;
    r->restartDelayMs = restartDelayMs;
    r->restartCount = restartCount;
    r->failureResetSeconds = resetSeconds;
    return writeRegistration(*r, nullptr);
}

bool PostgresServiceControl::setDescription(const QString &description)
{
    std::optional<ServiceRegistration> r = registration();
    if (!r)
        return false;
    r->description = description;
    return writeRegistration(*r, nullptr);
}

bool PostgresServiceControl::setDisplayName(const QString &displayName)
{
    std::optional<ServiceRegistration> r = registration();
    if (!r)
        return false;
    r->displayName = displayName;
    return writeRegistration(*r, nullptr);
}

int PostgresServiceControl::unregisterService()
{
    if (!isRegistered())
        return 1;
    return QFile::remove(recordPath()) ? 0 : 1;
}

ToolRun PostgresServiceControl::runPgCtl(const QString &clusterFolder, const QStringList &arguments, int timeoutMs,
                                         bool outputToFile, const std::function<bool(qint64)> &ready) const
{
    const QString pgCtl = PostgresTools::toolPath(m_postgresDirectory, QStringLiteral("pg_ctl"));
    auto process = std::make_unique<PostgresToolProcess>();
    if (!process->account().isValid())
        return notRun(process->account().error());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGDATA"), QDir(clusterFolder).absolutePath());
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(QDir::rootPath());

    // The server inherits pg_ctl's output and keeps it open, so a pipe
    // would never reach its end: catch its early complaints in a file.
    std::unique_ptr<OutputFolder> outputFolder;
    QFile outputFile;
    if (outputToFile) {
        outputFolder = std::make_unique<OutputFolder>(m_recordFolder.isEmpty() ? QDir::tempPath() : m_recordFolder);
        if (!outputFolder->isValid())
            return notRun(QStringLiteral("Cannot create an output file for pg_ctl: %1").arg(outputFolder->error()));
        outputFile.setFileName(outputFolder->file());
        if (!outputFile.open(QIODevice::ReadWrite | QIODevice::NewOnly))
            return notRun(QStringLiteral("Cannot create an output file for pg_ctl: %1").arg(outputFile.errorString()));
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(outputFile.fileName());
        process->setStandardInputFile(QProcess::nullDevice());
        // The server it launches works there until it moves into its
        // cluster folder, so that a stop of what a killed core left knows it
        // by that folder before its process id file can tell.
        process->setWorkingDirectory(outputFolder->path());
    }

    process->start(pgCtl, arguments, QIODevice::ReadWrite);
    ToolRun run;
    if (!process->waitForStarted(30000)) {
        run.errorOutput = QStringLiteral("Cannot run %1: %2").arg(pgCtl, process->errorString());
        return run;
    }
    run.started = true;
    QElapsedTimer timer;
    timer.start();
    bool ended = false;
    bool readyEarly = false;
    while (!ended && !readyEarly && timer.elapsed() < timeoutMs) {
        const int slice = ready ? kReadyPollMs : timeoutMs;
        ended = process->waitForFinished(int(qMin<qint64>(slice, timeoutMs - timer.elapsed())))
            || process->state() == QProcess::NotRunning;
        readyEarly = !ended && ready && ready(process->processId());
    }
    if (readyEarly) {
        run.finished = true;
        run.exitCode = 0;
        // Its wait is all it has left, and it would outlive a stop that
        // comes at once. SIGKILL: SIGINT in that wait stops the server too.
        process->kill();
        if (!process->waitForFinished(kPgCtlEndMs)) {
            // Not ours to end (root without CAP_KILL): it ends by itself
            // once it has seen the server, reaped by Qt, and the object goes
            // with the event loop, if this thread runs one.
            PostgresToolProcess *left = process.release();
            QObject::connect(left, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), left,
                             &QObject::deleteLater);
        }
    } else if (!ended) {
        process->kill();
        process->waitForFinished(5000);
        run.errorOutput = QStringLiteral("%1 did not finish in time").arg(pgCtl);
    } else {
        run.finished = process->exitStatus() == QProcess::NormalExit;
        run.exitCode = process->exitCode();
    }
    if (outputToFile) {
        outputFile.seek(0);
        run.output = QString::fromUtf8(outputFile.read(1 << 20));
    } else if (process) {
        run.output = QString::fromUtf8(process->readAllStandardOutput());
        run.errorOutput += QString::fromUtf8(process->readAllStandardError());
    }
    return run;
}

ToolRun PostgresServiceControl::start(int waitSeconds)
{
    const std::optional<ServiceRegistration> r = registration();
    if (!r)
        return notRun(QStringLiteral("The service %1 is not registered").arg(m_serviceName));
    QString error;
    if (!writeSocketSetting(r->clusterFolder, &error))
        return notRun(QStringLiteral("Cannot set the server's socket folder: %1").arg(error));
    OutputFolder::removeLeftovers(m_recordFolder);
    // pg_ctl looks only every 100 ms whether the server is up; the same
    // look more often ends the wait sooner, and pg_ctl still tells a
    // failure.
    const QString cluster = r->clusterFolder;
    const qint64 notBefore = QDateTime::currentSecsSinceEpoch() - 2;
    const auto launched = [cluster, notBefore](qint64 pgCtlPid) { return serverReady(cluster, notBefore, pgCtlPid); };
    return runPgCtl(cluster,
                    {QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"), QString::number(waitSeconds)},
                    (waitSeconds + 30) * 1000, true, launched);
}

QStringList PostgresServiceControl::startFolders(const QString &recordFolder)
{
    return OutputFolder::leftovers(recordFolder);
}

ClusterMaking::Found PostgresServiceControl::findStarts(const QString &recordFolder, const QString &postgresDirectory)
{
    const QStringList folders = startFolders(recordFolder);
    ClusterMaking::Proof proof;
    // The installation's own tools when it has them, and the system's: a
    // start ran one pg_ctl, which launched the postgres beside it.
    const QString system = PostgresTools::systemBinDirectory();
    for (const QString &tool : {QStringLiteral("pg_ctl"), QStringLiteral("postgres")}) {
        proof.programs << PostgresTools::toolPath(postgresDirectory, tool);
        if (!system.isEmpty())
            proof.programs << QDir(system).absoluteFilePath(tool);
    }
    for (const QString &folder : folders) {
        const quint64 made = OutputFolder::madeAt(folder);
        if (made != 0)
            proof.madeAt.insert(folder, made);
    }
    return ClusterMaking::find(folders, proof);
}

bool PostgresServiceControl::removeStartFolders(const QString &recordFolder, QStringList *removed, QString *error)
{
    QStringList kept;
    for (const QString &folder : startFolders(recordFolder)) {
        QString why;
        if (OutputFolder::remove(folder, &why)) {
            if (removed)
                *removed << folder;
        } else {
            kept << why;
        }
    }
    if (error)
        *error = kept.join(QStringLiteral("; "));
    return kept.isEmpty();
}

ToolRun PostgresServiceControl::stop(int waitSeconds)
{
    const std::optional<ServiceRegistration> r = registration();
    if (!r)
        return notRun(QStringLiteral("The service %1 is not registered").arg(m_serviceName));
    return stopCluster(m_postgresDirectory, r->clusterFolder, waitSeconds);
}

ToolRun PostgresServiceControl::stopCluster(const QString &postgresDirectory, const QString &clusterFolder,
                                            int waitSeconds)
{
    Q_UNUSED(postgresDirectory)
    ToolRun run;
    run.started = true;
    run.finished = true;
    run.exitCode = 1;
    // pg_ctl would signal whatever process the file names: after a crash
    // or a power cut, another cluster's server of the same account, say.
    ProvenServer server(clusterFolder);
    const ClusterServer::Look &look = server.look();
    if (look.isStale()) {
        run.exitCode = 0;
        run.output = look.recordMissing
            ? QStringLiteral("No server runs on %1: it has no process id file.").arg(clusterFolder)
            : QStringLiteral("No server runs on %1: %2; nothing was signalled.").arg(clusterFolder, look.why);
        return run;
    }
    if (!server.isHeld()) {
        run.output = QStringLiteral("The server of %1 was not stopped: %2, so the process its process id file names "
                                    "could not be told from another; nothing was signalled.")
                         .arg(clusterFolder, look.why);
        return run;
    }
    const QDeadlineTimer deadline(qint64(waitSeconds) * 1000);
    int error = 0;
    // SIGINT is the server's fast shutdown; root without CAP_KILL sends it
    // as the tools' account, through the descriptor proven.
    if (!server.signal(SIGINT, false, &error)) {
        run.output = QStringLiteral("The server of %1 (process %2) could not be signalled: %3.")
                         .arg(clusterFolder)
                         .arg(server.pid())
                         .arg(QString::fromLocal8Bit(std::strerror(error)));
        return run;
    }
    if (!server.waitForEnd(int(deadline.remainingTime()))) {
        run.output = QStringLiteral("The server of %1 (process %2) did not stop within %3 s.")
                         .arg(clusterFolder)
                         .arg(server.pid())
                         .arg(waitSeconds);
        return run;
    }
    // Its logger ends a moment after it; nothing of the cluster is left
    // running once the stop says it stopped. One that lingers is ended
    // through the descriptor taken while the server was proven, or once it
    // had ended, for what it forked after the proof.
    server.takeLateChildren();
    const int childrenWaitMs = qMax(int(deadline.remainingTime()), qMin(kChildrenWaitMs, waitSeconds * 1000));
    if (!server.waitForChildren(childrenWaitMs)) {
        QStringList lingering;
        for (qint64 child : server.runningChildren())
            lingering << QString::number(child);
        server.signalChildren(SIGKILL);
        if (!server.waitForChildren(kChildrenKillWaitMs)) {
            QStringList left;
            for (qint64 child : server.runningChildren())
                left << QString::number(child);
            run.output = QStringLiteral("The server of %1 (process %2) has stopped, but its process %3 still runs "
                                        "after SIGKILL.")
                             .arg(clusterFolder)
                             .arg(server.pid())
                             .arg(left.join(QStringLiteral(", ")));
            return run;
        }
        run.errorOutput = QStringLiteral("Process %1 of the server of %2 was still running %3 s after the server "
                                         "stopped, and was ended.")
                              .arg(lingering.join(QStringLiteral(", ")), clusterFolder)
                              .arg((childrenWaitMs + 999) / 1000);
    }
    run.exitCode = 0;
    run.output = QStringLiteral("The server of %1 (process %2) has stopped.").arg(clusterFolder).arg(server.pid());
    return run;
}

qint64 PostgresServiceControl::stopClusterLongestMs(int waitSeconds)
{
    // The children's wait is what is left of the server's, but at least
    // their own: the two together never pass the server's wait plus theirs.
    const qint64 serverMs = qint64(waitSeconds) * 1000;
    return serverMs + qMin(qint64(kChildrenWaitMs), serverMs) + kChildrenKillWaitMs;
}

ToolRun PostgresServiceControl::status(const QString &postgresDirectory, const QString &clusterFolder, int timeoutMs)
{
    return PostgresServiceControl(QString(), QString(), postgresDirectory)
        .runPgCtl(clusterFolder, {QStringLiteral("status")}, timeoutMs, false);
}

ToolRun PostgresServiceControl::forceKill(qint64 pid, const QString &clusterFolder)
{
    ToolRun run;
    run.started = true;
    run.finished = true;
    run.exitCode = 1;
    if (pid <= 1 || pid == ::getpid()) {
        run.output = QStringLiteral("Process %1 left alone: not a server process id.").arg(pid);
        return run;
    }
    ProvenServer server(clusterFolder);
    if (!server.isHeld() || server.pid() != pid) {
        run.output = QStringLiteral("Process %1 left alone: it is not proven the PostgreSQL server of %2 (%3).")
                         .arg(pid)
                         .arg(clusterFolder, server.pid() == pid ? server.look().why
                                                                  : QStringLiteral("the process id file names %1")
                                                                        .arg(server.pid()));
        return run;
    }
    // The server's own processes outlive it for a while and keep its shared
    // memory in use, which stops the next start: they go with it. Root
    // without CAP_KILL ends them as the tools' account.
    int error = 0;
    if (!server.signal(SIGKILL, true, &error)) {
        run.output = QStringLiteral("Process %1 could not be ended: %2.")
                         .arg(pid)
                         .arg(QString::fromLocal8Bit(std::strerror(error)));
        return run;
    }
    // Ended, and then reaped by whoever is their parent now: until then the
    // process id file names a process that pg_ctl and the server's next
    // start take for a running server.
    const QDeadlineTimer deadline(kForceKillWaitMs);
    const bool ended = server.waitForEnd(int(deadline.remainingTime()));
    if (ended)
        server.takeLateChildren();
    const bool childrenEnded = server.waitForChildren(int(deadline.remainingTime()));
    if (!ended || !childrenEnded) {
        QStringList left;
        if (!ended)
            left << QString::number(pid);
        for (qint64 child : server.runningChildren())
            left << QString::number(child);
        run.output = QStringLiteral("Process %1 was sent SIGKILL, but %2 still ran 10 s later.")
                         .arg(pid)
                         .arg(left.join(QStringLiteral(", ")));
        return run;
    }
    while (QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)) && !deadline.hasExpired())
        QThread::msleep(20);
    run.exitCode = 0;
    run.output = QStringLiteral("Process %1 was ended.").arg(pid);
    return run;
}

bool PostgresServiceControl::prepareClusterFolder(const QString &clusterFolder, QString *error, FileHandle *opened)
{
    const QFileInfo info(clusterFolder);
    const QString parentPath = info.absolutePath();
    // The folders above are the program's own; the cluster folder is the
    // account's once given, so it is changed through its handle only.
    if (!QDir().mkpath(parentPath)) {
        if (error)
            *error = QStringLiteral("Cannot create the folder %1").arg(parentPath);
        return false;
    }
    const FileHandle parent(::open(QFile::encodeName(parentPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isOpen()) {
        if (error)
            *error = QStringLiteral("Cannot open the folder %1: %2")
                         .arg(parentPath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    FileHandle folder = ClusterFiles::prepareFolder(parent.descriptor(), info.absoluteFilePath(),
                                                    ClusterFiles::Existing::Take, error);
    if (!folder.isOpen())
        return false;
    if (opened)
        *opened = std::move(folder);
    return true;
}

} // namespace vrk::platform
