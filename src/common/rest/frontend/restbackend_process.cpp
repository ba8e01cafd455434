#include "common/rest/frontend/restbackend.h"

#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/workflow/answeredwrites.h"
#include "common/workflow/workflowmanager.h"
#include "platform/files/files.h"
#include "platform/files/folder.h"
#include "platform/nginx/listenerrecord.h"
#include "platform/nginx/nginxleftovers.h"
#include "platform/nginx/nginxprocess.h"
#include "platform/nginx/nginxtempfolders.h"
#include "platform/system/holderslook.h"
#include "platform/system/portprivilege.h"
#include "platform/system/portholders.h"
#include "platform/system/sockettable.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

namespace vrk::rest {

namespace {

const char kSystemNginx[] = "/usr/sbin/nginx";
const char *const kLuaFiles[] = {"resourcehandler.raw", "restrict.raw", "backendcodec.raw"};
constexpr int kPidFileWaits = 10;
constexpr int kPidFileWaitMs = 1000;
constexpr int kCommandWaitMs = 30000;
constexpr int kStopWaitMs = RestBackend::kFrontendEndWaitMs;
constexpr int kStartWaitMs = 10000;
// How often a stop asks whether nginx has accepted every connection queued.
constexpr int kDrainPollMs = 5;
// The most a making of the workers' account waits, for the makers' lock and
// for useradd together.
constexpr int kAccountMakeWaitMs = 30000;
// For processes of the workers' account to end once killed.
constexpr int kAccountOthersWaitMs = RestBackend::kWorkersEndWaitMs;
// For nginx's workers to follow a master ended by force.
constexpr int kForcedEndSettleMs = 500;

// The handlers are read by nginx's workers, which run unprivileged when we
// are root, so they must be world-readable. They are replaced inside a folder
// opened without following links, so a link planted at the name is replaced,
// never written through. Rewritten at every start, so not synced.
bool writeHandlerFile(const platform::Folder &folder, const QString &name, const QByteArray &content)
{
    return folder.replaceFile(name, content, 0644, platform::Durability::Unsynced) == platform::FileReplace::Replaced;
}

// nginx tells why it could not go on in its own log, not to us: the first
// "[emerg]" line it wrote there from offset on, without its time and pid. A
// port in use, for one, gives a few "bind() to ... failed (98: Address
// already in use)" lines, then "still could not bind()": the first names
// the address and the cause. Reads a bounded piece of the log.
QString firstEmergency(const QString &path, qint64 offset)
{
    constexpr qint64 kMaxRead = 64 * 1024;
    constexpr int kMaxChars = 300;
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    // A log rotated meanwhile starts again from nothing.
    if (log.size() < offset || !log.seek(offset))
        log.seek(0);
    const QByteArray bytes = log.read(kMaxRead);
    const QByteArray tag(" [emerg] ");
    for (const QByteArray &line : bytes.split('\n')) {
        const int at = line.indexOf(tag);
        if (at < 0)
            continue;
        // "2024/05/01 10:00:00 [emerg] 4711#4711: bind() to ..."
        QByteArray text = line.mid(at + tag.size());
        const int colon = text.indexOf(": ");
        if (colon > 0 && text.left(colon).contains('#'))
            text = text.mid(colon + 2);
        const QString reason = QString::fromUtf8(text).simplified();
        return reason.size() > kMaxChars ? reason.left(kMaxChars) + QStringLiteral("...") : reason;
    }
    return QString();
}

} // namespace

void RestBackend::initialize()
{
    restServer = new QTcpServer(this);
    connect(restServer, &QTcpServer::newConnection, this, &RestBackend::handleNewConnection_slot);
    if (!restServer->listen(QHostAddress::LocalHost, 0))
        fail(new Exception(QStringLiteral("Can not listen for REST requests: %1").arg(restServer->errorString())));

    requestTimer = new QTimer(this);
    requestTimer->setInterval(kRequestTimeoutMs);
    connect(requestTimer, &QTimer::timeout, this, &RestBackend::timeoutRestRequest_slot);
    requestTimer->start();

    startRotationCheck();
    reloadConfig_slot();
}

void RestBackend::work()
{
    // cleanup is not where this belongs: nginx must go with the thread
    // however the loop ended, a failure included.
    struct StopOnExit
    {
        RestBackend *backend;
        ~StopOnExit() { backend->stopRunningFrontend(); }
    } stopOnExit{this};
    EventLoopThread::work();
    // A failed loop no longer answers anything: nginx goes at once.
    if (!failure())
        quitFrontend();
}

void RestBackend::cleanup()
{
    stopRunningFrontend();
}

void RestBackend::stopRunningFrontend()
{
    if (frontendProcess && frontendProcess->state() != QProcess::NotRunning)
        stopFrontend();
    // Whatever a worker left running as their account outlives nginx
    // otherwise. Once per stop: both the loop's end and the thread's
    // cleanup come here, and each ending may take its whole bound.
    if (!m_workersEndedAtStop) {
        m_workersEndedAtStop = true;
        QString error;
        if (!endWorkersAccountOthers(&error)) {
            VRK_LOG(Log::LevelError, 7167, "common.rest",
                    "A process of nginx's workers' account that is no nginx worker could not be ended",
                    logField("error", error));
            m_stopFailure = error;
        }
    }
    // The owner deletes the manager from its own thread, where a running
    // timer can no longer be stopped.
    if (requestTimer)
        requestTimer->stop();
    if (rotationTimer)
        rotationTimer->stop();
    if (restServer)
        restServer->close();
    // Only once nginx has gone: connections it no longer takes are refused.
    endListening();
    if (m_quitCommand) {
        if (m_quitCommand->state() != QProcess::NotRunning) {
            m_quitCommand->kill();
            m_quitCommand->waitForFinished(kStopWaitMs);
        }
        delete m_quitCommand;
        m_quitCommand = nullptr;
    }
    const auto waiting = restChannels;
    for (communication::BaseChannel *channel : waiting) {
        releaseChannel(channel);
        delete channel;
    }
}

void RestBackend::endListening()
{
    if (m_listener.isOpen())
        closeListener();
    // Proven only from the stop's last step, once the loop has ended:
    // nginx and the workers' account's processes have ended by then, so
    // whatever still holds a copy is no part of this run. Called from the
    // loop (nginx let go of its copies while it quits), the port is only
    // closed.
    if (m_closed.pending && loopLevel() == 0)
        proveListenerGone();
}

void RestBackend::closeListener()
{
    m_closed = ClosedListener();
    m_closed.cookies = m_listener.cookies();
    m_closed.inodes = m_listener.inodes();
    if (!m_listener.endListening(&m_closed.shutdownError) && m_closed.shutdownError.isEmpty())
        m_closed.shutdownError = QStringLiteral("shutdown() failed");
    // Still ours, bound and shut down: a kernel that lists them now lists
    // any copy left once ours are closed.
    const platform::sockettable::Look look = platform::sockettable::findEach(m_closed.cookies);
    bool allSeen = m_closed.cookies.size() == m_listener.descriptors().size()
        && platform::sockettable::shows(look, m_closed.cookies);
    for (const platform::sockettable::Socket &socket : look.sockets) {
        if (socket.listening()) {
            m_closed.listenedAgain = true;
            allSeen = false;
        }
    }
    m_closed.tablesShowBound = allSeen;
    if (!look.asked)
        m_closed.unseen = look.error;
    else if (m_closed.cookies.size() != m_listener.descriptors().size())
        m_closed.unseen = QStringLiteral("the sockets' cookies could not be read (SO_COOKIE)");
    else if (!allSeen && !m_closed.listenedAgain)
        m_closed.unseen = QStringLiteral("the kernel's socket tables do not list a bound socket that no longer "
                                         "listens (Linux before 6.6)");
    m_listener.close();
    m_closed.pending = true;
}

QString RestBackend::copyHolders(const QSet<quint64> &inodes, bool *seen)
{
    const platform::portholders::Look look = platform::portholders::holdersOf(inodes);
    *seen = !look.holders.isEmpty();
    if (*seen)
        return platform::portholders::describe(look);
    QString text = QStringLiteral("a copy no look here can see (kept in flight in a local socket, or by a process "
                                  "outside this one's PID namespace)");
    if (!look.unread.isEmpty())
        text += QStringLiteral(", and unknown: %1 process(es) this one could not look into").arg(look.unread.size());
    return text;
}

void RestBackend::proveListenerGone()
{
    m_closed.pending = false;
    QString error = m_closed.shutdownError;
    QSet<quint64> inodes = m_closed.inodes;
    if (m_closed.listenedAgain) {
        // Seen in the kernel's tables before ours were closed: nothing
        // later can make that good.
        error = QStringLiteral("a copy of its socket listened on it again after its shutdown");
    } else if (m_closed.tablesShowBound) {
        // A copy held only by processes that just ended goes shortly.
        const platform::sockettable::Look look =
            platform::sockettable::waitUntilGone(m_closed.cookies, kListenerGoneWaitMs);
        if (!look.asked) {
            error = QStringLiteral("whether a copy of the socket is still held is unknown: %1").arg(look.error);
        } else if (!look.sockets.isEmpty()) {
            bool listening = false;
            for (const platform::sockettable::Socket &socket : look.sockets) {
                listening = listening || socket.listening();
                inodes.insert(socket.inode);
            }
            error = listening ? QStringLiteral("a copy of its socket listens on it again")
                              : QStringLiteral("a copy of its socket is still bound to it, and may listen again");
        }
    } else {
        if (!m_closed.unseen.isEmpty())
            VRK_LOG(Log::LevelWarning, 7383, "common.rest",
                    "Whether a copy of the REST port's socket is still held after the stop could not be asked of "
                    "the kernel: only the processes' descriptors were looked into, which show no copy kept in "
                    "flight in a local socket or by a process outside this one's PID namespace",
                    logField("port", restPort), logField("reason", m_closed.unseen));
        const platform::portholders::Look look = platform::portholders::holdersOf(inodes);
        if (platform::portholders::listeningInodes(restPort).intersects(inodes))
            error = QStringLiteral("a copy of its socket listens on it again");
        else if (error.isEmpty() && !look.holders.isEmpty())
            error = QStringLiteral("a copy of its socket is still held, and may listen again");
    }
    if (error.isEmpty()) {
        // Proven gone: nothing for the next start to ask about. Where it
        // could not be proven, the record stays for the next start.
        if (m_closed.tablesShowBound)
            platform::ListenerRecord::remove(runtimeDirectory, listenerRecordName());
        return;
    }
    bool seen = false;
    const QString holders = copyHolders(inodes, &seen);
    VRK_LOG(Log::LevelError, 7379, "common.rest", "The REST port is not closed after the stop",
            logField("port", restPort), logField("error", error), logField("holders", holders));
    const QString todo = seen ? QStringLiteral("end it before the next start, which refuses the port until its "
                                               "socket is gone")
                              : QStringLiteral("find the process that keeps it (one that was sent the socket and "
                                               "never took it, or one in another PID namespace; a reboot ends every "
                                               "copy) and end it before the next start, which refuses the port "
                                               "until its socket is gone");
    const QString failure = QStringLiteral("the REST port %1 is not closed after the stop (%2), held by %3: a client "
                                           "that connects to it may send its API key to that process; %4")
                                .arg(QString::number(restPort), error, holders, todo);
    // Both failures of a stop are told: the account's left processes first.
    m_stopFailure = m_stopFailure.isEmpty() ? failure : m_stopFailure + QStringLiteral("; and ") + failure;
}

QString RestBackend::listenerRecordName() const
{
    return packageName + QStringLiteral("-rest.sockets");
}

void RestBackend::refuseLastListener()
{
    platform::ListenerRecord last;
    QString error;
    const platform::ListenerRecord::Read read =
        platform::ListenerRecord::read(runtimeDirectory, listenerRecordName(), &last, &error);
    if (read == platform::ListenerRecord::Read::Missing)
        return;
    if (read == platform::ListenerRecord::Read::Unreadable) {
        // Made by this program in a folder only its account writes: one
        // that cannot be read was not left by a run of it.
        fail(new Exception(QStringLiteral("Can not serve the REST API on port %1 (global/restport): the record of "
                                          "the last run's REST port cannot be read: %2; remove it once no process "
                                          "holds that port's socket, then start again")
                               .arg(restPort)
                               .arg(error)));
    }
    const QString boot = platform::sockettable::bootId();
    if (boot.isEmpty()) {
        VRK_LOG(Log::LevelWarning, 7384, "common.rest",
                "Whether the last run's socket of the REST port still exists could not be asked of the kernel",
                logField("port", last.port),
                logField("reason", QStringLiteral("this boot's id (/proc/sys/kernel/random/boot_id) is unread")));
        return;
    }
    if (last.bootId != boot) {
        // A new boot ended every socket it names.
        platform::ListenerRecord::remove(runtimeDirectory, listenerRecordName());
        return;
    }
    // A leftover nginx the start has just ended lets go of them shortly.
    const platform::sockettable::Look look = platform::sockettable::waitUntilGone(last.cookies, kListenerGoneWaitMs);
    if (!look.asked) {
        // As at the stop: a kernel that cannot be asked does not stop
        // every start. A copy that listens still holds the port, and
        // nginx's bind says so.
        VRK_LOG(Log::LevelWarning, 7384, "common.rest",
                "Whether the last run's socket of the REST port still exists could not be asked of the kernel",
                logField("port", last.port), logField("reason", look.error));
        return;
    }
    if (look.sockets.isEmpty()) {
        platform::ListenerRecord::remove(runtimeDirectory, listenerRecordName());
        return;
    }
    QSet<quint64> inodes;
    bool listening = false;
    for (const platform::sockettable::Socket &socket : look.sockets) {
        inodes.insert(socket.inode);
        listening = listening || socket.listening();
    }
    bool seen = false;
    const QString holders = copyHolders(inodes, &seen);
    const QString todo =
        seen ? QStringLiteral("end it, then start again")
             : QStringLiteral("find the process that keeps it (one that was sent the socket and never took it, or one "
                              "in another PID namespace; a reboot ends every copy), end it, then start again");
    fail(new Exception(QStringLiteral("Can not serve the REST API on port %1 (global/restport): the last run's socket "
                                      "on port %2 still exists (%3), held by %4: a client that connects there may "
                                      "send its API key to that process; %5")
                           .arg(QString::number(restPort), QString::number(last.port),
                                listening ? QStringLiteral("listening") : QStringLiteral("bound, not listening"),
                                holders, todo)));
}

void RestBackend::recordListener()
{
    const platform::ListenerRecord record{platform::sockettable::bootId(), restPort, m_listener.cookies()};
    if (record.bootId.isEmpty() || record.cookies.size() != m_listener.descriptors().size()) {
        // A /proc of pids alone has no boot id, and a cookie names a
        // socket only within its boot: the stop still proves its sockets
        // gone, but a copy that outlives it is not known at the next start.
        platform::ListenerRecord::remove(runtimeDirectory, listenerRecordName());
        VRK_LOG(Log::LevelWarning, 7385, "common.rest",
                "The REST port's sockets cannot be recorded: the next start cannot tell whether one of them "
                "outlived this run",
                logField("port", restPort),
                logField("reason", record.bootId.isEmpty()
                                       ? QStringLiteral("this boot's id (/proc/sys/kernel/random/boot_id) is unread")
                                       : QStringLiteral("a socket's cookie (SO_COOKIE) is unread")));
        return;
    }
    QString error;
    if (!record.write(runtimeDirectory, listenerRecordName(), &error)) {
        // Without it the next start could bind beside a copy of these
        // sockets that outlived the stop.
        fail(new Exception(QStringLiteral("Can not serve the REST API on port %1 (global/restport): its sockets "
                                          "cannot be recorded for the next start: %2")
                               .arg(restPort)
                               .arg(error)));
    }
}

void RestBackend::writeHandlerFiles()
{
    const QString folder = resourceDirectory();
    QDir().mkpath(folder);
    platform::Folder handle = platform::Folder::open(folder, platform::Links::Refuse);
    bool ok = handle.isOpen() && handle.setPermissions(0755);
    QString failed = folder;
    for (const char *name : kLuaFiles) {
        if (!ok)
            break;
        QFile resource(QStringLiteral(":/resource/") + QLatin1String(name));
        failed = folder + QLatin1Char('/') + QLatin1String(name);
        ok = resource.open(QIODevice::ReadOnly) && writeHandlerFile(handle, QLatin1String(name), resource.readAll());
    }
    if (!ok)
        fail(new Exception(QStringLiteral("Can not write REST handler file '%1'").arg(failed)));
}

QString RestBackend::nginxProgram() const
{
    return nginxProgramIn(nginxLibraryPath);
}

QString RestBackend::nginxProgramIn(const QString &libraryPath)
{
    return libraryPath + QStringLiteral("/nginx");
}

void RestBackend::startFrontend()
{
    writeHandlerFiles();
    generateNginxConfig();
    // nginx opens its log and pid file but creates no folder for them.
    QDir().mkpath(QFileInfo(nginxLogPath).absolutePath());
    QDir().mkpath(runtimeDirectory);

    const QString program = nginxProgram();
    const QFileInfo link(program);
    if (!link.exists() && !link.isSymLink()) {
        QDir().mkpath(nginxLibraryPath);
        QFile::link(QLatin1String(kSystemNginx), program);
    }

    stopLeftoverFrontend();
    takeOverWorkerFiles();
    m_workersEndedAtStop = false;
    // nginx appends to its log: what this start writes begins here.
    frontendLogStart = QFileInfo(nginxLogPath).size();
    // Kept across restarts of nginx. Where the port cannot be bound here
    // nginx binds it and says why it cannot in its own log, as before.
    if (!m_listener.isOpen()) {
        refuseLastListener();
        QString listenError;
        if (m_listener.open(restAddress, restPort, &listenError)) {
            recordListener();
        } else {
            // nginx runs with this process's capabilities and would fail the
            // same way, naming none.
            const QString denied = platform::portprivilege::refusal(restPort);
            if (!denied.isEmpty())
                fail(new Exception(QStringLiteral("Can not serve the REST API on port %1 (global/restport): %2")
                                       .arg(restPort)
                                       .arg(denied)));
            VRK_LOG(Log::LevelDebug, 7376, "common.rest", "The REST port's socket is left to nginx to make",
                    logField("error", listenError));
        }
    }

    if (frontendProcess) {
        delete frontendProcess;
        frontendProcess = nullptr;
    }
    auto *nginx = new platform::NginxProcess(nginxPrefix, this);
    frontendProcess = nginx;
    QProcessEnvironment environment = frontendEnvironment();
    if (m_listener.isOpen()) {
        environment.insert(QStringLiteral("NGINX"), QString::fromLatin1(m_listener.inheritValue()));
        nginx->passDescriptors(m_listener.descriptors());
    }
    frontendProcess->setProcessEnvironment(environment);
    frontendProcess->setStandardOutputFile(QProcess::nullDevice());
    frontendProcess->setStandardErrorFile(QProcess::nullDevice());
    connect(frontendProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &RestBackend::handleFrontendFinished_slot);
    frontendProcess->start(program, frontendArguments());
    // A program that never started never finishes either; without this the
    // manager would wait on a front end that does not exist.
    if (!frontendProcess->waitForStarted(kStartWaitMs))
        fail(new Exception(
            QStringLiteral("Can not start REST frontend '%1': %2").arg(program, frontendProcess->errorString())));
    // Its child ended before the exec: no nginx runs, its filter unset above all.
    const QString unstarted = nginx->startFailure();
    if (!unstarted.isEmpty())
        fail(new Exception(QStringLiteral("Can not start REST frontend '%1': %2").arg(program, unstarted)));
    // Without it a master this run leaves is still known by the program's
    // file, until an update replaces that.
    QString error;
    if (!platform::NginxLeftovers::recordProgram(frontendProcess->processId(), programRecordPath(), &error)
        && !error.isEmpty())
        VRK_LOG(Log::LevelWarning, 7164, "common.rest", "Can not record the program of the REST frontend",
                logField("path", programRecordPath()), logField("error", error));
}

void RestBackend::stopLeftoverFrontend()
{
    const platform::NginxLeftovers leftovers(frontendPaths());
    const platform::NginxLeftovers::Found found = leftovers.find();
    for (const platform::NginxLeftovers::Process &process : found.ours) {
        VRK_LOG(Log::LevelWarning, 7161, "common.rest", "REST frontend of an earlier run still running, stopping it",
                logField("pid", process.pid), logField("process", process.title));
    }
    // Not proven ours, so not signalled: should it hold the port, nginx's
    // own error names it.
    m_undecidedMaster = false;
    for (const platform::NginxLeftovers::Process &process : found.undecided) {
        m_undecidedMaster = m_undecidedMaster || process.master;
        VRK_LOG(Log::LevelWarning, 7163, "common.rest",
                "A process that may be the REST frontend of an earlier run could not be looked at, left alone",
                logField("pid", process.pid), logField("process", process.title), logField("reason", process.why));
    }
    if (!found.ours.isEmpty() && !leftovers.stop(found.ours, kStopWaitMs, kStopWaitMs))
        fail(new Exception(QStringLiteral("Can not stop the REST frontend an earlier run left running")));
    // Whatever pid it still names has ended or is not proven ours; a reload
    // must not take the file for the new nginx's and signal that pid.
    QFile::remove(pidFilePath());
}

const platform::NginxWorkerAccount &RestBackend::workerAccount()
{
    if (!m_workersResolved) {
        platform::NginxAccountMaking making;
        making.waitMs = kAccountMakeWaitMs;
        making.stop = &m_stop;
        m_workers = platform::NginxWorkerAccount::forWorkers(nginxPrefix, platform::NginxWorkerAccount::Make, making);
        m_workersResolved = true;
        if (m_workers.wasMade())
            VRK_LOG(Log::LevelInfo, 7165, "common.rest", "Made the account that nginx's workers run as",
                    logField("account", m_workers.name()), logField("uid", quint64(m_workers.uid())));
        if (m_workers.isValid()) {
            const QString missing = m_workers.missingMeans();
            if (!missing.isEmpty())
                fail(new Exception(missing));
            QString error;
            m_workersHold = platform::NginxAccountHold::take(m_workers, &error);
            if (!error.isEmpty())
                fail(new Exception(error));
        }
    }
    if (!m_workers.isValid() && m_stop.isRequested())
        VRK_LOG(Log::LevelInfo, 7168, "common.rest", "The stop cancelled the making of the account nginx's workers run as",
                logField("account", m_workers.name()));
    if (!m_workers.isValid())
        fail(new Exception(m_workers.error()));
    return m_workers;
}

bool RestBackend::endWorkersAccountOthers(QString *error)
{
    // Resolved by the start only: a stop makes no account.
    if (!m_workersResolved || !m_workers.isValid() || !m_workers.isActive())
        return true;
    // Only where the hold was taken: without it another run may use the
    // account, and its workers are not this run's to end.
    if (!m_workersHold.isHeld() || m_undecidedMaster)
        return true;
    const platform::NginxWorkerAccount::Ending ending = m_workers.endOthers(kAccountOthersWaitMs, m_forcedWorkers);
    m_forcedWorkers.clear();
    for (const platform::NginxWorkerAccount::Process &process : ending.ended) {
        VRK_LOG(Log::LevelWarning, 7166, "common.rest",
                "A process of nginx's workers' account that is no nginx worker was ended",
                logField("account", m_workers.name()), logField("pid", process.pid),
                logField("process", process.title), logField("holds", process.how));
    }
    if (ending.unnamedEnded > 0)
        VRK_LOG(Log::LevelWarning, 7166, "common.rest",
                "A process of nginx's workers' account that is no nginx worker was ended",
                logField("account", m_workers.name()), logField("pid", 0),
                logField("process", QStringLiteral("(%1 task(s) that no look named: the kernel's count of the "
                                                   "account fell by that many more than the named ones)")
                                        .arg(ending.unnamedEnded)));
    for (const platform::NginxWorkerAccount::Process &process : ending.unreaped) {
        VRK_LOG(Log::LevelWarning, 7380, "common.rest",
                "A process of nginx's workers' account has ended, but its parent has not taken its end: it runs "
                "and holds nothing",
                logField("account", m_workers.name()), logField("pid", process.pid),
                logField("parent", process.parent));
    }
    if (ending.beyond > 0 && !m_beyondTold) {
        m_beyondTold = true;
        VRK_LOG(Log::LevelWarning, 7381, "common.rest",
                "Processes of nginx's workers' account run outside this core's PID namespace: they cannot reach "
                "this core's processes, nor it them, and are left to whoever runs them there; where another "
                "container or the host uses the same uid, give the workers there another account "
                "(VRK_NGINX_ACCOUNT) or each container a user namespace of its own",
                logField("account", m_workers.name()), logField("uid", quint64(m_workers.uid())),
                logField("tasks", ending.beyond));
    }
    if (error)
        *error = ending.error;
    return ending.error.isEmpty();
}

void RestBackend::takeOverWorkerFiles()
{
    const platform::NginxWorkerAccount &workers = workerAccount();
    // First: one of them could still change what is handed on below, or
    // take the new workers' socket.
    QString error;
    if (!endWorkersAccountOthers(&error))
        fail(new Exception(error));
    // A uid no earlier run's workers had: what they left (a set-id file, a
    // thread out of reach) acts as an account that runs nothing now.
    const uid_t before = workers.uid();
    platform::NginxAccountMaking making;
    making.waitMs = kAccountMakeWaitMs;
    making.stop = &m_stop;
    if (!m_workers.renumber(making, &error))
        fail(new Exception(error));
    if (workers.isActive())
        VRK_LOG(Log::LevelInfo, 7382, "common.rest", "nginx's workers run as a uid of this run's own",
                logField("account", workers.name()), logField("uid", quint64(workers.uid())),
                logField("earlierUid", quint64(before)));
    // Only temporary files of requests long gone: nginx makes the folders
    // again, for the account its workers now run as. Removed whole, as
    // what another account could write there is nothing to hand on.
    for (const QString &name : workerTempFolders()) {
        const QString folder = nginxPrefix + name;
        QString why;
        if (!platform::NginxTempFolders::remove(nginxPrefix, name, {}, &why))
            fail(new Exception(QStringLiteral("Can not remove nginx's temporary folder '%1' that an earlier run left: %2")
                                   .arg(folder, why)));
    }
    if (!workers.takeOverLogs(nginxLogPath, &error))
        fail(new Exception(error));
}

QStringList RestBackend::frontendArguments() const
{
    return {QStringLiteral("-p"), QDir::toNativeSeparators(nginxPrefix), QStringLiteral("-c"),
            QDir::toNativeSeparators(configFilePath())};
}

QProcessEnvironment RestBackend::frontendEnvironment() const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LUA_PATH"), QStringLiteral("%1resource/?.raw").arg(nginxPrefix));
    environment.insert(QStringLiteral("LUA_CPATH"), QStringLiteral("%1/?.so").arg(nginxLibraryPath));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET_PORT"), QString::number(backendPort()));
    environment.insert(QStringLiteral("BACKEND_REST_SOCKET"), backendAddress());
    return environment;
}

