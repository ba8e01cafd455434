// A stand-in scanning agent for tests and benchmarks of the core's agent
// connections. It connects over TCP (to 127.0.0.1) or a local socket, says
// a control or data hello, reports a status with the engines it is given,
// and answers, ignores or garbles the tasks it receives. An open-data-channel
// task makes it open a second connection with a data hello.
//
//   fake_agent --tcp 40123 --engine avx_1_linux:2.1:1 --status-interval 200
//   fake_agent --local /run/user/0/agents --tasks ignore --crash-engine avx_1_linux
//   fake_agent --tcp 40123 --not-recoverable avx_1_linux --not-recoverable sdx_2_linux
//
// It prints "connected" once its hello is sent and "update <ms>" for every
// time update it receives, and exits when its control connection closes,
// or after --lifetime ms.
//
// Answers to particular tasks:
//   --skip-success yes|no   a skip task's result carries skip.success (yes).
//   --pref-answers <file>   a JSON object from the last "_" part of a
//       HandleScanPref task id (the policy name) to {"result": 0..3,
//       "schema": text, "pref_out": text, "error_msg": text}; a task with no
//       entry gets a result without handle_scan_pref_result, an entry
//       {"none": true} gets no answer at all.
//   --record <file>         appends and flushes one JSON line per task
//       received (open-data-channel tasks aside): {"id", "skip" (the skip
//       data id, absent for other tasks), "engine_id", "pref_schema_version",
//       "pref_in" (these three only for HandleScanPref tasks)}.
//   --answer-delay <ms>     answers each task that much later; reading
//       goes on meanwhile.
//   --retry-connect <ms>    while the core does not listen yet, tries again
//       every 100 ms for up to that long.
//   --engine-task [<TYPE>=]<verdict>  an engine task's result carries that
//       verdict: success, failed_permanently, failed_temporarily or
//       content_invalid; with a type (TEST, TEST_DATABASE, ...) only tasks of
//       that type do. Repeatable; without a matching one a result carries none. Recorded engine tasks add
//       "engine_task" (the type's name), "engine_id", "engine_version",
//       "database_version", "archive_id" and "descriptor_id".

#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "platform/system/cryptoatexit.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <memory>

