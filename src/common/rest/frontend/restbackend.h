#pragma once
// The manager of the nginx web front end: writes its configuration, starts,
// reloads and stops the nginx process, accepts the connections on which
// nginx forwards each REST request and hands the requests to the workflow
// manager, and rotates nginx's log.
//
//   vrk::rest::RestBackend backend(settings, configDir, dataDir, &workflowManager, &certificates, &configDb);
//   backend.setRestrictedUrls(QStringList{"/admin/config/ssl"});   // before start or a reload
//   backend.start();                  // initialize() on its own thread: listener, timer, nginx
//   emit backend.reloadConfigAndResetRestrictedUrl_signal();
//   backend.quit(); backend.wait();   // nginx quits, then the thread ends
//
// A stop (quit()) has nginx finish the requests it holds while the loop
// still answers what nginx forwards: the port first completes no new
// connection, nginx accepts what the kernel had queued, then quits; the
// listeners are shut down once nginx has let go of them (or has ended), so
// every request nginx took gets an answer and later connections are
// refused, whatever process holds a copy. Once nginx has ended the kernel
// must show that no copy of the sockets is held anywhere, or the stop fails
// (stopFailure); a start refuses the port while a socket the last run
// made for it still exists. nginx that does not end within
// kFrontendQuitWaitMs is ended by force, which is logged with the writes
// the workflow manager answered shortly before: nginx may have delivered
// none of them.
//
// Every connection from nginx must first present the token drawn at start
// (the header pair ":backend-token"); a connection without it is dropped
// unanswered.
//
// nginx does not outlive the thread that started it, not even when the
// program is killed; a start first stops whatever nginx of the same prefix
// and configuration an earlier run still left behind.
//
// Thread safety: the manager lives on its own thread and every slot runs
// there. setRestrictedUrls may be called from any thread (the list is under
// a mutex); the three reload signals may be emitted from any thread.

#include "common/base/basethread.h"
#include "common/rest/config/configdb.h"
#include "platform/nginx/nginxleftovers.h"
#include "platform/nginx/nginxlistener.h"
#include "platform/nginx/nginxprocess.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "platform/system/stoprequest.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

class QProcess;
class QTcpServer;

namespace vrk::config {
class RestConfiguration;
} // namespace vrk::config

namespace vrk::communication {
class BaseChannel;
} // namespace vrk::communication

namespace vrk::workflow {
class WorkflowManager;
} // namespace vrk::workflow

namespace vrk::rest {

class CertManager;

class RestBackend : public EventLoopThread, public ConfigDb::Listener
{
    Q_OBJECT

public:
    // Reads every folder and value from settings at construction; nginx.conf
    // and the HTTPS files go to configDirectory, the log to
    // "<dataDirectory>/logs/nginx.log". configDb, when given, supplies
    // "/admin/config/ssl" and "/admin/welcome_wizard" and their changes.
    // certManager and configDb may be null; a manager built without the
    // store (before any database exists) may be added as its listener
    // later, and then reloads on the changes that arrive while it runs.
    RestBackend(const config::RestConfiguration &settings, const QString &configDirectory,
                const QString &dataDirectory, workflow::WorkflowManager *workflowManager, CertManager *certManager,
                ConfigDb *configDb);
    ~RestBackend() override;

    // nginx's prefix and configuration file ("-p", "-c") for these settings
    // and configDirectory, as the back end starts it: what the front end an
    // earlier run left is known by (platform::NginxLeftovers).
    static QString frontendPrefix(const config::RestConfiguration &settings);
    static QString configFileIn(const QString &configDirectory);
    // Everything the front end an earlier run of these settings left is
    // proven by: its arguments, its program, its pid file and the record
    // of the program a start ran.
    static platform::NginxLeftovers::Paths frontendPaths(const config::RestConfiguration &settings,
                                                         const QString &configDirectory);

    void setRestrictedUrls(const QVector<QString> &urls);
    void setRestrictedUrls(const QStringList &urls);
    QVector<QString> restrictedUrls() const;

    // "/admin/config/ssl" and "/admin/welcome_wizard"; a change of what they
    // hold asks for a reload.
    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    void generateNginxConfig();
    // Virtual so that a test can hand in a template of its own.
    virtual QString readConfigTemplate();
    void writeNginxConfig(const QByteArray &bytes);
    bool writeProtectedFile(const QString &path, const QByteArray &bytes);
    QString configFilePath() const;
    QString pidFilePath() const;
    // Beside the pid file: the program the last start ran (its device and
    // inode), which an update may replace under a running nginx.
    QString programRecordPath() const;
    platform::NginxLeftovers::Paths frontendPaths() const;
    // The temporary folders the configuration gives nginx's workers, under
    // nginxPrefix.
    static QStringList workerTempFolders();