QString RestBackend::resourceDirectory() const
{
    return QStringLiteral("%1resource").arg(nginxPrefix);
}

QString RestBackend::backendAddress() const
{
    return QHostAddress(QHostAddress::LocalHost).toString();
}

quint16 RestBackend::backendPort() const
{
    return restServer ? restServer->serverPort() : 0;
}

void RestBackend::reloadConfig_slot()
{
    if (!frontendProcess) {
        startFrontend();
        return;
    }
    const QString pidFile = pidFilePath();
    for (int wait = 0; wait < kPidFileWaits && !QFile::exists(pidFile); ++wait) {
        QThread::msleep(kPidFileWaitMs);
        VRK_LOG(Log::LevelDebug, 2907, "common.rest", "Waiting for PID file creation", logField("path", pidFile));
    }
    if (!QFile::exists(pidFile)) {
        VRK_LOG(Log::LevelInfo, 2908, "common.rest", "Pid file was not created, restarting Nginx",
                logField("pidfile", pidFile));
        stopFrontend();
        startFrontend();
        return;
    }
    VRK_LOG(Log::LevelInfo, 2909, "common.rest", "Reloading Nginx configuration");
    generateNginxConfig();

    QProcess reload;
    reload.setProcessEnvironment(frontendEnvironment());
    reload.start(nginxProgram(), frontendArguments() << QStringLiteral("-s") << QStringLiteral("reload"),
                 QIODevice::ReadWrite);
    reload.waitForFinished(kCommandWaitMs);
}

