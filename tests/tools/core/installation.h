#pragma once
// One installation of the core program for whole-program tests: a folder
// with the settings file, the program and its tools side by side, the
// extension modules and the data folder with the log, driven from outside
// as an installer and an administrator would (connection file, curl, log).
// The database is the test program's throwaway cluster, pg(). The folder is
// a ProductFolder: the cores, nginx and cluster the installation runs end
// with the test process, however that ends.
//
//   static auto *const env = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);
//   coreprogram::Installation install;
//   install.setSettings({{"global/dbmode", 4}, {"global/instance_name", "site-a"}});
//   ASSERT_NO_FATAL_FAILURE(coreprogram::firstSetUp(install, coreprogram::freshDatabase()));
//   EXPECT_EQ(install.get("/admin/schema").code, 403);
//
// The program paths come from the test target's compile definitions
// (CORE_PROGRAM, POSTGRES_INFO_PROGRAM, MIGRATE_DB_PROGRAM, ...). Not thread
// safe: one test thread drives its installations.

#include "platform/postgres/postgresservicecontrol.h"
#include "support/free_port.h"
#include "support/pg_cluster.h"
#include "support/process_probe.h"
#include "support/product_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

namespace coreprogram {

inline test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

// Generous: a migration and nginx's start on a loaded machine.
constexpr int kStartMs = 180000;
constexpr int kStopMs = 90000;

inline const char kAdminPassword[] = "Ignition-Pass1";

struct Reply
{
    int code = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Polls until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()> &condition, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(msecs))
            return false;
        QThread::msleep(200);
    }
    return true;
}

inline QString freshDatabase()
{
    static int counter = 0;
    return QStringLiteral("core_program_%1").arg(++counter);
}

// One installation: the settings file, the program and its tools, the
// extension modules, the data folder with the log.
class Installation
{
public:
    Installation()
    {
        EXPECT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString();
        // nginx's workers run unprivileged when the tests run as root.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        m_restPort = quint16(test::freeLoopbackPort());
        m_agentPort = quint16(test::freeLoopbackPort());
        EXPECT_NE(m_restPort, 0);
        EXPECT_NE(m_agentPort, 0);
        writeSettings();
        installPrograms();
    }

