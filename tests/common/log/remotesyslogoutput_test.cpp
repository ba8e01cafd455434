// The remote syslog output against loopback TCP and UDP listeners.
#include "common/base/exception.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "qstring_printer.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QMutex>
#include <QTextCodec>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A fixed clock, so that formatted lines carry a known timestamp.
QDateTime utcTime() { return QDateTime(QDate(2022, 3, 14), QTime(13, 5, 9), Qt::UTC); }

// Passes the message through, so the test sees exactly what it wrote.
class MessageOnly : public Log::LogFormatter
{
public:
    QString format(int, quint64, const QString &, const QString &message, const Log::LogFields &) const override
    {
        return message;
    }
};

// Polls in 100 ms steps until count line feeds have arrived or the time runs out, then drops the
// empty piece after the final line feed. On timeout the list can be shorter than count or end in a
// partial line.
QList<QByteArray> readLines(QTcpSocket &socket, int count, int timeoutMs)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (data.count('\n') < count && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        data += socket.readAll();
    }
    QList<QByteArray> lines = data.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Qt warnings raised meanwhile, from any thread.
class WarningCapture
{
public:
    // Only one capture may exist at a time. The constructor points the static s_self at itself,
    // and the destructor restores the previous handler before clearing s_self.
    WarningCapture() { s_self = this; m_previous = qInstallMessageHandler(&handler); }
    ~WarningCapture() { qInstallMessageHandler(m_previous); s_self = nullptr; }

    // Returns a copy under the mutex, because the handler may append from another thread.
    QStringList messages() const { QMutexLocker lock(&m_mutex); return m_messages; }
    // Polls every 20 ms and returns true once at least count warnings have arrived.
    bool waitFor(int count, int timeoutMs) const
    {
        QElapsedTimer timer;
        timer.start();
        while (messages().size() < count && timer.elapsed() < timeoutMs)
            QThread::msleep(20);
        return messages().size() >= count;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Only warnings are kept, and none are passed on to the previous handler.
        if (type != QtWarningMsg || !s_self)
            return;
        QMutexLocker lock(&s_self->m_mutex);
        s_self->m_messages << message;
    }
    // The message handler is a plain function with no user pointer, so it reaches the live capture
    // through this pointer.
    static inline WarningCapture *s_self = nullptr;
    mutable QMutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous;
};

TEST(RemoteSyslogOutputTest, RefusesBadUrls)
{
    struct Case { QString url; QString message; };
    // The constructor throws for a missing port, an unclosed IPv6 bracket, an empty URL, and the
    // schemes http and ssl.
    const std::vector<Case> cases{
        {"tcp://127.0.0.1", "The given URL is invalid: tcp://127.0.0.1"},
        {"udp://[::1", "The given URL is invalid: udp://[::1"},
        {"", "The given URL is invalid: "},
        {"http://127.0.0.1:514", "Invalid scheme in URL: http"},
        {"ssl://127.0.0.1:514", "Invalid scheme in URL: ssl"},
    };
    for (const Case &c : cases) {
        try {
            Log::RemoteSyslogOutput output(c.url, new MessageOnly);
            ADD_FAILURE() << "accepted " << c.url.toStdString();
        } catch (const vrk::InvalidValueException &e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(RemoteSyslogOutputTest, TcpLinesEndInOneLineFeed)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Log::RemoteSyslogOutput output(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()),
                                   new Log::RemoteSyslogFormatter(utcTime));
    // The formatter turns the message's line feed into a space, so each log call arrives as
    // exactly one line ending in a single line feed.
    output.log(4, 4170, "core.postgres", "Cannot\nconnect", {logField("port", 5432)});
    output.log(2, 17, "a.b", "%1 second", {});
    ASSERT_TRUE(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    const QList<QByteArray> lines = readLines(*peer, 2, 5000);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).startsWith("<27> 2022-03-14T13:05:09Z ")) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(0).endsWith("] Cannot connect, port='5432' [msgid: 4170]")) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(1).endsWith("] %1 second [msgid: 17]")) << lines.at(1).toStdString();
}