void RestBackend::reloadConfigWhenMigrationDone_slot()
{
    migrationPending = false;
    reloadConfig_slot();
}

void RestBackend::reloadConfigAndResetRestrictedUrl_slot()
{
    setRestrictedUrls(QVector<QString>());
    reloadConfig_slot();
}

void RestBackend::stopFrontend()
{
    VRK_LOG(Log::LevelDebug, 901, "common.rest", "Terminating frontend process");
    if (!frontendProcess)
        return;
    disconnect(frontendProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
               &RestBackend::handleFrontendFinished_slot);

    const auto waiting = restChannels;
    for (communication::BaseChannel *channel : waiting) {
        releaseChannel(channel);
        delete channel;
    }

    m_quitBeganMs = workflow::AnsweredWrites::nowMs();
    const QString program = nginxProgram();
    const QStringList args = frontendArguments() << QStringLiteral("-s") << QStringLiteral("quit");
    VRK_LOG(Log::LevelDebug, 2302, "common.rest", "Trying to stop frontend via command line argument",
            logField("workdir", resourceDirectory()), logField("path", program), logField("args", args));
    QProcess quit;
    quit.setWorkingDirectory(resourceDirectory());
    quit.start(program, args, QIODevice::ReadWrite);
    quit.waitForFinished(kCommandWaitMs);

    VRK_LOG(Log::LevelDebug, 902, "common.rest", "Waiting for frontend process to finish");
    frontendProcess->waitForFinished(kStopWaitMs);
    if (frontendProcess->state() == QProcess::NotRunning)
        return;
    endFrontendByForce();
}