namespace {

using vrk::protocol::AgentMsg;
using vrk::protocol::AgentMsg_Engine;
using vrk::protocol::AgentMsg_Status;
using vrk::protocol::CoreMsg;

// Filled once in main from the options and read through a reference by every Connection, including
// data connections made later; it lives in main's frame until app.exec returns. A default here is
// what an option left unset gives.
struct Config
{
    // 0 means no TCP port; main demands either a port or a local path, and the Connection
    // constructor uses the local path whenever it is not empty.
    quint16 tcpPort = 0;
    QString localPath;
    // Any value other than control or data puts no hello into the first message.
    QString hello = QStringLiteral("control"); // control, data, none
    QString dataId;
    bool statusWithHello = false;
    bool sendStatus = true;
    // Sent as a frame of its own, ahead of the hello's frame.
    bool statusBeforeHello = false;
    // Every status carries all three lists: engines as engine, allEngines as all_engines,
    // notRecoverable as not_recoverable_engines.
    QStringList engines;
    QStringList allEngines;
    QStringList notRecoverable;
    QString tasks = QStringLiteral("answer"); // answer, ignore, garble
    // 0 or less: the status goes out only once, at connect time.
    int statusInterval = 0;
    QString crashEngine;
    QString timeoutEngine;
    // A result for this task id is sent unasked, right after connecting.
    QString resultFor;
    // Task id of the result each data connection sends right behind its hello.
    QString dataBehindHello = QStringLiteral("behind-hello");
    // When not empty, every data hello carries this key instead of the workflow named by the
    // open-data-channel task.
    QString dataKeyOverride;
    // After this many ms main exits with code 3.
    int lifetime = 60000;
    bool skipSuccess = true;
    // Keyed by policy name, the text after a task id's last underscore.
    QJsonObject prefAnswers;
    // Null unless --record was given; main opens it for appending before any Connection exists.
    std::shared_ptr<QFile> record;
    // 0 or less: each answer is written at once.
    int answerDelay = 0;
    // Counted from the construction of the control connection; data connections never retry.
    int retryConnect = 0;
    // Engine-task type (-1: any) -> verdict.
    QMap<int, int> engineTaskResults;
};

// Frames a message as four little-endian bytes of size followed by its bytes, the same framing
// onReadyRead takes apart: a 10-byte message becomes a 14-byte frame beginning 0A 00 00 00. The
// partial form serializes even with required fields unset.
QByteArray frameOf(const google::protobuf::Message &message)
{
    const int size = int(message.ByteSizeLong());
    QByteArray frame(size + 4, Qt::Uninitialized);
    qToLittleEndian<qint32>(qint32(size), frame.data());
    message.SerializePartialToArray(frame.data() + 4, size);
    return frame;
}

// "avx_1_linux:2.1:1" gives id and engine_name avx_1_linux, engine_version 2.1 and type 1; a
// missing part gives an empty string, or type 0.
void fillEngine(AgentMsg_Engine *engine, const QString &spec)
{
    // id:version:type
    const QStringList parts = spec.split(QLatin1Char(':'));
    engine->set_id(parts.value(0).toStdString());
    engine->set_engine_version(parts.value(1).toStdString());
    engine->set_engine_name(parts.value(0).toStdString());
    engine->set_def_time(0);
    engine->set_database_version("1");
    engine->set_type(parts.value(2).toUInt());
}

// The resource figures are fixed numbers; only the three engine lists follow the options.
void fillStatus(AgentMsg_Status *status, const Config &config)
{
    status->set_cpu(1);
    status->set_ram(2);
    status->set_load(3);
    status->set_freespace(4);
    status->set_os("linux");
    status->set_available_ram(5);
    status->set_total_disk_space(6);
    status->set_uptime(7);
    for (const QString &spec : config.engines)
        fillEngine(status->add_engine(), spec);
    for (const QString &spec : config.allEngines)
        fillEngine(status->add_all_engines(), spec);
    for (const QString &id : config.notRecoverable)
        status->add_not_recoverable_engines(id.toStdString());
}

// The control connection made by main is the only one that acts on what it receives; a data
// connection, made for each open-data-channel task, sends its hello and one result and then drops
// every message it reads.
class Connection : public QObject
{
public:
    // The elapsed timer starts before the first connect, so the retry window of onError counts
    // from here.
    Connection(const Config &config, bool control, QString dataKey = QString())
        : m_config(config), m_control(control), m_dataKey(std::move(dataKey))
    {
        m_sinceStart.start();
        if (!config.localPath.isEmpty()) {
            auto *socket = new QLocalSocket(this);
            m_device = socket;
            connect(socket, &QLocalSocket::connected, this, &Connection::onConnected);
            connect(socket, &QLocalSocket::disconnected, this, &Connection::onDisconnected);
            connect(socket, &QLocalSocket::errorOccurred, this,
                    [this](QLocalSocket::LocalSocketError) { onError(); });
        } else {
            auto *socket = new QTcpSocket(this);
            m_device = socket;
            connect(socket, &QTcpSocket::connected, this, [this, socket] {
                // Only a connected socket takes the option; replies are small
                // frames that must not wait for the core's delayed ACKs.
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                onConnected();
            });
            connect(socket, &QTcpSocket::disconnected, this, &Connection::onDisconnected);
            connect(socket, &QAbstractSocket::errorOccurred, this,
                    [this](QAbstractSocket::SocketError) { onError(); });
        }
        // readyRead comes from QIODevice, so one connection serves both socket types.
        connect(m_device, &QIODevice::readyRead, this, &Connection::onReadyRead);
        connectNow();
    }

private:
    // The frame is only queued on the socket; the result of write is not looked at.
    void send(const google::protobuf::Message &message) { m_device->write(frameOf(message)); }

    void connectNow()
    {
        // Anything that is not a QLocalSocket is the QTcpSocket the constructor made.
        if (auto *socket = qobject_cast<QLocalSocket *>(m_device))
            socket->connectToServer(m_config.localPath);
        else
            static_cast<QTcpSocket *>(m_device)->connectToHost(QHostAddress::LocalHost, m_config.tcpPort);
    }

    // Retries only a control connection that has never connected and only within retryConnect:
    // with 3000, an error in the first 3 s brings a new attempt 100 ms later, while a later one,
    // or any error once connected, goes on as a disconnect, which ends the process with 0.
    void onError()
    {
        if (!m_connected && m_control && m_sinceStart.elapsed() < m_config.retryConnect) {
            // The error is signalled from inside the socket; start over later.
            QTimer::singleShot(100, this, [this] {
                // Abort resets the failed socket so that a new connect can start on it.
                if (auto *socket = qobject_cast<QLocalSocket *>(m_device))
                    socket->abort();
                else
                    static_cast<QTcpSocket *>(m_device)->abort();
                connectNow();
            });
            return;
        }
        onDisconnected();
    }

