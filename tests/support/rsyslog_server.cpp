/*
 * Runs a private rsyslogd for one test. start() first ends the servers of this account's test
 * processes that no longer run and removes their folders. It then makes up to three attempts, each
 * with a fresh folder and newly probed loopback ports; launch() writes a configuration that sends
 * each input to its own record file, starts rsyslogd in the foreground, arms the watchdog and
 * pushes a probe through both inputs. records() and waitForRecord() re-read the record files on
 * every call, so the running server and the reader share only those files. stop() ends the
 * process, removes the folder and releases the watchdog, and the destructor calls it.
 */
#include "support/rsyslog_server.h"
#include "support/folder_processes.h"
#include "support/free_port.h"
#include "support/process_probe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <unistd.h>

namespace test {

namespace {

// A server left behind that was asked to stop is killed after this.
constexpr int kLeftStopMs = 10000;

const QString rsyslogd = QStringLiteral("/usr/sbin/rsyslogd");
// Text of the start-up probes: probe() waits for it in a record file, and records() drops every
// line that holds it.
const QByteArray probeText = "rsyslog-server-probe";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which records() turns into no records, for
    // example before rsyslog has written its first line.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A quoted value of the configuration language.
QByteArray quoted(const QString &text)
{
    // Backslashes are doubled before quotes are escaped, so the backslash added before a quote is
    // not doubled again: a"b becomes "a\"b".
    return '"' + QFile::encodeName(text).replace('\\', "\\\\").replace('"', "\\\"") + '"';
}

} // namespace

RsyslogServer::~RsyslogServer()
{
    stop();
}

QString RsyslogServer::filePath(const QString &name) const
{
    return m_folder.path() + QLatin1Char('/') + name;
}

QString RsyslogServer::recordFile(Input input) const
{
    return filePath(input == Udp ? QStringLiteral("udp.records") : QStringLiteral("tcp.records"));
}

QVector<RsyslogServer::Record> RsyslogServer::records(Input input) const
{
    QVector<Record> result;
    // Without a folder there is no record file to read.
    if (!m_folder.isValid())
        return result;
    // Splitting "a\nb\n" gives "a", "b" and an empty tail; removing the last item drops that tail
    // or a line still being written, and an empty file leaves no lines.
    QList<QByteArray> lines = readFile(recordFile(input)).split('\n');
    // A record is complete once its line feed is written.
    lines.removeLast();
    for (const QByteArray &line : lines) {
        if (line.contains(probeText))
            continue;
        Record record;
        const int comma = line.indexOf(',');
        const int blank = line.indexOf(' ');
        // Lines follow the template "facility,severity msg", and the blank must come after the
        // comma: "1,6 hello" gives facility 1, severity 6 and message "hello". Any other line
        // becomes the whole message, with both numbers left at -1.
        if (comma > 0 && blank > comma) {
            record.facility = line.left(comma).toInt();
            record.severity = line.mid(comma + 1, blank - comma - 1).toInt();
            record.message = QString::fromUtf8(line.mid(blank + 1));
        } else {
            record.message = QString::fromUtf8(line);
        }
        result << record;
    }
    return result;
}

bool RsyslogServer::waitForRecord(Input input, const QString &text, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    // A do-while, so the records are read at least once even with a zero time limit.
    do {
        for (const Record &record : records(input)) {
            if (record.message.contains(text))
                return true;
        }
        // Polls every 50 ms; each round re-reads and re-parses the whole file.
        QThread::msleep(50);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

bool RsyslogServer::probe(Input input, QString *error)
{
    // Without a tag of its own, the first word would be taken as the tag.
    const QByteArray line = "<30>probe: " + probeText + "\n";
    QElapsedTimer timer;
    timer.start();
    // Sent again until it shows: a datagram sent before rsyslog reads is lost,
    // and a connection is refused until it listens.
    while (timer.elapsed() < 10000 && m_process.state() == QProcess::Running) {
        if (input == Udp) {
            QUdpSocket socket;
            socket.writeDatagram(line, QHostAddress(QHostAddress::LocalHost), m_udpPort);
        } else {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_tcpPort);
            if (socket.waitForConnected(500)) {
                socket.write(line);
                socket.waitForBytesWritten(500);
                socket.disconnectFromHost();
            }
        }
        // Looks four times, 50 ms apart, before sending again; only the probe followed by its line
        // feed counts, so a half-written line does not.
        for (int wait = 0; wait < 4; ++wait) {
            if (readFile(recordFile(input)).contains(probeText + "\n"))
                return true;
            QThread::msleep(50);
        }
    }
    *error = QStringLiteral("rsyslogd does not pass %1 messages: %2")
                 .arg(input == Udp ? QStringLiteral("UDP") : QStringLiteral("TCP"),
                      QString::fromLocal8Bit(m_process.readAll()));
    // The error carries rsyslogd's merged output, read from the process.
    return false;
}

bool RsyslogServer::launch(QString *error)
{
    const QString conf = filePath(QStringLiteral("rsyslog.conf"));
    // One worker for the main queue keeps each input's records in the order
    // the messages came.
    QByteArray config = "global(workDirectory=" + quoted(m_folder.path()) + ")\n"
                        "main_queue(queue.workerThreads=\"1\")\n"
                        "module(load=\"imudp\")\n"
                        "module(load=\"imtcp\")\n"
                        "template(name=\"record\" type=\"list\") {\n"
                        "  property(name=\"syslogfacility\") constant(value=\",\")\n"
                        "  property(name=\"syslogseverity\") constant(value=\" \")\n"
                        "  property(name=\"msg\") constant(value=\"\\n\")\n"
                        "}\n";
    // Each input gets a ruleset of its own, so its records reach only its own file.
    for (Input input : {Udp, Tcp}) {
        const QByteArray name = input == Udp ? "udp" : "tcp";
        const quint16 port = input == Udp ? m_udpPort : m_tcpPort;
        config += "ruleset(name=\"" + name + "\") { action(type=\"omfile\" file=" + quoted(recordFile(input))
                  + " template=\"record\") }\n"
                    "input(type=\"im" + name + "\" address=\"127.0.0.1\" port=\"" + QByteArray::number(port)
                  + "\" ruleset=\"" + name + "\")\n";
    }
    QFile file(conf);
    // A short write counts as a failure just like one that cannot open the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
        *error = QStringLiteral("cannot write rsyslog.conf");
        return false;
    }
    file.close();

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // -n keeps rsyslogd in the foreground as this QProcess's child, -f gives it only this
    // configuration, and -i puts its pid file in the folder.
    m_process.start(rsyslogd, {"-n", "-f", conf, "-i", filePath(QStringLiteral("rsyslogd.pid"))});
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("rsyslogd did not start: %1").arg(m_process.errorString());
        return false;
    }
    // rsyslogd ends with this process, however it ends.
    if (!m_watchdog.startEnding(m_folder.path(), std::nullopt, error)) {
        // The server just started is stopped, so a failed start leaves no rsyslogd and no folder
        // behind.
        stop();
        return false;
    }
    // UDP is probed before TCP; when either fails, error holds that probe's message.
    if (probe(Udp, error) && probe(Tcp, error))
        return true;
    stop();
    return false;
}