void RestBackend::quitFrontend()
{
    if (!frontendProcess || frontendProcess->state() == QProcess::NotRunning)
        return;
    VRK_LOG(Log::LevelDebug, 901, "common.rest", "Terminating frontend process");
    // nginx may hold answers from here on without delivering them.
    m_quitBeganMs = workflow::AnsweredWrites::nowMs();
    const auto finished = QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished);
    disconnect(frontendProcess, finished, this, &RestBackend::handleFrontendFinished_slot);
    // The loop runs again until nginx has ended, answering what it forwards
    // meanwhile; a request taken at nginx's last moment is answered at once
    // (a core's stop refuses it), well within the wait.
    bool over = false;
    const auto end = [this, &over] {
        over = true;
        quit();
    };
    const QMetaObject::Connection ended = connect(frontendProcess, finished, this, end);
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, this, end);
    limit.start(kFrontendQuitWaitMs);

    // A connection the kernel completed that nginx has not accepted is
    // reset when nginx closes its socket: none is completed from now on,
    // and nginx is told to quit once it has accepted those queued.
    QTimer drain;
    drain.setInterval(kDrainPollMs);
    // Once nginx has let go of its copies (its quit closes them first, then
    // it finishes what it holds), the port is shut at once: a client that
    // connects from then on is refused at once rather than at its retry
    // after nginx has ended. Nothing is queued then to be reset. Earlier,
    // nginx would find the socket shut under it. Where another process
    // holds a copy, or a process of nginx's accounts could not be looked
    // into, this waits for nginx's end as before.
    QSet<qint64> nginxAccounts;
    if (frontendProcess)
        nginxAccounts.insert(platform::portholders::processUid(frontendProcess->processId()));
    if (m_workersResolved && m_workers.isValid() && m_workers.isActive())
        nginxAccounts.insert(qint64(m_workers.uid()));
    // The look reads every process's descriptors, which beside a process of
    // many threads or descriptors takes far longer than an answer nginx is
    // waiting for may wait: it runs on a thread of its own, and the next
    // begins a poll's interval after the last one's answer.
    QTimer nextLook;
    nextLook.setSingleShot(true);
    nextLook.setInterval(kDrainPollMs);
    platform::HoldersLook release([this, &nextLook, &nginxAccounts](const platform::portholders::Look &look) {
        if (!m_listener.isOpen())
            return;
        if (!look.holders.isEmpty()) {
            nextLook.start();
            return;
        }
        for (const platform::portholders::Holder &unread : look.unread) {
            if (unread.uid < 0 || nginxAccounts.contains(unread.uid) || nginxAccounts.contains(-1)) {
                nextLook.start();
                return;
            }
        }
        endListening();
    });
    const auto startLooks = [this, &release] { release.start(m_listener.inodes()); };
    connect(&nextLook, &QTimer::timeout, this, startLooks);
    connect(&drain, &QTimer::timeout, this, [this, &drain, &startLooks] {
        if (m_listener.waiting() > 0)
            return;
        drain.stop();
        askFrontendToQuit();
        startLooks();
    });
    QString error;
    platform::NginxListener::Refusal refusal = platform::NginxListener::Refusal::None;
    if (m_listener.isOpen() && m_listener.refuseNew(&error, &refusal)) {
        drain.start();
    } else {
        // Another's filter says a copy is in other hands: the proof at the
        // stop's end decides whether that fails the stop.
        if (refusal == platform::NginxListener::Refusal::Foreign)
            VRK_LOG(Log::LevelWarning, 7377, "common.rest",
                    "The REST port could not be closed to new connections before nginx quits: a process holding "
                    "a copy of its socket has a filter of its own locked on it, which lets through what it likes "
                    "until the socket's shutdown",
                    logField("error", error));
        else if (!error.isEmpty())
            VRK_LOG(Log::LevelWarning, 7377, "common.rest",
                    "The REST port could not be closed to new connections before nginx quits: connections "
                    "the system completed that nginx had not accepted when it let go of the port are reset",
                    logField("error", error));
        askFrontendToQuit();
        if (m_listener.isOpen())
            startLooks();
    }
    VRK_LOG(Log::LevelDebug, 902, "common.rest", "Waiting for frontend process to finish");
    // Whoever stops the thread may tell it to quit more than once (the
    // application's quit, then its owner): the stop is under way already.
    while (!over)
        exec();
    disconnect(ended);
    if (frontendProcess->state() != QProcess::NotRunning)
        endFrontendByForce();
}

