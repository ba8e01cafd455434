#include "common/log/remotesyslogoutput.h"

#include "common/base/exception.h"
#include "common/log/logformatter.h"
#include "common/log/remotesyslogoutput_p.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

namespace Log {

namespace {

// What one IPv4 datagram can carry: 65,535 less the IP and UDP headers.
constexpr int kMaxDatagram = 65507;

// A line too long for one datagram would be refused by the socket and lost;
// its head is kept instead, cut so that the rest still reads as UTF-8 and the
// frame still ends in its line feed.
QByteArray datagramFor(const QString &line)
{
    QByteArray data = line.toUtf8();
    if (data.size() >= kMaxDatagram) {
        int end = kMaxDatagram - 1;
        while (end > 0 && (uchar(data.at(end)) & 0xC0) == 0x80)
            --end;
        // A lone backslash left at the end would escape the line feed for a
        // CEF reader.
        int backslashes = 0;
        while (backslashes < end && data.at(end - 1 - backslashes) == '\\')
            ++backslashes;
        if (backslashes % 2)
            --end;
        data.truncate(end);
    }
    data += '\n';
    return data;
}

} // namespace

RemoteSyslogOutputPrivate::RemoteSyslogOutputPrivate(const QString &url)
    : m_url(url, QUrl::TolerantMode)
{
    connect(this, &RemoteSyslogOutputPrivate::sendMessage_signal, this,
            &RemoteSyslogOutputPrivate::sendMessage_slot, Qt::QueuedConnection);
    // A missing port would silently become 65535: refuse it as invalid.
    if (!m_url.isValid() || m_url.port() == -1)
        throw vrk::InvalidValueException(QStringLiteral("The given URL is invalid: %1").arg(url));
    const QString scheme = m_url.scheme();
    if (scheme != QLatin1String("udp") && scheme != QLatin1String("tcp"))
        throw vrk::InvalidValueException(QStringLiteral("Invalid scheme in URL: ") + scheme);
    m_tcp = scheme == QLatin1String("tcp");
}

void RemoteSyslogOutputPrivate::initialize()
{
    m_timer = new QTimer;
    m_timer->setSingleShot(true);
    m_timer->setInterval(retryIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &RemoteSyslogOutputPrivate::connectToSyslog_slot);
    connect(this, &RemoteSyslogOutputPrivate::flushQueue_signal, this,
            &RemoteSyslogOutputPrivate::flushQueue_slot, Qt::DirectConnection);
    connectToSyslog_slot();
}

void RemoteSyslogOutputPrivate::cleanup()
{
    delete m_timer;
    m_timer = nullptr;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
        delete m_socket;
        m_socket = nullptr;
    }
}

void RemoteSyslogOutputPrivate::connectToSyslog_slot()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (!m_tcp) {
        m_socket = new QUdpSocket;
        m_socket->setProxy(QNetworkProxy::NoProxy);
        return;
    }
    auto *socket = new QTcpSocket;
    m_socket = socket;
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QAbstractSocket::connected, this, &RemoteSyslogOutputPrivate::flushQueue_slot);
    // Queued: send() flushes, which reports written bytes from inside it.
    connect(socket, &QIODevice::bytesWritten, this, &RemoteSyslogOutputPrivate::flushQueue_slot,
            Qt::QueuedConnection);
    connect(socket, &QAbstractSocket::errorOccurred, this, &RemoteSyslogOutputPrivate::socketError_slot);
    socket->connectToHost(m_url.host(QUrl::FullyDecoded), quint16(m_url.port()), QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void RemoteSyslogOutputPrivate::socketError_slot(QAbstractSocket::SocketError error)
{
    // Never the system's logger: this runs while nothing may log through it.
    qWarning("%s", qPrintable(QStringLiteral("Connection attempt to remote syslog server failed: %1 (error: %2)")
                                  .arg(m_url.toString(), QString::number(int(error)))));
    m_timer->start();
}

void RemoteSyslogOutputPrivate::enqueue(const QString &line)
{
    m_queue.append(line);
    while (m_queue.size() > maxQueued)
        m_queue.removeFirst();
}

bool RemoteSyslogOutputPrivate::send(const QString &line)
{
    if (!m_tcp) {
        const QByteArray data = datagramFor(line);
        if (m_udpAddress.isNull()) {
            const QString host = m_url.host(QUrl::FullyDecoded);
            if (!m_udpAddress.setAddress(host)) {
                const QList<QHostAddress> found = QHostInfo::fromName(host).addresses();
                if (!found.isEmpty())
                    m_udpAddress = found.first();
            }
        }
        if (static_cast<QUdpSocket *>(m_socket)->writeDatagram(data, m_udpAddress, quint16(m_url.port())) < 0)
            m_udpAddress.clear();
        m_socket->flush();
        return true;
    }
    // A server that stops reading must not make the socket buffer every
    // later line: past the bound, lines wait in the bounded queue instead.
    if (m_socket->bytesToWrite() >= maxBufferedBytes)
        return false;
    const QByteArray data = line.toUtf8() + '\n';
    const bool written = m_socket->write(data) == data.size();
    m_socket->flush();
    return written;
}

void RemoteSyslogOutputPrivate::sendMessage_slot(const QString &line)
{
    if (!m_socket)
        return;
    if (!m_tcp) {
        send(line);
        return;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        enqueue(line);
        m_socket->flush();
        return;
    }
    // Older lines go first; a line refused joins the queue and waits for the
    // next connection instead of being retried at once.
    if (!m_queue.isEmpty()) {
        enqueue(line);
        emit flushQueue_signal();
        return;
    }
    if (!send(line))
        enqueue(line);
}

void RemoteSyslogOutputPrivate::flushQueue_slot()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    while (!m_queue.isEmpty()) {
        if (!send(m_queue.first()))
            return;
        m_queue.removeFirst();
    }
}

RemoteSyslogOutput::RemoteSyslogOutput(const QString &url, LogFormatter *formatter)
    : LogOutput(formatter)
{
    // The worker is built (and the URL checked) before the thread starts.
    d = new RemoteSyslogOutputPrivate(url);
    d->start(QThread::InheritPriority);
}

RemoteSyslogOutput::~RemoteSyslogOutput()
{
    d->stop();
    delete d;
}

void RemoteSyslogOutput::write(int, const QString &line)
{
    emit d->sendMessage_signal(line);
}

} // namespace Log