    // A control connection queues, in this order: an early status, the hello (holding the status
    // when statusWithHello), a separate status, an engine-crashed event, an engine-timed-out event
    // and an unasked result; then it starts the repeated status and prints.
    void onConnected()
    {
        m_connected = true;
        if (!m_control) {
            AgentMsg hello;
            hello.mutable_hello()->mutable_data()->set_id(m_dataKey.toStdString());
            send(hello);
            // Something behind the hello, for the new owner to find.
            AgentMsg behind;
            behind.mutable_result()->set_task_id(m_config.dataBehindHello.toStdString());
            send(behind);
            return;
        }
        if (m_config.statusBeforeHello) {
            AgentMsg early;
            fillStatus(early.mutable_status(), m_config);
            send(early);
        }
        AgentMsg first;
        if (m_config.hello == QLatin1String("control"))
            first.mutable_hello()->mutable_control()->set_control(true);
        else if (m_config.hello == QLatin1String("data"))
            first.mutable_hello()->mutable_data()->set_id(m_config.dataId.toStdString());
        if (m_config.sendStatus && m_config.statusWithHello)
            fillStatus(first.mutable_status(), m_config);
        // With hello "none" and no status inside it the message is empty, and no frame is sent
        // rather than one of size 0.
        if (first.ByteSizeLong() > 0)
            send(first);
        // With statusWithHello the status already went inside the first frame, so it is not
        // repeated here.
        if (m_config.sendStatus && !m_config.statusWithHello)
            sendStatus();
        if (!m_config.crashEngine.isEmpty()) {
            AgentMsg event;
            event.mutable_event()->mutable_engine_crashed()->set_engine_id(m_config.crashEngine.toStdString());
            send(event);
        }
        if (!m_config.timeoutEngine.isEmpty()) {
            AgentMsg event;
            event.mutable_event()->mutable_engine_timedout()->set_engine_id(m_config.timeoutEngine.toStdString());
            send(event);
        }
        if (!m_config.resultFor.isEmpty()) {
            AgentMsg result;
            result.mutable_result()->set_task_id(m_config.resultFor.toStdString());
            send(result);
        }
        // Parented to this connection, the timer sends the full status for as long as the
        // connection exists.
        if (m_config.statusInterval > 0) {
            auto *timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, &Connection::sendStatus);
            timer->start(m_config.statusInterval);
        }
        // The frames above are queued by now, not necessarily delivered.
        std::printf("connected\n");
        std::fflush(stdout);
    }

    void sendStatus()
    {
        AgentMsg status;
        fillStatus(status.mutable_status(), m_config);
        send(status);
    }

    // A data connection that closes ends nothing.
    void onDisconnected()
    {
        // The agent lives as long as its control connection.
        if (m_control)
            QCoreApplication::exit(0);
    }

    // Only whole frames are taken out; bytes of an incomplete frame stay for the next readyRead.
    // With 17 bytes buffered and a first size of 10, one message is parsed and 3 bytes remain. A
    // frame that does not parse is still removed, and so is every frame on a data connection,
    // unhandled.
    void onReadyRead()
    {
        m_buffer += m_device->readAll();
        while (m_buffer.size() >= 4) {
            const qint32 size = qFromLittleEndian<qint32>(m_buffer.constData());
            if (size < 0 || m_buffer.size() - 4 < size)
                break;
            CoreMsg message;
            const bool ok = message.ParsePartialFromArray(m_buffer.constData() + 4, size);
            m_buffer.remove(0, 4 + size);
            if (ok && m_control)
                handle(message);
        }
    }