void RestBackend::askFrontendToQuit()
{
    const QString program = nginxProgram();
    const QStringList args = frontendArguments() << QStringLiteral("-s") << QStringLiteral("quit");
    VRK_LOG(Log::LevelDebug, 2302, "common.rest", "Trying to stop frontend via command line argument",
            logField("workdir", resourceDirectory()), logField("path", program), logField("args", args));
    if (!m_quitCommand) {
        m_quitCommand = new QProcess(this);
        m_quitCommand->setStandardOutputFile(QProcess::nullDevice());
        m_quitCommand->setStandardErrorFile(QProcess::nullDevice());
    }
    m_quitCommand->setWorkingDirectory(resourceDirectory());
    m_quitCommand->start(program, args);
}

void RestBackend::endFrontendByForce()
{
    VRK_LOG(Log::LevelDebug, 903, "common.rest", "Force terminating frontend process");
    const auto *nginx = qobject_cast<platform::NginxProcess *>(frontendProcess);
    const platform::NginxProcess::Held held = nginx ? nginx->hold() : platform::NginxProcess::Held();
    // Known while the master has not been waited for: once it has ended,
    // nothing links its workers to it.
    if (m_workersHold.isHeld())
        m_forcedWorkers << platform::NginxWorkerAccount::childrenOf(frontendProcess->processId());
    frontendProcess->terminate();
    if (frontendProcess->state() == QProcess::Running && !frontendProcess->waitForFinished(kStopWaitMs)) {
        VRK_LOG(Log::LevelDebug, 904, "common.rest", "Force killing frontend process");
        frontendProcess->kill();
        frontendProcess->waitForFinished(kStopWaitMs);
    }
    reportForcedEnd(held);
    QFile::remove(QDir(configDirectory).filePath(QStringLiteral("https_cert.pem")));
    QFile::remove(QDir(configDirectory).filePath(QStringLiteral("https_key.pem")));
}

