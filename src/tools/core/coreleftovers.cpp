#include "tools/core/coreleftovers.h"

#include "common/rest/frontend/restbackend.h"
#include "core/config/coreconfigloader.h"
#include "core/startup/corecomponents.h"
#include "platform/nginx/nginxleftovers.h"
#include "platform/postgres/clustermaking.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/postgresservicecontrol.h"

#include <QDir>
#include <QStringList>

#include <cstdio>

namespace vrk::tools {

namespace {

// The core's own bounds for the same stops.
constexpr int kClusterStopSeconds = 60;
constexpr int kNginxQuitMs = 5000;
constexpr int kNginxKillMs = 5000;
constexpr int kMakingStopMs = 5000;

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString listed(const QList<platform::NginxLeftovers::Process> &processes)
{
    QStringList names;
    for (const platform::NginxLeftovers::Process &process : processes) {
        const QString pid = QStringLiteral("process %1").arg(process.pid);
        names << (process.title.isEmpty() ? pid : QStringLiteral("%1 (%2)").arg(pid, process.title));
    }
    return names.join(QStringLiteral(", "));
}

// Empty once nothing of nginx's runs, else the ERROR text. What could not
// be told from another account's process is left alone and named: nothing
// is said to be stopped that was not seen.
QString stopNginx(const core::CoreConfigLoader &config)
{
    const QString configDirectory = core::CoreComponents::configDirectoryOf(config.dataDirectory());
    const platform::NginxLeftovers leftovers(rest::RestBackend::frontendPaths(config, configDirectory));
    const platform::NginxLeftovers::Found found = leftovers.find();
    if (found.ours.isEmpty() && found.undecided.isEmpty()) {
        print(stdout, QStringLiteral("No nginx of this installation runs"));
        return QString();
    }
    QStringList failed;
    if (!found.ours.isEmpty()) {
        print(stdout, QStringLiteral("nginx of this installation still runs: %1").arg(listed(found.ours)));
        if (leftovers.stop(found.ours, kNginxQuitMs, kNginxKillMs)) {
            print(stdout, QStringLiteral("nginx of this installation has stopped"));
        } else {
            const QList<platform::NginxLeftovers::Process> left = leftovers.find().ours;
            failed << QStringLiteral("nginx of this installation still runs after %1 s: %2; end it as root")
                          .arg(QString::number((kNginxQuitMs + kNginxKillMs) / 1000),
                               left.isEmpty() ? listed(found.ours) : listed(left));
        }
    }
    for (const platform::NginxLeftovers::Process &process : found.undecided) {
        failed << QStringLiteral("%1 may be nginx of this installation, but %2, so it was left alone")
                      .arg(listed({process}), process.why);
    }
    if (!found.undecided.isEmpty()) {
        failed << QStringLiteral("run --stop-leftovers as the installation's account with CAP_SYS_PTRACE and a "
                                 "/proc that shows every process, or end it yourself once you know it is this "
                                 "installation's nginx");
    }
    return failed.join(QStringLiteral("; "));
}

// Empty once no making of the cluster that a first start began runs, else
// the ERROR text. A making is known by the folder it works in, which only
// it makes; one whose folder could not be seen is left alone and named.
QString stopMaking(const core::CoreConfigLoader &config)
{
    const platform::ClusterMaking::Found found =
        platform::ClusterMaking::find(platform::ClusterMaking::foldersIn(config.dataDirectory()));
    QStringList failed;
    if (!found.ours.isEmpty()) {
        QStringList running;
        for (const platform::ClusterMaking::Process &process : found.ours)
            running << QStringLiteral("process %1 (%2)").arg(process.pid).arg(process.title);
        print(stdout, QStringLiteral("The making of the database cluster still runs: %1")
                          .arg(running.join(QStringLiteral(", "))));
        QString error;
        if (platform::ClusterMaking::stop(found, kMakingStopMs, &error))
            print(stdout, QStringLiteral("The making of the database cluster has stopped"));
        else
            failed << QStringLiteral("the making of the database cluster: %1").arg(error);
    }
    for (const platform::ClusterMaking::Process &process : found.undecided)
        failed << QStringLiteral("process %1 may be the making of the database cluster, but %2, so it was left alone")
                      .arg(process.pid)
                      .arg(process.why);
    return failed.join(QStringLiteral("; "));
}

// Empty once no server of the cluster runs, else the ERROR text. As the
// core's own stop: the proven server's fast shutdown, and when that fails,
// its forced end.
QString stopCluster(const core::CoreConfigLoader &config)
{
    const QString cluster = QDir(config.dataDirectory()).absoluteFilePath(QStringLiteral("pg_data"));
    const QString postgres = QDir(config.postgresDirectory()).absolutePath();
    const platform::ToolRun stop =
        platform::PostgresServiceControl::stopCluster(postgres, cluster, kClusterStopSeconds);
    // A stop that succeeded saw the server and its processes end; what it
    // adds on the side (a lingering child it ended) is no failure.
    const QString said = (stop.output + QLatin1Char(' ') + stop.errorOutput).trimmed();
    if (!said.isEmpty())
        print(stdout, said);
    if (stop.succeeded())
        return QString();
    const platform::ClusterServer::Look look = platform::ClusterServer::look(cluster);
    if (look.proof == platform::ClusterServer::Proof::Server) {
        const platform::ToolRun kill = platform::PostgresServiceControl::forceKill(look.pid, cluster);
        print(stdout, kill.output.trimmed());
        if (kill.succeeded())
            return QString();
    }
    const platform::ClusterServer::Look after = platform::ClusterServer::look(cluster);
    if (after.isStale()) {
        print(stdout, QStringLiteral("The server of %1 has ended").arg(cluster));
        return QString();
    }
    // pg_ctl signals whatever the file names, maybe another cluster's server.
    return QStringLiteral("The server of %1 still runs or cannot be told from another process (process %2: %3); "
                          "once readlink /proc/%2/cwd, run as root, names %1, stop it as the cluster's account: "
                          "pg_ctl stop -D %1 -m fast")
        .arg(cluster, QString::number(after.pid), after.why.isEmpty() ? QStringLiteral("not proven") : after.why);
}

} // namespace

int stopLeftovers(const core::CoreConfigLoader &config)
{
    // nginx first, as the core stops it before its cluster.
    const QString nginx = stopNginx(config);
    QString cluster = stopMaking(config);
    const QString server = stopCluster(config);
    cluster = cluster.isEmpty() ? server : server.isEmpty() ? cluster : cluster + QStringLiteral("; ") + server;
    const QString failed = nginx.isEmpty()     ? cluster
                           : cluster.isEmpty() ? nginx
                                               : nginx + QStringLiteral("; ") + cluster;
    if (!failed.isEmpty()) {
        print(stderr, QStringLiteral("ERROR: %1").arg(failed));
        return 1;
    }
    return 0;
}

} // namespace vrk::tools
