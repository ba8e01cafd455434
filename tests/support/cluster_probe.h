#pragma once
// A cluster a test runs, seen from outside: whether its socket (an
// installation's cluster listens there alone) or its TCP port (a cluster a
// test started so) takes a connection, a file of its folder read whole, and
// the state pg_controldata reads there ("shut down", "in production", ...).
//
//   EXPECT_TRUE(test::clusterAnswers(clusterFolder, port));
//   EXPECT_FALSE(test::portAnswers(port));
//   EXPECT_EQ(test::clusterState(clusterFolder), "shut down");

#include "platform/postgres/clustersocket.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/postgrestools.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QTcpSocket>

namespace test {

inline bool portAnswers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(2000);
}

// The socket of the cluster in clusterFolder, where its clients find it.
inline QString clusterSocket(const QString &clusterFolder, int port)
{
    return QStringLiteral("%1/.s.PGSQL.%2").arg(vrk::platform::ClusterSocket::folderOf(clusterFolder)).arg(port);
}

inline bool clusterAnswers(const QString &clusterFolder, int port)
{
    QLocalSocket socket;
    socket.connectToServer(clusterSocket(clusterFolder, port));
    return socket.waitForConnected(2000);
}

// Empty when it cannot be read.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty when pg_controldata gives no answer within 30 s.
inline QString clusterState(const QString &cluster)
{
    vrk::platform::PostgresToolProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C");
    process.setProcessEnvironment(environment);
    process.start(vrk::platform::PostgresTools::toolPath(QString(), "pg_controldata"), {cluster});
    if (!process.waitForFinished(30000))
        return QString();
    const QRegularExpression line("Database cluster state:\\s*([^\\n]+)");
    return line.match(QString::fromUtf8(process.readAllStandardOutput())).captured(1).trimmed();
}

} // namespace test
