#pragma once
// A private rsyslogd receiving syslog lines on 127.0.0.1 over UDP and TCP;
// each input writes what it receives, one record per line, to a file of its
// own, so a test sees how a real syslog server splits what it was sent.
//
//   test::RsyslogServer rsyslog;
//   QString error;
//   ASSERT_TRUE(rsyslog.start(&error)) << qPrintable(error);
//   // send to udp://127.0.0.1:<rsyslog.udpPort()> or tcp://127.0.0.1:<rsyslog.tcpPort()>
//   rsyslog.waitForRecord(test::RsyslogServer::Tcp, "last marker", 10000);
//   QVector<test::RsyslogServer::Record> records = rsyslog.records(test::RsyslogServer::Tcp);
//
// Configuration, pid file, work folder and record files live in a temporary
// folder removed on stop; rsyslogd runs in the foreground as a child process
// and reads no configuration but its own. It ends with the test process
// however that ends: a watchdog stops it when the process is gone, and
// start() first stops the servers of test processes that no longer run. Records keep rsyslog's own escapes
// for control characters ("#000" for NUL, octal).
//
// Thread safety: none; start, read and stop from one thread.

#include "support/server_folder.h"
#include "support/server_watchdog.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QVector>

namespace test {

class RsyslogServer
{
public:
    enum Input { Udp, Tcp };

    struct Record
    {
        int facility = -1;
        int severity = -1;
        QString message; // rsyslog's "msg" property
    };

    RsyslogServer() = default;
    ~RsyslogServer();
    RsyslogServer(const RsyslogServer &) = delete;
    RsyslogServer &operator=(const RsyslogServer &) = delete;

    // Returns once both inputs have passed a message through.
    bool start(QString *error);
    void stop();

    quint16 udpPort() const { return m_udpPort; }
    QString folder() const { return m_folder.path(); }
    quint16 tcpPort() const { return m_tcpPort; }

    // Every record of the input except the start-up probes, in arrival order.
    QVector<Record> records(Input input) const;
    // Whether a record holding the text arrived within the time limit.
    bool waitForRecord(Input input, const QString &text, int timeoutMs) const;

private:
    bool launch(QString *error);
    bool probe(Input input, QString *error);
    QString recordFile(Input input) const;
    QString filePath(const QString &name) const;

    ServerFolder m_folder;
    ServerWatchdog m_watchdog;
    QProcess m_process;
    quint16 m_udpPort = 0;
    quint16 m_tcpPort = 0;
};

} // namespace test