    // Tasks are answered in the order they appear in the message, each with its own reply frame.
    void handle(const CoreMsg &message)
    {
        if (message.has_update()) {
            std::printf("update %llu\n", static_cast<unsigned long long>(message.update().timestamp()));
            std::fflush(stdout);
        }
        for (const auto &task : message.task()) {
            // An open-data-channel task is neither recorded nor answered; it only makes a new data
            // connection.
            if (task.has_open_data_channel()) {
                const QString key = m_config.dataKeyOverride.isEmpty()
                                        ? QString::fromStdString(task.open_data_channel().workflow())
                                        : m_config.dataKeyOverride;
                new Connection(m_config, false, key);
                continue;
            }
            // Recording comes before the mode check, so ignored and garbled tasks are recorded
            // too.
            record(task);
            if (m_config.tasks == QLatin1String("ignore"))
                continue;
            // In place of a result: a proper size prefix of 8 followed by eight 0xff bytes, once
            // for each task.
            if (m_config.tasks == QLatin1String("garble")) {
                QByteArray junk(8, char(0xff));
                QByteArray frame(4, Qt::Uninitialized);
                qToLittleEndian<qint32>(junk.size(), frame.data());
                m_device->write(frame + junk);
                continue;
            }
            AgentMsg reply;
            // Every reply carries the id of its task.
            reply.mutable_result()->set_task_id(task.task_id());
            if (task.has_skip())
                reply.mutable_result()->mutable_skip()->set_success(m_config.skipSuccess);
            if (task.has_engine_task()) {
                // The task's own type is looked up first, then the -1 entry, else -1, meaning no
                // verdict: with TEST=success and a plain failed_permanently, a TEST_DATABASE task
                // gets failed_permanently; without the plain one it gets none.
                const int verdict = m_config.engineTaskResults.value(
                    task.engine_task().type(), m_config.engineTaskResults.value(-1, -1));
                if (verdict >= 0)
                    reply.mutable_result()->mutable_engine_task()->set_result(
                        static_cast<vrk::protocol::AgentMsg_TaskResult_EngineTask_EngineTaskResult>(verdict));
            }
            // A false return drops the reply altogether, delay or not.
            if (task.has_handle_scan_pref() && !fillPrefAnswer(task, reply.mutable_result()))
                continue;
            // The reply is framed now and the frame copied into the timer, so its content is fixed
            // when the task arrives, and reading carries on while the timer runs.
            if (m_config.answerDelay > 0) {
                const QByteArray frame = frameOf(reply);
                QTimer::singleShot(m_config.answerDelay, this, [this, frame] { m_device->write(frame); });
            } else {
                send(reply);
            }
        }
    }

    // False: the task is to go unanswered.
    bool fillPrefAnswer(const vrk::protocol::CoreMsg_Task &task, vrk::protocol::AgentMsg_TaskResult *result) const
    {
        // Task id scan_42_default gives policy default; an id with no underscore gives the whole
        // id, since lastIndexOf returns -1.
        const QString id = QString::fromStdString(task.task_id());
        const QString policy = id.mid(id.lastIndexOf(QLatin1Char('_')) + 1);
        const auto entry = m_config.prefAnswers.constFind(policy);
        // No entry: the task is still answered, without a pref result.
        if (entry == m_config.prefAnswers.constEnd())
            return true;
        const QJsonObject answer = entry->toObject();
        if (answer.value(QStringLiteral("none")).toBool())
            return false;
        auto *pref = result->mutable_handle_scan_pref_result();
        // A missing result becomes 0 and a missing schema or pref_out an empty string.
        pref->set_result(static_cast<vrk::protocol::EngineMsg_HandleScanPref_HandleScanPrefResult_ReturnCode>(
            answer.value(QStringLiteral("result")).toInt()));
        pref->set_schema(answer.value(QStringLiteral("schema")).toString().toStdString());
        pref->set_pref_out(answer.value(QStringLiteral("pref_out")).toString().toStdString());
        // Set only when present, so an absent error_msg stays distinct from an empty one.
        if (answer.contains(QStringLiteral("error_msg")))
            pref->set_error_msg(answer.value(QStringLiteral("error_msg")).toString().toStdString());
        return true;
    }

    // One compact JSON line per task, flushed at once so a test can read it while the agent still
    // runs.
    void record(const vrk::protocol::CoreMsg_Task &task) const
    {
        if (!m_config.record)
            return;
        QJsonObject line{{QStringLiteral("id"), QString::fromStdString(task.task_id())}};
        if (task.has_skip())
            line.insert(QStringLiteral("skip"), QString::fromStdString(task.skip().data_id()));
        if (task.has_handle_scan_pref()) {
            const auto &pref = task.handle_scan_pref();
            line.insert(QStringLiteral("engine_id"), QString::fromStdString(pref.engine_id()));
            line.insert(QStringLiteral("pref_schema_version"), QString::fromStdString(pref.pref_schema_version()));
            line.insert(QStringLiteral("pref_in"), QString::fromStdString(pref.pref_in()));
        }
        if (task.has_engine_task()) {
            const auto &engine = task.engine_task();
            line.insert(QStringLiteral("engine_task"),
                        QString::fromStdString(vrk::protocol::CoreMsg_Task_EngineTask_EngineTaskType_Name(engine.type())));
            // A task holding both a pref and an engine task keeps the engine task's engine_id, as
            // it is inserted last.
            line.insert(QStringLiteral("engine_id"), QString::fromStdString(engine.engine_id()));
            line.insert(QStringLiteral("engine_version"), QString::fromStdString(engine.engine_version()));
            line.insert(QStringLiteral("database_version"), QString::fromStdString(engine.database_version()));
            line.insert(QStringLiteral("archive_id"), QString::fromStdString(engine.archive_id()));
            line.insert(QStringLiteral("descriptor_id"), QString::fromStdString(engine.descriptor_id()));
        }
        m_config.record->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        m_config.record->flush();
    }

