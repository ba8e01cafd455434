#pragma once
// A loopback HTTP/1.1 server whose answers the test scripts step by step:
// redirect chains, bodies dripped slowly, wrong Content-Length, a server
// that accepts and never answers, a connection reset mid-body.
//
//   test::ScriptedHttpServer server;
//   ASSERT_TRUE(server.start());
//   server.route("/file", [](const test::HttpRequest &, int hit) {
//       return hit == 1 ? test::HttpScript().head(200, 1000).write(QByteArray(200, 'a')).hang()
//                       : test::HttpScript::ok("done");
//   });
//   QUrl url = server.url("/file");
//
// The server runs on a thread of its own, so a test may block on the
// code under test. It listens on 127.0.0.1 on a free port, or on another
// loopback address given to start() (a second host for redirect tests).
// Every answer closes its connection, so each try the client makes is a new
// request.
//
// Thread safety: route(), hits() and requests() may be called from any thread;
// handlers run on the server's thread.
//
// A script may hold its connection at a gate until the test opens it, so a
// case can let the client see one part of an answer before the next:
//
//   server.route("/cut", [](const test::HttpRequest &, int) {
//       return test::HttpScript().head(200, 1000).write(QByteArray(100, 'a')).waitFor("cut").close();
//   });
//   ... once the client holds the first 100 bytes: server.open("cut");
//
// A handler may run after the client already has its answer, until stop():
// an HTTP client may send a request again on its own. Handlers therefore
// capture by value, never a test body's locals by reference.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

class QThread;

namespace test {

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    // Keys lower-cased; of a header sent twice, the last.
    QMap<QByteArray, QByteArray> headers;
    // The request line and every header line as sent, CRLF and all.
    QByteArray head;
    QByteArray body;
};

// What the server does with one connection, in order.
class HttpScript
{
public:
    struct Step
    {
        enum Kind { Write, Pause, Hang, Close, Reset, Gate } kind;
        // The bytes of a Write, the name of a Gate.
        QByteArray bytes;
        int ms = 0;
    };

    // A status line and headers; contentLength < 0 leaves the header out.
    // "Connection: close" is always sent.
    HttpScript &head(int status, qint64 contentLength,
                     const QList<QPair<QByteArray, QByteArray>> &headers = {});
    HttpScript &write(const QByteArray &bytes);
    HttpScript &pause(int ms);
    // Keeps the connection open and silent until the client goes away.
    HttpScript &hang();
    HttpScript &close();
    // Closes with a TCP reset instead of an orderly close.
    HttpScript &reset();
    // Holds the connection, silent, until the gate is opened (at once when
    // it is open already).
    HttpScript &waitFor(const QByteArray &gate);

    // Complete answers that close the connection.
    static HttpScript ok(const QByteArray &body);
    static HttpScript status(int status, const QByteArray &body);
    static HttpScript redirect(const QByteArray &location, int status = 302);
    // 300 bytes every 50 ms of an announced 16 MiB, then silence: progress
    // enough for any stall watch, for far longer than a test's time limit.
    static HttpScript dripping();

    QVector<Step> steps;
};

// Called with the request and how many requests its path has had, this one included.
using HttpHandler = std::function<HttpScript(const HttpRequest &request, int hit)>;

class ScriptedHttpServerWorker;

class ScriptedHttpServer
{
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    bool start(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    void stop();

    quint16 port() const { return m_port; }
    // An http URL on the address and port the server listens on.
    QUrl url(const QString &path) const;

    // Paths without a route answer 404.
    void route(const QByteArray &path, HttpHandler handler);
    // Lets every connection held at gate go on, and any that reaches it later.
    void open(const QByteArray &gate);
    int hits(const QByteArray &path) const;
    QVector<HttpRequest> requests() const;

    // Used by the server's thread.
    struct Shared
    {
        mutable QMutex mutex;
        QMap<QByteArray, HttpHandler> routes;
        QMap<QByteArray, int> hits;
        QVector<HttpRequest> requests;
    };

private:
    std::shared_ptr<Shared> m_shared;
    QThread *m_thread = nullptr;
    ScriptedHttpServerWorker *m_worker = nullptr;
    QHostAddress m_address;
    quint16 m_port = 0;
};

} // namespace test