    ~Installation()
    {
        if (m_core.state() != QProcess::NotRunning) {
            m_core.kill();
            m_core.waitForFinished(10000);
        }
        // A failed case may leave its nginx holding a port.
        for (qint64 pid : nginxProcesses())
            ::kill(pid_t(pid), SIGKILL);
    }

    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }
    QString logPath() const { return file(QStringLiteral("data/logs/core.log")); }
    QString nginxPrefix() const { return file(QStringLiteral("nginx")) + QLatin1Char('/'); }
    quint16 restPort() const { return m_restPort; }
    quint16 agentPort() const { return m_agentPort; }

    void writeIgnitionFile(const QByteArray &extra = {})
    {
        QFile ignition(file(QStringLiteral("ignition.ini")));
        ASSERT_TRUE(ignition.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ignition.write(QByteArray("eula=true\n[user]\nname=admin\npassword=") + kAdminPassword
                       + "\nemail=admin@example.org\n" + extra);
        ignition.close();
        ASSERT_TRUE(ignition.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // Adds settings to the settings file (or changes them), such as
    // global/dbmode and global/instance_name; read at the next start.
    void setSettings(const QVariantMap &values)
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    void removeSettings(const QStringList &keys)
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        for (const QString &key : keys)
            settings.remove(key);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // What an installer writes once the database settings are known.
    void writeConnectionFile(const QString &dbname, bool firstSetup,
                             const QString &instanceName = QStringLiteral("inst01"))
    {
        QJsonObject record{{"host", pg().host()},           {"port", pg().port()}, {"user", pg().user()},
                           {"password", pg().password()},   {"type", "remote"},    {"dbname", dbname},
                           {"instance_name", instanceName}, {"upgrade_v2_status", true}};
        if (firstSetup)
            record.insert(QStringLiteral("postgres_first_setup"), true);
        writeConnectionRecord(record);
    }

    // A cluster of the installation's own in data/pg_data, which the core
    // creates, starts and stops, and its first set-up.
    void writeLocalConnectionFile(int port)
    {
        writeConnectionRecord({{"host", "127.0.0.1"},        {"port", port},       {"user", "quorvex"},
                               {"password", "Local-Pass1"},   {"type", "local"},    {"instance_name", "inst01"},
                               {"postgres_first_setup", true}, {"upgrade_v2_status", true}});
    }

    QString clusterFolder() const { return file(QStringLiteral("data/pg_data")); }

    // The pid of the local cluster's server as it recorded it, 0 if none.
    qint64 postmasterPid() const
    {
        QFile pid(clusterFolder() + QStringLiteral("/postmaster.pid"));
        return pid.open(QIODevice::ReadOnly) ? pid.readLine().trimmed().toLongLong() : 0;
    }

    void writeConnectionRecord(const QJsonObject &record)
    {
        QProcess tool;
        tool.start(QStringLiteral(POSTGRES_INFO_PROGRAM), {path()});
        ASSERT_TRUE(tool.waitForStarted());
        tool.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
        tool.closeWriteChannel();
        ASSERT_TRUE(tool.waitForFinished(30000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    // wrapper, when given, runs the program in its place and then execs it
    // (setpriv with fewer rights, say), so that pid() is the core's.
    void start(const QStringList &wrapper = {})
    {
        m_logStart = QFileInfo(logPath()).size();
        m_core.setWorkingDirectory(path());
        m_core.setProcessChannelMode(QProcess::ForwardedChannels);
        if (wrapper.isEmpty())
            m_core.start(file(QStringLiteral("quorvex-core")), QStringList());
        else
            m_core.start(wrapper.first(), wrapper.mid(1) << file(QStringLiteral("quorvex-core")));
        ASSERT_TRUE(m_core.waitForStarted(30000)) << m_core.errorString().toStdString();
    }

    qint64 pid() const { return m_core.processId(); }

    struct Outcome
    {
        int exitCode = -1;
        QString err;
        // Of runMode only.
        QString out;
    };

    // Runs command in process (its folder and channels set) to its end, and
    // kills it once msecs have passed.
    static Outcome runToEnd(QProcess &process, const QStringList &command, int msecs)
    {
        process.start(command.first(), command.mid(1));
        Outcome outcome;
        if (!process.waitForFinished(msecs)) {
            process.kill();
            process.waitForFinished(10000);
        } else if (process.exitStatus() == QProcess::NormalExit) {
            outcome.exitCode = process.exitCode();
        }
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        outcome.out = QString::fromUtf8(process.readAllStandardOutput());
        return outcome;
    }

    // The installation's program started once more, beside the running
    // one, to its end: the exit code (-1 when it crashed or did not end in
    // time) and what it said on standard error.
    Outcome runAnother(int msecs = kStopMs) { return runAnotherFrom(path(), {}, msecs); }

    // The same from folder, whose settings file is this installation's with
    // the values of changes set (another run-time folder, data folder...).
    Outcome runAnotherFrom(const QString &folder, const QVariantMap &changes, int msecs = kStopMs)
    {
        if (folder != path()) {
            const QString settings = QDir(folder).filePath(QFileInfo(settingsFile()).fileName());
            QFile::remove(settings);
            EXPECT_TRUE(QFile::copy(settingsFile(), settings));
            QSettings edited(settings, QSettings::IniFormat);
            for (auto it = changes.cbegin(); it != changes.cend(); ++it)
                edited.setValue(it.key(), it.value());
            edited.sync();
            EXPECT_EQ(edited.status(), QSettings::NoError);
        }
        return runIn(folder, QProcessEnvironment::systemEnvironment(), msecs);
    }

    // The program started in folder as it is, with environment, to its end.
    Outcome runIn(const QString &folder, const QProcessEnvironment &environment, int msecs = kStopMs)
    {
        QProcess other;
        other.setWorkingDirectory(folder);
        other.setProcessEnvironment(environment);
        other.setStandardOutputFile(QProcess::nullDevice());
        return runToEnd(other, {file(QStringLiteral("quorvex-core"))}, msecs);
    }

    // The installation's program in a mode (arguments such as
    // --stop-leftovers), run in its folder through wrapper when one is given
    // (setpriv ... --), to its end: as runIn, and what it said on standard
    // output.
    Outcome runMode(const QStringList &arguments, const QStringList &wrapper = {}, int msecs = kStopMs) const
    {
        QProcess run;
        run.setWorkingDirectory(path());
        return runToEnd(run, wrapper + QStringList{file(QStringLiteral("quorvex-core"))} + arguments, msecs);
    }

    // Without an event loop here the process state moves only when asked.
    bool running() { return !m_core.waitForFinished(0) && m_core.state() != QProcess::NotRunning; }

    // The exit code, or -1 when the program crashed or did not end in time.
    int waitForExit(int msecs = kStopMs)
    {
        if (!m_core.waitForFinished(msecs)) {
            m_core.kill();
            m_core.waitForFinished(10000);
            return -1;
        }
        return m_core.exitStatus() == QProcess::NormalExit ? m_core.exitCode() : -1;
    }

    int terminate() { return signal(SIGTERM); }

    int signal(int signo)
    {
        // Once the core has ended its pid is 0, which would signal the whole
        // process group, the test runner's included.
        const qint64 pid = m_core.processId();
        if (pid > 0)
            ::kill(pid_t(pid), signo);
        return waitForExit();
    }

    // Puts a script in place of one of the program's tools.
    void replaceTool(const QString &name, const QByteArray &script)
    {
        const QString path = file(name);
        ASSERT_TRUE(QFile::remove(path));
        QFile tool(path);
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        tool.write(script);
        tool.close();
        ASSERT_TRUE(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    // From here on runLog() gives only the lines written later.
    void markLog() { m_logStart = QFileInfo(logPath()).size(); }

    // The log lines of the current or last run.
    QString runLog() const
    {
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        log.seek(m_logStart);
        return QString::fromUtf8(log.readAll());
    }

    // The last line of the current or last run's log.
    QString lastLogLine() const
    {
        const QStringList lines = runLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    QString settingsFile() const { return file(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora")); }

    Reply get(const QString &target, const QStringList &headers = {}) { return request("GET", target, headers); }

    // body, when not null, goes out as JSON.
    Reply request(const QByteArray &method, const QString &target, const QStringList &headers,
                  const QByteArray &body = QByteArray())
    {
        // Not in the installation folder, which the program may watch.
        const QString bodyPath = m_replies.filePath(QStringLiteral("reply.body"));
        QFile::remove(bodyPath);
        QStringList args{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("30"),
                         QStringLiteral("-o"), bodyPath, QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                         QStringLiteral("-X"), QString::fromLatin1(method)};
        for (const QString &header : headers)
            args << QStringLiteral("-H") << header;
        if (!body.isNull()) {
            const QString sent = m_replies.filePath(QStringLiteral("request.body"));
            QFile file(sent);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size())
                return Reply();
            file.close();
            args << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                 << QStringLiteral("--data-binary") << QLatin1Char('@') + sent;
        }
        args << QStringLiteral("http://127.0.0.1:%1%2").arg(m_restPort).arg(target);
        QProcess curl;
        const Outcome run = runToEnd(curl, QStringList{QStringLiteral("curl")} + args, 40000);
        Reply reply;
        if (run.exitCode < 0)
            return reply;
        reply.code = run.out.toInt();
        QFile answer(bodyPath);
        if (answer.open(QIODevice::ReadOnly))
            reply.body = answer.readAll();
        return reply;
    }

    // Waits until target answers with code while the program runs.
    bool waitForAnswer(const QString &target, int code, int msecs = kStartMs)
    {
        return waitFor([&] { return !running() || get(target).code == code; }, msecs) && running();
    }

    bool nginxRunning() { return nginxMaster() != 0; }

    // The nginx master started with this installation's prefix, 0 if none.
    pid_t nginxMaster()
    {
        const QByteArray prefix = QFile::encodeName(QDir::toNativeSeparators(nginxPrefix()));
        QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (processes.hasNext()) {
            QFile cmdline(processes.next() + QStringLiteral("/cmdline"));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            // The master writes its title over its arguments, keeping them.
            const QByteArray text = cmdline.readAll().replace('\0', ' ');
            if (!text.startsWith("nginx: master process ") || !text.contains(" -p " + prefix + ' '))
                continue;
            // A worker carries its master's title until it sets its own.
            const qint64 pid = QFileInfo(processes.filePath()).fileName().toLongLong();
            if (test::processRuns(pid) && !test::processTitle(test::parentProcess(pid)).startsWith("nginx: master process "))
                return pid_t(pid);
        }
        return 0;
    }

    // Every nginx process of this installation: its master, known by its
    // title, and whatever runs under that master or in the prefix folder.
    QList<qint64> nginxProcesses()
    {
        const QString folder = QDir(nginxPrefix()).canonicalPath();
        const QByteArray prefix = " -p " + QFile::encodeName(QDir::toNativeSeparators(nginxPrefix())) + ' ';
        QList<qint64> masters;
        QList<qint64> others;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            const qint64 pid = entry.toLongLong();
            const QByteArray title = test::processTitle(pid);
            if (pid <= 0 || !title.startsWith("nginx: ") || !test::processRuns(pid))
                continue;
            if (title.startsWith("nginx: master process ") && title.contains(prefix))
                masters << pid;
            else
                others << pid;
        }
        QList<qint64> found = masters;
        for (qint64 pid : others) {
            if (masters.contains(test::parentProcess(pid)) || test::processFolder(pid) == folder)
                found << pid;
        }
        return found;
    }

    // Starts nginx as the running master was started, detached as a release
    // that did not tie it to the core would leave it, and waits until it
    // holds the REST port.
    ::testing::AssertionResult startLeftoverNginx(const QByteArray &masterTitle)
    {
        const QByteArray head = "nginx: master process ";
        if (!masterTitle.startsWith(head))
            return ::testing::AssertionFailure() << "not a master: " << masterTitle.toStdString();
        QStringList arguments = QString::fromLocal8Bit(masterTitle.mid(head.size())).split(QLatin1Char(' '));
        QProcess nginx;
        nginx.setProgram(arguments.takeFirst());
        nginx.setArguments(arguments);
        nginx.setWorkingDirectory(path());
        nginx.setStandardOutputFile(QProcess::nullDevice());
        nginx.setStandardErrorFile(QProcess::nullDevice());
        qint64 master = 0;
        if (!nginx.startDetached(&master))
            return ::testing::AssertionFailure() << nginx.errorString().toStdString();
        if (!waitFor([&] { return !test::childrenTitled(master, "nginx: worker process").isEmpty() && get(QStringLiteral("/")).code != 0; },
                     kStartMs))
            return ::testing::AssertionFailure() << "the left nginx does not serve";
        return ::testing::AssertionSuccess();
    }

private:

    void writeSettings()
    {
        const QString data = file(QStringLiteral("data"));
        ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/logs")));
        // A configured run-time folder is used as it is, and must be private.
        ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("run"))));
        ASSERT_TRUE(QFile::setPermissions(file(QStringLiteral("run")),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("InstallationFolder"), path());
        settings.setValue(QStringLiteral("global/restaddress"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("global/restport"), m_restPort);
        settings.setValue(QStringLiteral("global/address"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("global/port"), m_agentPort);
        settings.setValue(QStringLiteral("internal/data_directory"), data);
        settings.setValue(QStringLiteral("internal/runtime_directory"), file(QStringLiteral("run")));
        settings.setValue(QStringLiteral("internal/nginxprefix"), nginxPrefix());
        settings.setValue(QStringLiteral("internal/nginxlibrarypath"), file(QStringLiteral("nginx-lib")));
        settings.setValue(QStringLiteral("internal/included_rest_config"), file(QStringLiteral("none-*.conf")));
        // The update source stays on this machine; nothing listens there.
        settings.setValue(QStringLiteral("internal/updateurl"), QStringLiteral("http://127.0.0.1:9/"));
        settings.setValue(QStringLiteral("logger/logfile"), logPath());
        settings.setValue(QStringLiteral("logger/loglevel"), QStringLiteral("info"));
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // The program finds its tools in its own folder, which is the folder of
    // the file itself, links resolved: the program is copied, not linked.
    void installPrograms()
    {
        ASSERT_TRUE(QFile::copy(QStringLiteral(CORE_PROGRAM), file(QStringLiteral("quorvex-core"))));
        ASSERT_TRUE(QFile::link(QStringLiteral(MIGRATE_DB_PROGRAM), file(QStringLiteral("quorvex-migrate-db"))));
        ASSERT_TRUE(QFile::link(QStringLiteral(UPGRADE_DB_PROGRAM), file(QStringLiteral("quorvex-upgrade-db-v2"))));
        ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("extensions"))));
        ASSERT_TRUE(QFile::link(QStringLiteral(DBPG_MODULE), file(QStringLiteral("extensions/libdbpg.so"))));
        ASSERT_TRUE(QFile::link(QStringLiteral(AUTH_MODULE), file(QStringLiteral("extensions/libauth.so"))));
    }

    test::ProductFolder m_dir;
    QTemporaryDir m_replies;
    quint16 m_restPort = 0;
    quint16 m_agentPort = 0;
    QProcess m_core;
    qint64 m_logStart = 0;
};

// Whether the installation's own cluster (data/pg_data) runs. A test that
// uses it links vrk_platform_postgres.
inline bool clusterRunning(const Installation &install)
{
    return vrk::platform::PostgresServiceControl::status(QString(), install.clusterFolder(), 30000).exitCode == 0;
}

// Whatever a case left of the installation's own cluster goes down with it,
// before the folder does.
class ClusterGuard
{
public:
    ClusterGuard(Installation &install, int port) : m_install(install), m_port(port) {}
    ~ClusterGuard()
    {
        vrk::platform::PostgresServiceControl control(QStringLiteral("quorvex-postgresql"),
                                                      m_install.file(QStringLiteral("data")), QString());
        if (clusterRunning(m_install)) {
            control.registerService(m_install.clusterFolder(), m_port, nullptr);
            control.stop(60);
        }
        control.unregisterService();
    }

private:
    Installation &m_install;
    int m_port;
};

inline bool hasErrorLine(const QString &log)
{
    return log.contains(QLatin1String("[ERROR"));
}

// The ERROR lines of a log but the update source's (282): the tests point
// it at nothing.
inline QString errorLinesButTheUpdateSources(const QString &log)
{
    QStringList lines;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("[ERROR")) && !line.endsWith(QLatin1String("[msgid: 282]")))
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// Whether line is the core's stop line (its log's last) at level ("ERROR"
// or "INFO") with reason in it.
inline bool isStopLine(const QString &line, const char *level, const QString &reason)
{
    return line.startsWith(QLatin1Char('[') + QLatin1String(level))
        && line.contains(QLatin1String("(core.main) Core stopped")) && line.contains(reason)
        && line.endsWith(QLatin1String("[msgid: 7296]"));
}

// Brings an installation through its first set-up: no database settings,
// then the installer's file, a migration and the normal mode.
inline void firstSetUp(Installation &install, const QString &dbname)
{
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    install.writeConnectionFile(dbname, true);
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
}

// A database of the shared cluster at this build's schema, made by the
// installation's own quorvex-migrate-db, as a finished set-up leaves it;
// its name. The record then names it as a first set-up still pending.
inline QString migratedDatabase(Installation &install)
{
    const QString dbname = freshDatabase();
    install.writeConnectionFile(dbname, true);
    QProcess migrate;
    migrate.setWorkingDirectory(install.path());
    migrate.start(install.file(QStringLiteral("quorvex-migrate-db")), QStringList());
    EXPECT_TRUE(migrate.waitForFinished(kStartMs));
    EXPECT_EQ(migrate.exitCode(), 0) << migrate.readAllStandardError().toStdString();
    return dbname;
}

// From no database settings through the first set-up of a local cluster to
// the normal mode.
inline void firstSetUpWithLocalCluster(Installation &install, int port)
{
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 500)) << install.runLog().toStdString();
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(port));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    // A key nobody holds is looked up in the database: 503 without it.
    ASSERT_TRUE(waitFor([&] { return install.get(QStringLiteral("/admin/config/zone"), {"apikey: wrong"}).code == 401; },
                        kStartMs))
        << install.runLog().toStdString();
}

// Once the ignition file's administrator is stored, gives it the key: no
// route hands out keys, so the row is changed as an administrator would.
inline void giveAdminKey(Installation &install, const QString &dbname, const QString &apiKey)
{
    ASSERT_TRUE(waitFor([&] {
        return pg().query(dbname, QStringLiteral("SELECT count(*) FROM setup.users WHERE name = 'admin'"))
                   .value(0).value(0) == QLatin1String("1");
    }, kStartMs)) << install.runLog().toStdString();
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.users SET api_key = '%1' WHERE name = 'admin'")
                                      .arg(apiKey)))
        << pg().lastError().toStdString();
}

// The zones of a configuration document, as setup.config stores it and the
// export hands it out.
inline QJsonArray zoneItems(const QString &document)
{
    return QJsonDocument::fromJson(document.toUtf8())
        .object()
        .value(QStringLiteral("config"))
        .toObject()
        .value(QStringLiteral("policy.zone.zone"))
        .toObject()
        .value(QStringLiteral("items"))
        .toArray();
}

// The first set-up of a core whose administrator then has a key and is
// served; admin is the header that carries the key.
inline void firstSetUpServingAdmin(Installation &install, const QString &dbname, QStringList &admin)
{
    ASSERT_NO_FATAL_FAILURE(firstSetUp(install, dbname));
    const QString apiKey = QStringLiteral("0123456789abcdef0123456789abcdef0a1b");
    ASSERT_NO_FATAL_FAILURE(giveAdminKey(install, dbname, apiKey));
    admin = QStringList{QStringLiteral("apikey: ") + apiKey};
    ASSERT_TRUE(waitFor([&] { return install.get(QStringLiteral("/admin/config/zone"), admin).code == 200; },
                        kStartMs))
        << install.runLog().toStdString();
}

} // namespace coreprogram