    void stopFrontend();
    QStringList frontendArguments() const;
    QProcessEnvironment frontendEnvironment() const;
    QString resourceDirectory() const;
    QString backendAddress() const;
    // The port nginx reaches the back end on; 0 before initialize.
    quint16 backendPort() const;

    // The hex token nginx presents on every connection.
    QString backendToken() const { return m_backendToken; }

    // Any thread: a making of the workers' account under way is cancelled,
    // and none begins from now on (the start then fails).
    void requestStop() { m_stop.request(); }

    // Once the thread has ended: why its stop failed (a copy of the REST
    // port's socket still held somewhere, named), else empty.
    QString stopFailure() const { return m_stopFailure; }

signals:
    void reloadConfig_signal();
    void reloadConfigWhenMigrationDone_signal();
    void reloadConfigAndResetRestrictedUrl_signal();

protected slots:
    void startWorkflow_slot();
    void timeoutRestRequest_slot();
    void handleNewConnection_slot();
    void handleRestDisconnect_slot();
    void handleFrontendFinished_slot(int exitCode);
    void reloadConfig_slot();
    void reloadConfigWhenMigrationDone_slot();
    void reloadConfigAndResetRestrictedUrl_slot();
    void rotateNginxLog_slot();
    void handleCompressResult_slot(int exitCode);

protected:
    // Listener, request timer, rotation check, nginx.
    void initialize() override;
    void work() override;
    // Stops nginx.
    void cleanup() override;
    virtual void startFrontend();

    void releaseChannel(communication::BaseChannel *channel);
    // "<nginxLibraryPath>/nginx".
    QString nginxProgram() const;
    static QString nginxProgramIn(const QString &libraryPath);

private:
    // Writes the Lua handlers into resourceDirectory().
    void writeHandlerFiles();
    // Stops nginx when it runs and frees the channels still waiting.
    void stopRunningFrontend();
    // Once nginx has let go of the port's sockets, or has ended: the
    // sockets are shut down and closed (closeListener). Called again from
    // the stop's last step, once the loop has ended, it proves that no
    // copy of them is left anywhere (proveListenerGone).
    void endListening();
    // Shuts the port's sockets down, has the kernel's tables show them
    // (which proves those tables list a bound socket that no longer
    // listens) and closes them, keeping what names them.
    void closeListener();
    // Once nginx and the workers' account's processes have ended and the
    // sockets are closed here: the kernel's tables no longer hold any of
    // them within kListenerGoneWaitMs, or the stop fails naming who holds
    // a copy (ERROR 7379). Where those tables cannot show a bound socket,
    // the processes' descriptors decide, and WARNING 7383 says so.
    void proveListenerGone();
    // Before the port's sockets are made: where the record of the last
    // run's sockets is of this boot and one of them still exists, the
    // start fails naming the port and who holds it.
    void refuseLastListener();
    // The record of the sockets just made, for the next start.
    void recordListener();
    // Who holds a copy of the sockets with these inodes, each with its
    // own account, or that no look here can see one.
    static QString copyHolders(const QSet<quint64> &inodes, bool *seen);
    QString listenerRecordName() const;
    // After the loop ended on a quit: runs it again while nginx finishes
    // what it holds and quits (see the header), at most
    // kFrontendQuitWaitMs, then ends nginx by force if it still runs.
    void quitFrontend();
    // Sends nginx's quit without waiting for it.
    void askFrontendToQuit();
    // SIGTERM, then SIGKILL, each given kFrontendEndWaitMs; the HTTPS files
    // go with it. Logs that it did, with the writes answered lately, which
    // nginx may not have delivered.
    void endFrontendByForce();
    void reportForcedEnd(const platform::NginxProcess::Held &held);
    // Stops the nginx an earlier run of this installation left running
    // (killed before it could stop it) and removes its pid file.
    void stopLeftoverFrontend();
    // What an earlier run's workers wrote, their temporary folders and
    // their log, passes to this run's workers' account, once no process of
    // that account runs.
    void takeOverWorkerFiles();
    // Ends every process of the workers' account, only where no nginx of
    // this run runs; false with error naming what could not be ended.
    // Nothing to do where the core is not root.
    bool endWorkersAccountOthers(QString *error);
    // The account nginx's workers run as, resolved (and made when missing)
    // and held once; the thread fails when it cannot serve.
    const platform::NginxWorkerAccount &workerAccount();

protected:
    // Starts the hourly log check when logRotation is on; initialize() calls
    // it on the manager's thread.
    void startRotationCheck();
    // Rotates the log once it is a day old.
    void checkLogRotation();

public:
    // Members, set at construction unless said otherwise.
    QProcess *frontendProcess = nullptr;
    QTcpServer *restServer = nullptr;
    // What nginx's run-time files are named after; a core keeps the default.
    static constexpr const char *kDefaultPackageName = "quorvex";
    QString packageName = QLatin1String(kDefaultPackageName);
    workflow::WorkflowManager *workflowManager = nullptr;
    CertManager *certManager = nullptr;
    QHostAddress restAddress;
    bool httpsEnabled = false;
    QString certName;
    quint16 restPort = 0;
    QString restSocketPath;
    bool welcomeWizard = false;
    bool migrationPending = false;
    QString nginxPrefix;
    QString nginxLibraryPath;
    QString runtimeDirectory;
    QString configDirectory;
    QString includedConfig;
    QString staticContentPath;
    QString nginxLogPath;
    // The size of nginx's log when nginx was last started.
    qint64 frontendLogStart = 0;
    QTimer *requestTimer = nullptr;
    QSet<communication::BaseChannel *> restChannels;
    QProcess *compressProcess = nullptr;

