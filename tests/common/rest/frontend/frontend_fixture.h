#pragma once
// Driving a front end's real nginx from the tests: curl requests and their
// replies, starting the manager until nginx answers, and what to show when
// it does not. The request body and the reply pass through files in the
// front end's folder.
//
//   ASSERT_TRUE(test::startFrontEnd(backend, dir.path(), port))
//       << test::frontEndFailure(dir.path(), &backend).toStdString();
//   const test::HttpReply reply = test::curlRequest(dir.path(), port, "GET", "/admin/export", {"apikey: ..."});

#include "common/base/exception.h"
#include "common/rest/frontend/restbackend.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace test {

struct HttpReply
{
    int code = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray headerText;
    QByteArray body;

    QList<QByteArray> header(const QByteArray &name) const
    {
        QList<QByteArray> values;
        for (const auto &pair : headers)
            if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
                values << pair.second;
        return values;
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One curl request to 127.0.0.1:port; code 0 when curl did not finish. This
// thread's event loop keeps running meanwhile, so whatever lives here can
// still answer a call from the runs.
inline HttpReply curlRequest(const QString &folder, quint16 port, const QByteArray &method, const QString &target,
                             const QStringList &headers = {}, const QByteArray &body = {})
{
    const QDir dir(folder);
    const QString headerPath = dir.filePath(QStringLiteral("reply.headers"));
    const QString bodyPath = dir.filePath(QStringLiteral("reply.body"));
    QStringList args{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("30"),
                     QStringLiteral("-D"), headerPath, QStringLiteral("-o"), bodyPath,
                     QStringLiteral("-w"), QStringLiteral("%{http_code}")};
    if (method == "HEAD")
        args << QStringLiteral("-I");
    else
        args << QStringLiteral("-X") << QString::fromLatin1(method);
    for (const QString &header : headers)
        args << QStringLiteral("-H") << header;
    if (!body.isNull()) {
        QFile file(dir.filePath(QStringLiteral("request.body")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
        file.close();
        args << QStringLiteral("--data-binary") << QStringLiteral("@") + file.fileName();
    }
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(target);
    QFile::remove(headerPath);
    QFile::remove(bodyPath);

    QProcess curl;
    QEventLoop loop;
    QObject::connect(&curl, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(40000, &loop, &QEventLoop::quit);
    curl.start(QStringLiteral("curl"), args);
    loop.exec();
    HttpReply reply;
    if (curl.state() != QProcess::NotRunning) {
        curl.kill();
        curl.waitForFinished(5000);
        return reply;
    }
    reply.code = curl.readAllStandardOutput().toInt();
    QFile headerFile(headerPath);
    if (headerFile.open(QIODevice::ReadOnly)) {
        reply.headerText = headerFile.readAll();
        for (const QByteArray &line : reply.headerText.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0)
                reply.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    }
    QFile bodyFile(bodyPath);
    if (bodyFile.open(QIODevice::ReadOnly))
        reply.body = bodyFile.readAll();
    return reply;
}

// Starts the manager and waits until nginx answers; false when the manager
// ended first or nginx never answered.
inline bool startFrontEnd(vrk::rest::RestBackend &backend, const QString &folder, quint16 port)
{
    constexpr int kWaitMs = 20000;
    backend.start();
    for (int attempt = 0; attempt < kWaitMs / 100; ++attempt) {
        if (backend.isFinished())
            return false;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100) && curlRequest(folder, port, "GET", QStringLiteral("/nothing")).code == 404)
            return true;
        QThread::msleep(100);
    }
    return false;
}

// The manager's failure, if any, and the end of nginx's log.
inline QString frontEndFailure(const QString &folder, const vrk::rest::RestBackend *backend)
{
    QFile log(QDir(folder).filePath(QStringLiteral("data/logs/nginx.log")));
    const QString tail = log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll().right(2000)) : "";
    const vrk::Exception *error = backend ? backend->failure() : nullptr;
    return (error ? error->message() + QLatin1Char('\n') : QString()) + tail;
}

} // namespace test