bool RsyslogServer::start(QString *error)
{
    if (!QFile::exists(rsyslogd)) {
        *error = rsyslogd + QStringLiteral(" is missing: scripts/install-deps.sh installs it");
        return false;
    }
    for (const QString &left : ServerFolder::abandoned(QStringLiteral("rsyslog"), ::geteuid())) {
        FolderProcesses(left).end(kLeftStopMs);
        // Each abandoned folder is removed only after its processes were given the bounded time to
        // end.
        QDir(left).removeRecursively();
    }
    // Another program may take a probed port before rsyslogd binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt creates a fresh folder; a failed launch has already removed the previous
        // one through stop().
        if (!m_folder.create(QStringLiteral("rsyslog"), error))
            return false;
        m_udpPort = quint16(test::freeLoopbackUdpPort());
        m_tcpPort = quint16(test::freeLoopbackPort());
        // A port of 0 means none was found, and the attempt is retried like a failed launch.
        if (m_udpPort != 0 && m_tcpPort != 0 && launch(error))
            return true;
    }
    // After three failed attempts, error holds the last one's reason.
    return false;
}

void RsyslogServer::stop()
{
    // The process ends before its folder is removed, so rsyslogd no longer writes into it; stop()
    // also runs after a failed launch and from the destructor, when nothing may be running.
    endProcess(m_process);
    m_folder.remove();
    m_watchdog.release();
}

} // namespace test