// A loopback TCP port that is bound but not listening: connections are
// refused until listen() is called, and no other test can take it meanwhile.
class LateListener
{
public:
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back.
    // If any step fails, the port stays 0.
    LateListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    // After a successful listen the descriptor belongs to the QTcpServer, so it is closed here
    // only when listening never happened.
    ~LateListener()
    {
        if (m_fd >= 0 && !m_listening)
            ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    bool listen(QTcpServer &server)
    {
        // The socket starts listening with a backlog of 16 and is then handed to the QTcpServer.
        m_listening = ::listen(m_fd, 16) == 0 && server.setSocketDescriptor(m_fd);
        return m_listening;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    bool m_listening = false;
};

TEST(RemoteSyslogOutputTest, QueuedLinesWaitForALateServerInOrder)
{
    WarningCapture warnings;
    LateListener late;
    ASSERT_NE(late.port(), 0);
    const quint16 port = late.port();
    const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    Log::RemoteSyslogOutput output(url, new MessageOnly);
    // Writes 1001 lines, numbered 0000 to 1000, while connections are still refused.
    for (int i = 0; i <= 1000; ++i)
        output.write(2, QStringLiteral("line %1").arg(i, 4, 10, QLatin1Char('0')));
    ASSERT_TRUE(warnings.waitFor(1, 5000));
    // The first failed attempt is reported as a Qt warning that names the URL.
    EXPECT_EQ(warnings.messages().at(0),
              "Connection attempt to remote syslog server failed: " + url + " (error: 0)");

    QTcpServer server;
    ASSERT_TRUE(late.listen(server));
    ASSERT_TRUE(server.waitForNewConnection(8000)); // the retry comes within 5 s
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    const QList<QByteArray> lines = readLines(*peer, 1000, 10000);
    ASSERT_EQ(lines.size(), 1000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(lines.at(i), QStringLiteral("line %1").arg(i + 1, 4, 10, QLatin1Char('0')).toUtf8());

    output.write(2, "newer");
    // With the queue drained, a new line goes out on the same connection.
    EXPECT_EQ(readLines(*peer, 1, 5000), QList<QByteArray>{"newer"});
}

TEST(RemoteSyslogOutputTest, ReconnectsAfterTheServerDropsTheConnection)
{
    WarningCapture warnings;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Log::RemoteSyslogOutput output(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()), new MessageOnly);
    output.write(2, "first");
    ASSERT_TRUE(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    ASSERT_EQ(readLines(*peer, 1, 5000), QList<QByteArray>{"first"});
    // Closing the server side makes the output warn. The next write must bring a new connection,
    // and that line arrives on it.
    peer->close();
    ASSERT_TRUE(warnings.waitFor(1, 5000));

    output.write(2, "after the drop");
    ASSERT_TRUE(server.waitForNewConnection(8000));
    peer.reset(server.nextPendingConnection());
    EXPECT_EQ(readLines(*peer, 1, 5000), QList<QByteArray>{"after the drop"});
}

// Deleting the output while its worker waits to retry must not hang.
TEST(RemoteSyslogOutputTest, StopsWhileRetrying)
{
    WarningCapture warnings;
    LateListener refusing;
    // Nothing ever listens on this port. The output was declared after the capture, so it is
    // destroyed first, while its connection attempts keep failing; the test passes when that
    // destruction returns.
    Log::RemoteSyslogOutput output(QStringLiteral("tcp://127.0.0.1:%1").arg(refusing.port()), new MessageOnly);
    output.write(2, "dropped");
    EXPECT_TRUE(warnings.waitFor(1, 5000));
}

TEST(RemoteSyslogOutputTest, UdpSendsOneDatagramPerLineToAddressOrName)
{
    const QList<QHostAddress> resolved = QHostInfo::fromName("localhost").addresses();
    ASSERT_FALSE(resolved.isEmpty());
    struct Case { QString host; QHostAddress bind; };
    // An IPv4 literal, a bracketed IPv6 literal and a name. For the name, the receiver binds to
    // the first address the resolver gives.
    const std::vector<Case> cases{
        {"127.0.0.1", QHostAddress(QHostAddress::LocalHost)},
        {"[::1]", QHostAddress(QHostAddress::LocalHostIPv6)},
        {"localhost", resolved.first()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        QUdpSocket receiver;
        // If the address cannot be bound, the case is marked failed and the loop goes on with the
        // others.
        if (!receiver.bind(c.bind, 0)) {
            ADD_FAILURE() << "cannot bind " << c.bind.toString().toStdString();
            continue;
        }
        Log::RemoteSyslogOutput output(QStringLiteral("udp://%1:%2").arg(c.host).arg(receiver.localPort()),
                                       new MessageOnly);
        output.write(2, "one");
        output.write(3, QString::fromUtf8("zwei ä"));
        QList<QByteArray> datagrams;
        QElapsedTimer timer;
        timer.start();
        while (datagrams.size() < 2 && timer.elapsed() < 5000) {
            receiver.waitForReadyRead(100);
            while (receiver.hasPendingDatagrams()) {
                QByteArray d(int(receiver.pendingDatagramSize()), '\0');
                receiver.readDatagram(d.data(), d.size());
                datagrams << d;
            }
        }
        // Each write arrives as its own datagram: the UTF-8 text plus one line feed.
        EXPECT_EQ(datagrams, (QList<QByteArray>{"one\n", QString::fromUtf8("zwei ä\n").toUtf8()}));
    }
}

// Datagrams that reach the receiver within the time limit.
QList<QByteArray> receiveDatagrams(QUdpSocket &receiver, int count, int timeoutMs)
{
    QList<QByteArray> datagrams;
    QElapsedTimer timer;
    timer.start();
    // Each buffer is sized to the pending datagram, so none is read short.
    while (datagrams.size() < count && timer.elapsed() < timeoutMs) {
        receiver.waitForReadyRead(100);
        while (receiver.hasPendingDatagrams()) {
            QByteArray d(int(receiver.pendingDatagramSize()), '\0');
            receiver.readDatagram(d.data(), d.size());
            datagrams << d;
        }
    }
    return datagrams;
}

bool isValidUtf8(const QByteArray &bytes)
{
    // Invalid sequences are counted in invalidChars and an unfinished one at the end in
    // remainingChars; both must be zero.
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QByteArray repeated(const char *utf8, int minBytes)
{
    QByteArray unit(utf8);
    QByteArray out;
    // Appends whole units only, so the result never ends inside a character and may exceed
    // minBytes by less than one unit.
    while (out.size() < minBytes)
        out += unit;
    return out;
}

// One datagram holds 65,507 bytes, the line feed included, so a line keeps
// at most 65,506 bytes of text.
TEST(RemoteSyslogOutputTest, UdpLineTooLongForADatagramArrivesCutAtACharacterBoundary)
{
    struct Case
    {
        const char *title;
        QByteArray line;
        int keptBytes;
    };
    const QByteArray euros = repeated("\xe2\x82\xac", 70000);
    const QByteArray faces = repeated("\xf0\x9f\x98\x80", 70000);
    // Worked cuts at the 65,506-byte limit: "a" plus euros ends exactly between characters. Euros
    // alone are 21,835 characters plus one lead byte, so the cut falls back to 65,505. "ab" plus
    // euros ends two bytes into a character, so the cut is 65,504. 16,376 faces fill 65,504 bytes
    // with two bytes left over. A single backslash as the 65,506th byte is dropped, while a pair
    // ending exactly there is kept.
    const std::vector<Case> cases{
        {"short line unchanged", QByteArray("short \xc3\xa4 line"), -1},
        {"exactly one datagram", QByteArray(65506, 'a'), -1},
        {"cut between characters", "a" + euros, 65506},
        {"cut after a lead byte", euros, 65505},
        {"cut after two bytes of three", "ab" + euros, 65504},
        {"cut inside a four-byte character", faces, 65504},
        {"odd backslash run at the cut", QByteArray(65505, 'a') + "\\" + QByteArray(5000, 'b'), 65505},
        {"even backslash run at the cut", QByteArray(65504, 'a') + "\\\\" + QByteArray(5000, 'b'), 65506},
    };
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    receiver.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    Log::RemoteSyslogOutput output(QStringLiteral("udp://127.0.0.1:%1").arg(receiver.localPort()), new MessageOnly);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        output.write(2, QString::fromUtf8(c.line));
        const QList<QByteArray> datagrams = receiveDatagrams(receiver, 1, 5000);
        ASSERT_EQ(datagrams.size(), 1);
        const QByteArray &d = datagrams.first();
        // A keptBytes of -1 means the line arrives whole; either way the frame ends in one line
        // feed.
        const QByteArray expected = (c.keptBytes < 0 ? c.line : c.line.left(c.keptBytes)) + '\n';
        EXPECT_EQ(d.size(), expected.size());
        EXPECT_TRUE(d == expected);
        EXPECT_TRUE(isValidUtf8(d));
    }
}

TEST(RemoteSyslogOutputTest, UdpLongFormattedLineKeepsItsFrame)
{
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    Log::RemoteSyslogOutput output(QStringLiteral("udp://127.0.0.1:%1").arg(receiver.localPort()),
                                   new Log::RemoteSyslogFormatter(utcTime));
    // Each unit is ä (two bytes) and € (three bytes), so the cut can land inside either. The
    // header must survive at the start, and the datagram must end in a whole character and a
    // single line feed.
    const QString message = QString::fromUtf8(repeated("\xc3\xa4\xe2\x82\xac", 70000));
    output.log(4, 4170, "core.postgres", message, {});
    const QList<QByteArray> datagrams = receiveDatagrams(receiver, 1, 5000);
    ASSERT_EQ(datagrams.size(), 1);
    const QByteArray &d = datagrams.first();
    EXPECT_GT(d.size(), 65000);
    EXPECT_LE(d.size(), 65507);
    EXPECT_TRUE(d.startsWith("<27> 2022-03-14T13:05:09Z ")) << d.left(64).toStdString();
    EXPECT_TRUE(d.endsWith("\xe2\x82\xac\n") || d.endsWith("\xc3\xa4\n")) << d.right(16).toHex().toStdString();
    EXPECT_EQ(d.count('\n'), 1);
    EXPECT_TRUE(isValidUtf8(d));
}

// A server that accepts and then stops reading must not make the output
// hold every later line in memory: lines beyond a bounded backlog are
// dropped, oldest first, and sending resumes once the server reads again.
TEST(RemoteSyslogOutputTest, ServerThatStopsReadingDoesNotGrowMemory)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Log::RemoteSyslogOutput output(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()), new MessageOnly);
    // The first line shows that the connection works; after that the test does not read from peer
    // until the memory check is done.
    output.write(2, "first");
    ASSERT_TRUE(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    ASSERT_EQ(readLines(*peer, 1, 5000), QList<QByteArray>{"first"});

    // One shared text, so that only what the output copies counts.
    const QString line(4000, QLatin1Char('x'));
    // mallinfo2().uordblks is the number of bytes malloc has handed out, so the growth from here
    // measures what the process allocates while the lines are written.
    const size_t before = mallinfo2().uordblks;
    constexpr int lineCount = 20000; // about 80 MB of UTF-8
    for (int i = 0; i < lineCount; ++i)
        output.write(2, line);
    output.write(2, "last");

    // 32 MiB is well under the roughly 80 MB that keeping every line would take.
    constexpr size_t bound = 32u << 20;
    QElapsedTimer timer;
    timer.start();
    size_t held = 0;
    // Checks every 100 ms, for up to 15 s, until the held memory falls below the bound.
    do {
        QThread::msleep(100);
        const size_t now = mallinfo2().uordblks;
        held = now > before ? now - before : 0;
    } while (held >= bound && timer.elapsed() < 15000);
    EXPECT_LT(held, bound);

    // The newest line still arrives once the server reads again.
    QByteArray tail;
    qint64 received = 0;
    timer.restart();
    // Keeps only the last 16 bytes, which is enough to spot the final "last" line without storing
    // the whole stream.
    while (!tail.endsWith("\nlast\n") && timer.elapsed() < 30000) {
        peer->waitForReadyRead(100);
        const QByteArray data = peer->readAll();
        received += data.size();
        tail = (tail + data).right(16);
    }
    EXPECT_TRUE(tail.endsWith("\nlast\n"));
    // Each written line is 4,001 bytes with its line feed, so receiving less than 20,000 of them
    // shows that some were dropped.
    EXPECT_LT(received, qint64(lineCount) * 4001);
}

} // namespace
