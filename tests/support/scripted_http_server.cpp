/*
 * Builds connection scripts and plays them on a QTcpServer worker that lives on a thread of its
 * own. Each socket buffers bytes until the head and the Content-Length body are complete. The
 * worker then records the request and its hit count under the shared mutex, asks the route's
 * handler for a script and runs its steps. Pause and Gate steps return early and resume later from
 * a timer or from open(), with the step list and index carried in a lambda. stop() deletes the
 * worker on its own thread before that thread ends.
 */
#include "support/scripted_http_server.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMultiHash>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>

namespace test {

HttpScript &HttpScript::head(int status, qint64 contentLength, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    // The reason phrase is always "Scripted", whatever the status code.
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    if (contentLength >= 0)
        text += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    for (const auto &header : headers)
        text += header.first + ": " + header.second + "\r\n";
    // Every head ends with this header, so a client opens a new connection for each try.
    text += "Connection: close\r\n\r\n";
    return write(text);
}

HttpScript &HttpScript::write(const QByteArray &bytes)
{
    steps.push_back({Step::Write, bytes, 0});
    return *this;
}

HttpScript &HttpScript::pause(int ms)
{
    steps.push_back({Step::Pause, {}, ms});
    return *this;
}

HttpScript &HttpScript::hang()
{
    steps.push_back({Step::Hang, {}, 0});
    return *this;
}

HttpScript &HttpScript::close()
{
    steps.push_back({Step::Close, {}, 0});
    return *this;
}

HttpScript &HttpScript::reset()
{
    steps.push_back({Step::Reset, {}, 0});
    return *this;
}

HttpScript &HttpScript::waitFor(const QByteArray &gate)
{
    steps.push_back({Step::Gate, gate, 0});
    return *this;
}

HttpScript HttpScript::ok(const QByteArray &body)
{
    return status(200, body);
}

HttpScript HttpScript::status(int status, const QByteArray &body)
{
    // Content-Length matches the body exactly; "no route" announces 8.
    return HttpScript().head(status, body.size()).write(body).close();
}

HttpScript HttpScript::redirect(const QByteArray &location, int status)
{
    // The body is sent alongside Location, so a client that follows the redirect must drop it.
    const QByteArray body = "redirect body that must not reach the target";
    return HttpScript().head(status, body.size(), {{"Location", location}}).write(body).close();
}

HttpScript HttpScript::dripping()
{
    HttpScript script;
    // 2000 writes of 300 bytes give 600,000 bytes, far short of the 16 MiB announced, so the body
    // never completes; the pauses add up to about 100 s before the hang.
    script.head(200, 16 * 1024 * 1024);
    for (int i = 0; i < 2000; ++i)
        script.write(QByteArray(300, 'd')).pause(50);
    return script.hang();
}

// Lives on the server's thread; owns the listening socket and connections.
class ScriptedHttpServerWorker : public QTcpServer
{
public:
    explicit ScriptedHttpServerWorker(std::shared_ptr<ScriptedHttpServer::Shared> shared)
        : m_shared(std::move(shared))
    {
        connect(this, &QTcpServer::newConnection, this, &ScriptedHttpServerWorker::accept);
    }

