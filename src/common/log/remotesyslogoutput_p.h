#pragma once
// The worker of the remote syslog output. It lives in its own thread: the
// socket, the retry timer and the queue are touched only there, one slot at a
// time, so they need no lock.

#include "common/base/basethread.h"

#include <QAbstractSocket>
#include <QStringList>
#include <QHostAddress>
#include <QUrl>

class QTimer;

namespace Log {

class RemoteSyslogOutputPrivate : public vrk::EventLoopThread
{
    Q_OBJECT
public:
    static constexpr int maxQueued = 1000;
    static constexpr int retryIntervalMs = 5000;
    static constexpr qint64 maxBufferedBytes = 1 << 20;

    // Throws vrk::InvalidValueException for an invalid URL, a URL without a
    // port, or a scheme other than "tcp" and "udp".
    explicit RemoteSyslogOutputPrivate(const QString &url);

signals:
    void sendMessage_signal(const QString &line);
    void flushQueue_signal();

public slots:
    void sendMessage_slot(const QString &line);
    void flushQueue_slot();
    void connectToSyslog_slot();

protected:
    void initialize() override;
    void cleanup() override;

private slots:
    void socketError_slot(QAbstractSocket::SocketError error);

private:
    // False when a TCP socket refused the line or already holds
    // maxBufferedBytes unsent (then it is queued).
    bool send(const QString &line);
    void enqueue(const QString &line);

    QUrl m_url;
    // The UDP server's address, looked up once: a lookup per line would stall
    // the worker on a slow name server. Cleared when a send fails.
    QHostAddress m_udpAddress;
    bool m_tcp = false;
    QAbstractSocket *m_socket = nullptr;
    QTimer *m_timer = nullptr;
    QStringList m_queue;
};

} // namespace Log