    // Refers to main's Config, which outlives every connection.
    const Config &m_config;
    const bool m_control;
    // Empty on the control connection.
    const QString m_dataKey;
    QIODevice *m_device = nullptr;
    QByteArray m_buffer;
    QElapsedTimer m_sinceStart;
    // True from the first connected signal on; after that an error is never retried.
    bool m_connected = false;
};

} // namespace

// Any bad option value or a missing transport ends the program with 2 before a connection is made;
// otherwise the exit code is 0 when the control connection closes and 3 when the lifetime runs
// out.
int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption tcp(QStringLiteral("tcp"), QStringLiteral("Core port on 127.0.0.1."), QStringLiteral("port"));
    const QCommandLineOption local(QStringLiteral("local"), QStringLiteral("Core local socket."), QStringLiteral("path"));
    const QCommandLineOption hello(QStringLiteral("hello"), QStringLiteral("control, data or none."), QStringLiteral("kind"));
    const QCommandLineOption dataId(QStringLiteral("data-id"), QStringLiteral("Key of a data hello."), QStringLiteral("key"));
    const QCommandLineOption withHello(QStringLiteral("status-with-hello"), QStringLiteral("Status in the hello's message."));
    const QCommandLineOption noStatus(QStringLiteral("no-status"), QStringLiteral("Send no status."));
    const QCommandLineOption early(QStringLiteral("status-before-hello"), QStringLiteral("Send a status before the hello."));
    const QCommandLineOption engine(QStringLiteral("engine"), QStringLiteral("An engine id:version:type."), QStringLiteral("spec"));
    const QCommandLineOption allEngine(QStringLiteral("all-engine"), QStringLiteral("An all_engines entry."), QStringLiteral("spec"));
    const QCommandLineOption tasks(QStringLiteral("tasks"), QStringLiteral("answer, ignore or garble."), QStringLiteral("mode"));
    const QCommandLineOption interval(QStringLiteral("status-interval"), QStringLiteral("Repeat the status, ms."), QStringLiteral("ms"));
    const QCommandLineOption crash(QStringLiteral("crash-engine"), QStringLiteral("Report this engine crashed."), QStringLiteral("id"));
    const QCommandLineOption timedOut(QStringLiteral("timeout-engine"), QStringLiteral("Report this engine timed out."), QStringLiteral("id"));
    const QCommandLineOption resultFor(QStringLiteral("result-for"), QStringLiteral("Send a result for this task id."), QStringLiteral("id"));
    const QCommandLineOption behind(QStringLiteral("data-behind-hello"), QStringLiteral("Task id of the result behind a data hello."), QStringLiteral("id"));
    const QCommandLineOption keyOverride(QStringLiteral("data-key"), QStringLiteral("Answer data requests with this key."), QStringLiteral("key"));
    const QCommandLineOption notRecoverable(QStringLiteral("not-recoverable"), QStringLiteral("Report this engine not recoverable."), QStringLiteral("id"));
    const QCommandLineOption lifetime(QStringLiteral("lifetime"), QStringLiteral("Exit after ms."), QStringLiteral("ms"));
    const QCommandLineOption skipSuccess(QStringLiteral("skip-success"), QStringLiteral("yes or no."), QStringLiteral("answer"));
    const QCommandLineOption prefAnswers(QStringLiteral("pref-answers"), QStringLiteral("JSON answers by policy."), QStringLiteral("file"));
    const QCommandLineOption recordFile(QStringLiteral("record"), QStringLiteral("Append the tasks received."), QStringLiteral("file"));
    const QCommandLineOption answerDelay(QStringLiteral("answer-delay"), QStringLiteral("Answer tasks after ms."), QStringLiteral("ms"));
    const QCommandLineOption retryConnect(QStringLiteral("retry-connect"), QStringLiteral("Retry connecting for ms."), QStringLiteral("ms"));
    const QCommandLineOption engineTask(QStringLiteral("engine-task"), QStringLiteral("Verdict of engine tasks."), QStringLiteral("verdict"));
    parser.addOptions({tcp, local, hello, dataId, withHello, noStatus, early, engine, allEngine, tasks, interval, crash,
                       timedOut, resultFor, behind, keyOverride, notRecoverable, lifetime, skipSuccess, prefAnswers,
                       recordFile, answerDelay, retryConnect, engineTask});
    parser.process(app);

    Config config;
    // An unset or non-numeric value gives 0, which means no TCP.
    config.tcpPort = quint16(parser.value(tcp).toUInt());
    config.localPath = parser.value(local);
    if (parser.isSet(hello))
        config.hello = parser.value(hello);
    config.dataId = parser.value(dataId);
    config.statusWithHello = parser.isSet(withHello);
    config.sendStatus = !parser.isSet(noStatus);
    config.statusBeforeHello = parser.isSet(early);
    config.engines = parser.values(engine);
    config.allEngines = parser.values(allEngine);
    config.notRecoverable = parser.values(notRecoverable);
    if (parser.isSet(tasks))
        config.tasks = parser.value(tasks);
    // Unset gives 0: no repeated status.
    config.statusInterval = parser.value(interval).toInt();
    config.crashEngine = parser.value(crash);
    config.timeoutEngine = parser.value(timedOut);
    config.resultFor = parser.value(resultFor);
    if (parser.isSet(behind))
        config.dataBehindHello = parser.value(behind);
    config.dataKeyOverride = parser.value(keyOverride);
    if (parser.isSet(lifetime))
        config.lifetime = parser.value(lifetime).toInt();
    if (parser.isSet(skipSuccess)) {
        const QString value = parser.value(skipSuccess);
        // Only the exact words yes and no are taken.
        if (value != QLatin1String("yes") && value != QLatin1String("no")) {
            std::fprintf(stderr, "fake_agent: --skip-success takes yes or no\n");
            return 2;
        }
        config.skipSuccess = value == QLatin1String("yes");
    }
    if (parser.isSet(prefAnswers)) {
        QFile file(parser.value(prefAnswers));
        // An unreadable file and JSON that is not an object are both refused.
        const QJsonDocument document =
            file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
        if (!document.isObject()) {
            std::fprintf(stderr, "fake_agent: --pref-answers needs a file with a JSON object\n");
            return 2;
        }
        config.prefAnswers = document.object();
    }
    if (parser.isSet(recordFile)) {
        config.record = std::make_shared<QFile>(parser.value(recordFile));
        // Appending lets several runs write into one record file.
        if (!config.record->open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(stderr, "fake_agent: cannot open the --record file\n");
            return 2;
        }
    }
    for (const QString &value : parser.values(engineTask)) {
        // "TEST=success" gives type TEST and verdict SUCCESS; "success" alone has no type and
        // lands under -1. Only the verdict is uppercased, so a type must be written as its enum
        // name is.
        const QString type = value.contains(QLatin1Char('=')) ? value.section(QLatin1Char('='), 0, 0) : QString();
        vrk::protocol::CoreMsg_Task_EngineTask_EngineTaskType taskType{};
        vrk::protocol::AgentMsg_TaskResult_EngineTask_EngineTaskResult verdict{};
        if ((!type.isEmpty()
             && !vrk::protocol::CoreMsg_Task_EngineTask_EngineTaskType_Parse(type.toStdString(), &taskType))
            || !vrk::protocol::AgentMsg_TaskResult_EngineTask_EngineTaskResult_Parse(
                value.section(QLatin1Char('='), -1).toUpper().toStdString(), &verdict)) {
            std::fprintf(stderr, "fake_agent: unknown --engine-task value\n");
            return 2;
        }
        // A later value for the same type replaces an earlier one.
        config.engineTaskResults.insert(type.isEmpty() ? -1 : int(taskType), verdict);
    }
    config.answerDelay = parser.value(answerDelay).toInt();
    config.retryConnect = parser.value(retryConnect).toInt();
    if (config.tcpPort == 0 && config.localPath.isEmpty()) {
        std::fprintf(stderr, "fake_agent: --tcp or --local is required\n");
        return 2;
    }

    // The control connection lives on main's stack; data connections are made from its handle.
    Connection control(config, true);
    // Code 3 tells a run ended by lifetime from one ended by the core closing the control
    // connection, which gives 0.
    QTimer::singleShot(config.lifetime, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}