    // Where the compressor is; tests may point it at a script.
    QString compressorProgram = QStringLiteral("/usr/bin/7z");
    // Whether the hourly rotation check runs ("logger/nginx_log_rotation").
    bool logRotation = false;
    QTimer *rotationTimer = nullptr;
    static constexpr int kRotationCheckMs = 3600000;

    static constexpr int kRequestTimeoutMs = 10000;

    // The stop of nginx once the loop has ended: kFrontendQuitWaitMs to
    // finish what it holds and quit, each request still answered meanwhile,
    // then kFrontendEndWaitMs to end on SIGTERM, and as long on SIGKILL;
    // then kListenerGoneWaitMs for the port's sockets to go.
    static constexpr int kFrontendQuitWaitMs = 5000;
    static constexpr int kFrontendEndWaitMs = 2000;
    static constexpr int kFrontendStopMs = kFrontendQuitWaitMs + 2 * kFrontendEndWaitMs;
    // For the kernel to let go of the port's sockets once their last
    // holders have ended (a copy in flight goes with the local socket
    // that held it), at the stop and at the start.
    static constexpr int kListenerGoneWaitMs = 2000;
    // Once nginx has ended: the workers' account's processes are ended
    // within kWorkersEndWaitMs, its ender's own answers within a margin,
    // and the port's sockets are proven gone.
    static constexpr int kWorkersEndWaitMs = 10000;
    static constexpr int kStopAfterFrontendMs = kWorkersEndWaitMs + 2000 + kListenerGoneWaitMs;

private:
    // Also guards httpsEnabled, certName and welcomeWizard: the settings
    // listener writes them on the settings writer's thread.
    mutable QMutex m_restrictedMutex;
    QVector<QString> m_restrictedUrls;
    ConfigDb *m_configDb = nullptr;
    QString m_backendToken;
    // Off while the constructor reads the current documents; stays off for
    // a manager registered later, which reloads only while its thread runs.
    bool m_reloadOnChange = false;
    // When we last put an empty log in place; the age of a log whose file
    // system keeps no birth time counts from here.
    qint64 m_logCreatedMs = 0;
    platform::NginxWorkerAccount m_workers;
    bool m_workersResolved = false;
    platform::NginxAccountHold m_workersHold;
    // A master that may be an earlier run's could not be looked at: its
    // workers would be the account's, and it is named, never signalled.
    bool m_undecidedMaster = false;
    // The workers of a master ended by force: nginx's, so never named as
    // what no worker is when the account's processes are ended.
    QList<platform::NginxWorkerAccount::Process> m_forcedWorkers;
    // The account's processes were ended since nginx last ran.
    bool m_workersEndedAtStop = false;
    // That some run outside this PID namespace was said.
    bool m_beyondTold = false;
    // The REST port's sockets nginx takes, kept across its restarts; not
    // open where the port cannot be bound here (nginx binds it then).
    platform::NginxListener m_listener;
    // The sockets closed at the stop, until proveListenerGone.
    struct ClosedListener
    {
        bool pending = false;
        QSet<quint64> cookies;
        QSet<quint64> inodes;
        // The kernel's tables listed each, shut down and still ours.
        bool tablesShowBound = false;
        // Why they did not, where they did not.
        QString unseen;
        // A copy had one listen again between its shutdown and the close.
        bool listenedAgain = false;
        // Why the shutdown failed, where it did.
        QString shutdownError;
    };
    ClosedListener m_closed;
    QProcess *m_quitCommand = nullptr;
    platform::StopRequest m_stop;
    // When the last stop of nginx began, on AnsweredWrites' clock.
    qint64 m_quitBeganMs = 0;
    QString m_stopFailure;
};

} // namespace vrk::rest