void RestBackend::reportForcedEnd(const platform::NginxProcess::Held &held)
{
    const int ended = held.endedBy(QDeadlineTimer(kForcedEndSettleMs));
    QString processes = QString::number(ended);
    if (ended < held.count())
        processes += QStringLiteral(" (%1 not yet)").arg(held.count() - ended);
    if (!held.complete())
        processes += QStringLiteral(", and more it could not tell");
    // An answer nginx held when it was ended never reached its client: the
    // operator has to learn from here which changes were made.
    QStringList named;
    bool cut = false;
    if (workflowManager) {
        const workflow::AnsweredWrites::Window window =
            workflowManager->answeredWrites().since(workflowManager->answeredWrites().lookBackFrom(m_quitBeganMs));
        cut = window.cut;
        for (const workflow::AnsweredWrites::Write &write : window.writes) {
            QString text = write.method + QLatin1Char(' ') + write.path;
            if (!write.item.isEmpty())
                text += QStringLiteral(" item ") + write.item;
            text += QStringLiteral(" answered %1, %2 s %3 the stop of nginx began")
                        .arg(write.code)
                        .arg(qAbs(write.atMs - m_quitBeganMs) / 1000.0, 0, 'f', 1)
                        .arg(write.atMs < m_quitBeganMs ? QStringLiteral("before") : QStringLiteral("after"));
            named << text;
        }
    }
    QString writes = named.isEmpty() ? QStringLiteral("none") : named.join(QStringLiteral("; "));
    if (cut)
        writes += QStringLiteral("; and earlier ones no longer kept");
    VRK_LOG(Log::LevelWarning, 7378, "common.rest",
            "nginx did not quit in time and was ended by force; the writes answered to it from shortly before "
            "its stop may have reached no client",
            logField("processesEnded", processes), logField("writes", writes),
            logField("lookBackMs", workflow::AnsweredWrites::kLookBackMs));
}