    void open(const QByteArray &gate)
    {
        m_openGates.insert(gate);
        // The held resumers are copied and removed before any runs, so a resumed run that reaches
        // another gate can add to m_held without disturbing this loop.
        const auto held = m_held.values(gate);
        m_held.remove(gate);
        for (const auto &resume : held)
            resume();
    }

private:
    void accept()
    {
        // Bounded by the pending connections the listener holds.
        while (QTcpSocket *socket = nextPendingConnection()) {
            // Parenting to the worker means deleting the worker in stop() also deletes every open
            // connection.
            socket->setParent(this);
            auto buffer = std::make_shared<QByteArray>();
            // Each socket gets its own buffer, kept alive by this lambda; the socket is the
            // context, so the connection ends with the socket.
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() { read(socket, buffer); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void read(QTcpSocket *socket, const std::shared_ptr<QByteArray> &buffer)
    {
        // Only one request is answered per connection; later bytes are drained and ignored.
        if (socket->property("answered").toBool()) {
            socket->readAll();
            return;
        }
        buffer->append(socket->readAll());
        const int headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        HttpRequest request;
        // The head keeps the CRLF of its last header line but not the blank line.
        request.head = buffer->left(headEnd + 2);
        const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing or unparsable Content-Length counts as 0.
        const int length = request.headers.value("content-length", "0").toInt();
        // For example, with headEnd 40 and length 10, the buffer must hold at least 54 bytes
        // before the request is answered.
        if (buffer->size() - (headEnd + 4) < length)
            return;
        request.body = buffer->mid(headEnd + 4, length);
        socket->setProperty("answered", true);

        // Routes and hit counts are keyed by the path without its query, so "/file?x=1" counts
        // toward "/file".
        const QByteArray routePath = request.path.split('?').value(0);
        HttpHandler handler;
        int hit = 0;
        {
            QMutexLocker lock(&m_shared->mutex);
            // The count includes this request, so the first request on a path gets hit 1.
            hit = ++m_shared->hits[routePath];
            m_shared->requests.push_back(request);
            handler = m_shared->routes.value(routePath);
        }
        // The handler runs outside the lock, so it may call route() or hits() without deadlocking
        // on the mutex.
        const HttpScript script = handler ? handler(request, hit) : HttpScript::status(404, "no route");
        // The steps are shared, so resumed runs after a pause or gate reuse the same list.
        run(QPointer<QTcpSocket>(socket), std::make_shared<QVector<HttpScript::Step>>(script.steps), 0);
    }

    void run(QPointer<QTcpSocket> socket, std::shared_ptr<QVector<HttpScript::Step>> steps, int index)
    {
        // The QPointer turns null once the socket is deleted, for example after the client
        // disconnects, which stops the script.
        for (; socket && index < steps->size(); ++index) {
            const HttpScript::Step &step = steps->at(index);
            switch (step.kind) {
            case HttpScript::Step::Write:
                socket->write(step.bytes);
                socket->flush();
                break;
            case HttpScript::Step::Pause:
                // With the socket as context, the timer is dropped if the socket is destroyed
                // first.
                QTimer::singleShot(step.ms, socket, [this, socket, steps, index]() { run(socket, steps, index + 1); });
                return;
            case HttpScript::Step::Hang:
                // Nothing is scheduled; the socket stays open until the client disconnects.
                return;
            case HttpScript::Step::Gate:
                if (m_openGates.contains(step.bytes))
                    break;
                // open() later runs this lambda, resuming at the step after the gate.
                m_held.insert(step.bytes, [this, socket, steps, index]() { run(socket, steps, index + 1); });
                return;
            case HttpScript::Step::Close:
                socket->disconnectFromHost();
                return;
            case HttpScript::Step::Reset: {
                socket->flush();
                // A zero linger time makes close() send RST.
                struct linger off = {1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &off, sizeof off);
                socket->abort();
                socket->deleteLater();
                return;
            }
            }
        }
        // A script without a closing step still ends its connection in order.
        if (socket)
            socket->disconnectFromHost();
    }

    std::shared_ptr<ScriptedHttpServer::Shared> m_shared;
    QSet<QByteArray> m_openGates;
    // Each held connection's way on, by gate.
    QMultiHash<QByteArray, std::function<void()>> m_held;
};

ScriptedHttpServer::ScriptedHttpServer()
    : m_shared(std::make_shared<Shared>())
{
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    stop();
}

bool ScriptedHttpServer::start(const QHostAddress &address)
{
    // A second call does nothing and returns true, even when given a different address.
    if (m_thread)
        return true;
    m_thread = new QThread;
    m_thread->start();
    m_worker = new ScriptedHttpServerWorker(m_shared);
    m_worker->moveToThread(m_thread);
    bool listening = false;
    ScriptedHttpServerWorker *worker = m_worker;
    // listen runs on the worker's thread while the caller waits, which keeps the reference to
    // listening valid; port 0 lets the system pick a free port.
    QMetaObject::invokeMethod(
        m_worker, [worker, &listening, address]() { listening = worker->listen(address, 0); },
        Qt::BlockingQueuedConnection);
    m_address = address;
    m_port = m_worker->serverPort();
    // On failure the thread is torn down, so start() can be called again.
    if (!listening)
        stop();
    return listening;
}

void ScriptedHttpServer::stop()
{
    if (!m_thread)
        return;
    ScriptedHttpServerWorker *worker = m_worker;
    // The worker and its sockets belong to the server thread, so they are deleted there, blocking
    // until done.
    QMetaObject::invokeMethod(
        m_worker, [worker]() { delete worker; }, Qt::BlockingQueuedConnection);
    m_worker = nullptr;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

QUrl ScriptedHttpServer::url(const QString &path) const
{
    QString host = m_address.toString();
    // For example, ::1 becomes [::1] in the URL.
    if (m_address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // Built as text: a path may carry a query.
    return QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(m_port).arg(path));
}

void ScriptedHttpServer::route(const QByteArray &path, HttpHandler handler)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->routes.insert(path, std::move(handler));
}

void ScriptedHttpServer::open(const QByteArray &gate)
{
    // Before start() or after stop(), the gate is not recorded at all.
    if (!m_worker)
        return;
    ScriptedHttpServerWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        m_worker, [worker, gate]() { worker->open(gate); }, Qt::QueuedConnection);
}

int ScriptedHttpServer::hits(const QByteArray &path) const
{
    QMutexLocker lock(&m_shared->mutex);
    // A path that was never requested gives 0; paths are counted without their query.
    return m_shared->hits.value(path);
}

QVector<HttpRequest> ScriptedHttpServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->requests;
}

} // namespace test