void RestBackend::handleFrontendFinished_slot(int exitCode)
{
    // What the operator reads beside the failure: nginx's own reason, or its
    // signal, and the log that holds the rest.
    QString hint = QStringLiteral("see %1").arg(nginxLogPath);
    // A killed nginx shows its signal's number as the exit code below.
    const auto *nginx = qobject_cast<platform::NginxProcess *>(frontendProcess);
    if (const int signo = nginx ? nginx->endingSignal() : 0) {
        const QString name = platform::NginxProcess::signalName(signo);
        VRK_LOG(Log::LevelError, 7162, "common.rest", "REST frontend ended on a signal", logField("signal", signo),
                logField("name", name));
        hint = QStringLiteral("nginx ended on signal %1 (%2), %3").arg(QString::number(signo), name, hint);
    } else if (const QString unstarted = nginx ? nginx->startFailure() : QString(); !unstarted.isEmpty()) {
        hint = unstarted;
    } else {
        const QString reason = firstEmergency(nginxLogPath, frontendLogStart);
        if (!reason.isEmpty())
            hint = QStringLiteral("nginx: %1, %2").arg(reason, hint);
    }
    fail(new Exception(QStringLiteral("REST frontend stopped, exitCode: '%1'").arg(exitCode), hint));
}

} // namespace vrk::rest
