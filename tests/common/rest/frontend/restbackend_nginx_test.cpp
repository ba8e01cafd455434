// The front-end manager with a real nginx on a loopback port: the Lua
// handler's codec both ways, routes and restriction, the back end's token
// check, the request sweep, and stopping nginx.
#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/frontend/frontend_fixture.h"
#include "common/rest/frontend/restbackend.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/posed_process.h"
#include "support/loopback_rest_settings.h"
#include "support/process_probe.h"
#include "support/product_folder.h"
#include "support/without_capability.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

namespace {

using vrk::rest::RestBackend;
using vrk::workflow::BaseWorkflowBlock;
using vrk::workflow::WorkflowContext;
using test::HttpReply;

vrk::communication::BaseChannel *restChannel(WorkflowContext *context)
{
    return qobject_cast<vrk::communication::BaseChannel *>(context->objects.value(QStringLiteral("rest")));
}

// Answers with what arrived: the request values the run saw and the body's
// size, digest and chunking.
class EchoBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

    bool execute() override
    {
        auto *channel = restChannel(m_context);
        QByteArray body;
        int chunks = 0;
        int largest = 0;
        bool last = false;
        for (int round = 0; round < 400 && !last && channel; ++round) {
            std::unique_ptr<google::protobuf::Message> message(channel->takeMessage());
            if (!message) {
                channel->waitForReadyRead(50);
                continue;
            }
            const auto &chunk = static_cast<vrk::protocol::FrontendMsg *>(message.get())->body();
            body += QByteArray::fromStdString(chunk.data());
            largest = qMax(largest, int(chunk.data().size()));
            ++chunks;
            last = chunk.last_chunk();
        }
        QJsonObject seen;
        for (auto it = m_context->values.cbegin(); it != m_context->values.cend(); ++it)
            if (it.key().startsWith(QLatin1String("rest.")) || it.key() == QLatin1String("source"))
                seen.insert(it.key(), it.value().toString());
        seen.insert(QStringLiteral("bodySize"), body.size());
        seen.insert(QStringLiteral("bodyDigest"),
                    QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
        seen.insert(QStringLiteral("chunks"), chunks);
        seen.insert(QStringLiteral("largestChunk"), largest);
        seen.insert(QStringLiteral("lastChunk"), last);
        return fillRestResponse(200, QJsonDocument(seen).toJson(QJsonDocument::Compact), true,
                                {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}});
    }
};

// Answers with the code of option "code", a repeated header and the body
// "part one, part two" in two messages.
class ReplyBlock : public BaseWorkflowBlock
{
public:
    explicit ReplyBlock(WorkflowContext *context)
        : BaseWorkflowBlock(context)
    {
        declaredOptions.insert(QStringLiteral("code"), {QStringLiteral("status"), 0, vrk::workflow::OptionLiteral,
                                                         vrk::workflow::TypeNumber});
    }

    bool execute() override
    {
        auto *first = new vrk::protocol::BackendMsg;
        auto *response = first->mutable_response();
        response->set_code(option(QStringLiteral("code")).toInt());
        for (const auto &[key, value] : {std::pair{"X-Repeat", "one"}, {"X-Repeat", "two"}, {"ETag", "\"v1\""}}) {
            auto *header = response->add_headers();
            header->set_key(key);
            header->set_value(value);
        }
        response->set_body("part one, ");
        response->set_last(false);
        sendToFrontend(first);
        auto *second = new vrk::protocol::BackendMsg;
        second->mutable_response()->set_body("part two");
        return sendToFrontend(second);
    }
};

// Fields this schema does not know, of every wire type, a nested group
// among them; the front end must step over all of them.
void addUnknownFields(google::protobuf::Message *message)
{
    auto *unknown = message->GetReflection()->MutableUnknownFields(message);
    unknown->AddVarint(90, std::numeric_limits<uint64_t>::max());
    unknown->AddFixed64(91, 0x0102030405060708ULL);
    unknown->AddLengthDelimited(92, std::string(300, 'u'));
    unknown->AddFixed32(93, 7);
    auto *group = unknown->AddGroup(94);
    group->AddVarint(1, 1);
    group->AddGroup(2)->AddLengthDelimited(3, "inner");
}

// A message without a response, then one response, each carrying unknown
// fields at every level.
class UnknownFieldsBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

    bool execute() override
    {
        auto *other = new vrk::protocol::BackendMsg;
        other->mutable_body_request()->set_request(true);
        addUnknownFields(other);
        sendToFrontend(other);

        auto *answer = new vrk::protocol::BackendMsg;
        auto *response = answer->mutable_response();
        response->set_code(200);
        response->set_body("whole");
        auto *header = response->add_headers();
        header->set_key("X-Kept");
        header->set_value("yes");
        addUnknownFields(header);
        addUnknownFields(response);
        addUnknownFields(answer);
        return sendToFrontend(answer);
    }
};

// Closes the connection without answering.
class HangUpBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

    bool execute() override
    {
        if (auto *channel = restChannel(m_context))
            channel->close();
        m_context->finalResponseSent = true;
        return true;
    }
};

class FrontEnd
{
public:
    FrontEnd()
    {
        // As root nginx's workers run unprivileged and must reach the
        // handler files through this folder.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        m_settings.root = m_dir.path();
        for (const char *folder : {"prefix", "lib", "run", "config", "data/logs", "definitions"})
            QDir(m_dir.path()).mkpath(QLatin1String(folder));
        m_creators.insert(QStringLiteral("Echo"), [](WorkflowContext *c) { return new EchoBlock(c); });
        m_creators.insert(QStringLiteral("Reply"), [](WorkflowContext *c) { return new ReplyBlock(c); });
        m_creators.insert(QStringLiteral("HangUp"), [](WorkflowContext *c) { return new HangUpBlock(c); });
        m_creators.insert(QStringLiteral("UnknownFields"),
                          [](WorkflowContext *c) { return new UnknownFieldsBlock(c); });
        QStringList paths;
        const QList<std::tuple<const char *, const char *, QByteArray>> definitions = {
            {"GET", "/echo/(\\\\w+)", R"({"type": "Echo", "options": {}, "transition": {}})"},
            {"POST", "/echo/(\\\\w+)", R"({"type": "Echo", "options": {}, "transition": {}})"},
            {"HEAD", "/echo/(\\\\w+)", R"({"type": "Echo", "options": {}, "transition": {}})"},
            {"GET", "/reply", R"({"type": "Reply", "options": {"code": 200}, "transition": {}})"},
            {"GET", "/notmodified", R"({"type": "Reply", "options": {"code": 304}, "transition": {}})"},
            {"GET", "/badcode", R"({"type": "Reply", "options": {"code": 700}, "transition": {}})"},
            {"GET", "/negativecode", R"({"type": "Reply", "options": {"code": -1}, "transition": {}})"},
            {"GET", "/unknownfields", R"({"type": "UnknownFields", "options": {}, "transition": {}})"},
            {"GET", "/hangup", R"({"type": "HangUp", "options": {}, "transition": {}})"},
        };
        for (int i = 0; i < definitions.size(); ++i) {
            const auto &[method, url, start] = definitions[i];
            const QString path = m_dir.filePath(QStringLiteral("definitions/test_%1.workflow").arg(i));
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(R"({"triggers": {"rest": {"method": ")" + QByteArray(method) + R"(", "url": ")"
                       + QByteArray(url) + R"("}}, "blocks": {"start": )" + start + "}}");
            paths << path;
        }
        m_factory = std::make_unique<vrk::workflow::WorkflowFactory>(m_creators, nullptr, paths);
        m_manager = std::make_unique<vrk::workflow::WorkflowManager>(m_factory.get());
    }

    ~FrontEnd() { stop(); }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // A manager over a free client port, not started.
    RestBackend &backend()
    {
        if (!m_backend) {
            if (m_settings.port == 0)
                m_settings.port = quint16(test::freeLoopbackPort());
            m_backend = std::make_unique<RestBackend>(m_settings, path(QStringLiteral("config")),
                                                      path(QStringLiteral("data")), m_manager.get(), nullptr, nullptr);
        }
        return *m_backend;
    }

    // Starts the manager and waits until nginx answers.
    bool start(const QStringList &restricted = {})
    {
        backend().setRestrictedUrls(restricted);
        return test::startFrontEnd(*m_backend, m_settings.root, m_settings.port);
    }

    bool stop()
    {
        if (!m_backend || !m_backend->isRunning())
            return true;
        m_backend->quit();
        return m_backend->wait(60000);
    }

    // The next backend() is a new manager of the same folders and port, as
    // after a restart of the program.
    void replaceBackend()
    {
        stop();
        m_backend.reset();
    }

    // Runs fn on the manager's thread and waits for it.
    void onBackendThread(const std::function<void()> &fn)
    {
        QMetaObject::invokeMethod(m_backend.get(), fn, Qt::BlockingQueuedConnection);
    }

    HttpReply request(const QByteArray &method, const QString &target, const QStringList &headers = {},
                      const QByteArray &body = {})
    {
        return test::curlRequest(m_settings.root, m_settings.port, method, target, headers, body);
    }

    test::LoopbackRestSettings m_settings;

private:
    test::ProductFolder m_dir;
    vrk::workflow::BlockCreators m_creators;
    std::unique_ptr<vrk::workflow::WorkflowFactory> m_factory;
    std::unique_ptr<vrk::workflow::WorkflowManager> m_manager;
    std::unique_ptr<RestBackend> m_backend;
};

class RestBackendNginxTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(front.start()) << failure().toStdString(); }

    QString failure() { return test::frontEndFailure(front.m_settings.root, &front.backend()); }

    FrontEnd front;
};

TEST_F(RestBackendNginxTest, RequestHeadReachesTheRunInOrderAndWithoutForgedToken)
{
    const QString longValue(300, QLatin1Char('v'));
    const HttpReply reply = front.request(
        "GET", "/echo/abc?first=1&second=two%20words&flag&plus=a+b",
        {QStringLiteral("X-Long: ") + longValue, QStringLiteral("X-Repeat: one"), QStringLiteral("X-Repeat: two"),
         QStringLiteral(":backend-token: forged")});

    ASSERT_EQ(reply.code, 200) << reply.body.toStdString();
    const QJsonObject seen = reply.json();
    EXPECT_EQ(seen.value("rest.method").toString(), "GET");
    EXPECT_EQ(seen.value("rest.url").toString(), "/echo/abc");
    EXPECT_EQ(seen.value("rest.params.1").toString(), "abc");
    EXPECT_EQ(seen.value("rest.header.x-long").toString(), longValue);
    // Later pairs of one name overwrite earlier ones, so order shows here.
    EXPECT_EQ(seen.value("rest.header.x-repeat").toString(), "two");
    EXPECT_EQ(seen.value("rest.header.host").toString(), QStringLiteral("127.0.0.1:%1").arg(front.m_settings.port));
    EXPECT_FALSE(seen.contains("rest.header.:backend-token"));
    EXPECT_EQ(seen.value("rest.query.first").toString(), "1");
    EXPECT_EQ(seen.value("rest.query.second").toString(), "two words");
    EXPECT_EQ(seen.value("rest.query.flag").toString(), "");
    EXPECT_EQ(seen.value("rest.query.plus").toString(), "a b");
    EXPECT_EQ(seen.value("source").toString(), "127.0.0.1");
    EXPECT_EQ(seen.value("chunks").toInt(), 1);
    EXPECT_EQ(seen.value("bodySize").toInt(), 0);
    EXPECT_TRUE(seen.value("lastChunk").toBool());
}

// Past a hundred pairs of either kind the rest are dropped: the first
// hundred reach the run.
TEST_F(RestBackendNginxTest, HeadCarriesAtMostAHundredHeadersAndQueryPairs)
{
    QStringList headers;
    QStringList query;
    for (int i = 0; i < 120; ++i) {
        headers << QStringLiteral("X-H%1: %1").arg(i);
        query << QStringLiteral("q%1=%1").arg(i);
    }
    const HttpReply reply = front.request("GET", "/echo/many?" + query.join(QLatin1Char('&')), headers);

    ASSERT_EQ(reply.code, 200) << reply.body.toStdString();
    const QJsonObject seen = reply.json();
    const QStringList keys = seen.keys();
    // curl's own headers come first, so ours are cut a few short of 100.
    EXPECT_EQ(keys.filter(QRegularExpression(QStringLiteral("^rest\\.header\\."))).size(), 100);
    EXPECT_TRUE(seen.contains("rest.header.x-h0"));
    EXPECT_FALSE(seen.contains("rest.header.x-h119"));
    EXPECT_EQ(keys.filter(QRegularExpression(QStringLiteral("^rest\\.query\\."))).size(), 100);
    EXPECT_EQ(seen.value("rest.query.q99").toString(), "99");
    EXPECT_FALSE(seen.contains("rest.query.q100"));
}

TEST_F(RestBackendNginxTest, LargeBodyArrivesWholeInChunksOfOneMebibyte)
{
    QByteArray body(3 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char((i * 131 + i / 7) & 0xff);

    const HttpReply reply = front.request("POST", "/echo/upload", {}, body);

    ASSERT_EQ(reply.code, 200) << reply.body.toStdString();
    const QJsonObject seen = reply.json();
    EXPECT_EQ(seen.value("bodySize").toInt(), body.size());
    EXPECT_EQ(seen.value("bodyDigest").toString(),
              QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(seen.value("chunks").toInt(), 4);
    EXPECT_EQ(seen.value("largestChunk").toInt(), 1024 * 1024);
    EXPECT_TRUE(seen.value("lastChunk").toBool());
}

TEST_F(RestBackendNginxTest, ResponsesBecomeStatusHeadersAndBody)
{
    const HttpReply streamed = front.request("GET", "/reply");
    EXPECT_EQ(streamed.code, 200);
    EXPECT_EQ(streamed.body, "part one, part two");
    EXPECT_EQ(streamed.header("X-Repeat"), (QList<QByteArray>{"one", "two"}));
    EXPECT_EQ(streamed.header("ETag"), QList<QByteArray>{"\"v1\""});

    const HttpReply notModified = front.request("GET", "/notmodified");
    EXPECT_EQ(notModified.code, 304);
    EXPECT_TRUE(notModified.body.isEmpty());
    EXPECT_EQ(notModified.header("ETag"), QList<QByteArray>{"\"v1\""});

    const HttpReply unknown = front.request("GET", "/unknownfields");
    EXPECT_EQ(unknown.code, 200);
    EXPECT_EQ(unknown.body, "whole");
    EXPECT_EQ(unknown.header("X-Kept"), QList<QByteArray>{"yes"});

    const HttpReply head = front.request("HEAD", "/echo/x");
    EXPECT_EQ(head.code, 200);
    // curl writes a HEAD reply's header lines where the body would go.
    EXPECT_EQ(head.body, head.headerText);
    EXPECT_EQ(head.header("Content-Type"), QList<QByteArray>{"application/json"});
}

TEST_F(RestBackendNginxTest, FailuresOfRouteOrBackEndGetTheirStatus)
{
    struct Case
    {
        QByteArray method;
        QString target;
        int code;
    };
    const Case cases[] = {
        {"DELETE", "/echo/x", 404},   // a method the location does not admit
        {"GET", "/echo/x/y", 404},    // no route: the restriction handler
        {"GET", "/badcode", 502},     // a status outside 100-599
        {"GET", "/negativecode", 502}, // a negative one: a ten-byte varint
        {"GET", "/hangup", 502},      // the back end closed first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + c.target.toStdString());
        EXPECT_EQ(front.request(c.method, c.target).code, c.code);
    }
    EXPECT_EQ(front.request("GET", "/unknown").body, R"({"err": "Not found"})");
}

// Sends one framed FrontendMsg straight to the back end's listener.
QByteArray frameOf(const google::protobuf::Message &message)
{
    const std::string bytes = message.SerializePartialAsString();
    QByteArray frame(4, '\0');
    const quint32 size = quint32(bytes.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = char((size >> (8 * i)) & 0xff);
    return frame + QByteArray::fromStdString(bytes);
}

vrk::protocol::FrontendMsg echoHead(const std::vector<std::pair<std::string, std::string>> &headers)
{
    vrk::protocol::FrontendMsg message;
    auto *head = message.mutable_head();
    head->set_method(vrk::protocol::FrontendMsg_Head_Method_HTTP_GET);
    head->set_url("/echo/direct");
    head->set_source("127.0.0.1");
    for (const auto &[key, value] : headers) {
        auto *pair = head->add_headers();
        pair->set_key(key);
        pair->set_value(value);
    }
    return message;
}

TEST_F(RestBackendNginxTest, BackEndDropsConnectionsWithoutItsToken)
{
    const std::string token = front.backend().backendToken().toStdString();
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case
    {
        const char *name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const Case refused[] = {
        {"missing", {{"host", "x"}}},
        {"wrong", {{":backend-token", wrong}}},
        {"short", {{":backend-token", token.substr(0, 10)}}},
        {"not first", {{"host", "x"}, {":backend-token", token}}},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, front.backend().backendPort());
        ASSERT_TRUE(socket.waitForConnected(5000));
        vrk::protocol::FrontendMsg message = echoHead(c.headers);
        message.mutable_body()->set_last_chunk(true);
        socket.write(frameOf(message));
        // Dropped unanswered: the socket closes and nothing was read.
        for (int round = 0; round < 100 && socket.state() == QAbstractSocket::ConnectedState; ++round)
            socket.waitForDisconnected(100);
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
        EXPECT_TRUE(socket.readAll().isEmpty());
        EXPECT_TRUE(capture.contains(7160));
    }

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, front.backend().backendPort());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(frameOf(echoHead({{":backend-token", token}, {"x-after", "kept"}})));
    vrk::protocol::FrontendMsg chunk;
    chunk.mutable_body()->set_last_chunk(true);
    socket.write(frameOf(chunk));
    QByteArray received;
    for (int round = 0; round < 100 && socket.state() == QAbstractSocket::ConnectedState; ++round)
        if (socket.waitForReadyRead(100))
            received += socket.readAll();
    received += socket.readAll();
    ASSERT_GT(received.size(), 4);
    vrk::protocol::BackendMsg answer;
    ASSERT_TRUE(answer.ParsePartialFromString(received.mid(4).toStdString()));
    EXPECT_EQ(answer.response().code(), 200);
    const QJsonObject seen = QJsonDocument::fromJson(QByteArray::fromStdString(answer.response().body())).object();
    EXPECT_EQ(seen.value("rest.header.x-after").toString(), "kept");
    EXPECT_FALSE(seen.contains("rest.header.:backend-token"));
}

TEST_F(RestBackendNginxTest, SweepDropsSilentConnectionsAndDisconnectsFreeTheirChannel)
{
    RestBackend &backend = front.backend();
    front.onBackendThread([&] { backend.requestTimer->setInterval(300); });
    auto waiting = [&] {
        int count = -1;
        front.onBackendThread([&] { count = backend.restChannels.size(); });
        return count;
    };

    test::LogCapture capture;
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, backend.backendPort());
    ASSERT_TRUE(silent.waitForConnected(5000));
    for (int round = 0; round < 50 && silent.state() == QAbstractSocket::ConnectedState; ++round)
        silent.waitForDisconnected(100);
    EXPECT_EQ(silent.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(capture.contains(169));
    EXPECT_EQ(waiting(), 0);

    front.onBackendThread([&] { backend.requestTimer->setInterval(RestBackend::kRequestTimeoutMs); });
    QTcpSocket leaving;
    leaving.connectToHost(QHostAddress::LocalHost, backend.backendPort());
    ASSERT_TRUE(leaving.waitForConnected(5000));
    for (int round = 0; round < 50 && waiting() == 0; ++round)
        QThread::msleep(20);
    EXPECT_EQ(waiting(), 1);
    leaving.disconnectFromHost();
    for (int round = 0; round < 50 && waiting() != 0; ++round)
        QThread::msleep(20);
    EXPECT_EQ(waiting(), 0);
}

TEST(RestBackendNginxStart, RestrictedRoutesAnswer500UntilTheRestrictionIsLifted)
{
    FrontEnd front;
    ASSERT_TRUE(front.start({QStringLiteral("/reply")}));
    EXPECT_EQ(front.request("GET", "/echo/x").code, 500);
    EXPECT_EQ(front.request("GET", "/reply").code, 200);

    emit front.backend().reloadConfigAndResetRestrictedUrl_signal();
    int code = 0;
    for (int attempt = 0; attempt < 100 && code != 200; ++attempt) {
        QThread::msleep(100);
        code = front.request("GET", "/echo/x").code;
    }
    EXPECT_EQ(code, 200);
    EXPECT_FALSE(front.backend().isFinished());
}

TEST(RestBackendNginxStart, QuitThatWorksKeepsCertificateFilesAndForcedStopRemovesThem)
{
    for (const bool ignoresQuit : {false, true}) {
        SCOPED_TRACE(ignoresQuit ? "stand-in ignoring quit" : "nginx");
        FrontEnd front;
        if (ignoresQuit) {
            QFile standIn(front.path(QStringLiteral("lib/nginx")));
            ASSERT_TRUE(standIn.open(QIODevice::WriteOnly));
            standIn.write("#!/bin/sh\n"
                          "case \"$*\" in *\"-s quit\"*) exit 0;; esac\n"
                          "exec /usr/sbin/nginx \"$@\"\n");
            standIn.close();
            standIn.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const QStringList files{front.path(QStringLiteral("config/https_cert.pem")),
                                front.path(QStringLiteral("config/https_key.pem"))};
        for (const QString &file : files) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(front.start());
        if (!ignoresQuit) {
            EXPECT_EQ(QFileInfo(front.path(QStringLiteral("lib/nginx"))).symLinkTarget(), "/usr/sbin/nginx");
        }

        test::LogCapture capture;
        ASSERT_TRUE(front.stop());
        EXPECT_EQ(front.backend().failure(), nullptr);
        EXPECT_EQ(capture.contains(903), ignoresQuit);
        for (const QString &file : files)
            EXPECT_EQ(QFile::exists(file), !ignoresQuit) << file.toStdString();
        // Refused at once once the stop has returned: a port that still
        // listens and only drops new connections would leave clients
        // retrying instead.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, front.m_settings.port);
        EXPECT_FALSE(probe.waitForConnected(10000));
        EXPECT_EQ(probe.error(), QAbstractSocket::ConnectionRefusedError) << probe.errorString().toStdString();
    }
}

// How many sockets process pid holds.
int socketsHeld(qint64 pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int sockets = 0;
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:[")))
            ++sockets;
    }
    return sockets;
}

// Connections the kernel completed that nginx has not accepted yet when the
// stop begins are answered: nginx is told to quit only once it has taken
// them. Its workers are held (SIGSTOP) while the connections come and the
// stop begins, and let go after; a stop that told nginx to quit at once has
// had it pass the quit to its held workers by then, which would drop the
// queue. Once the stop has returned, the port refuses at once.
TEST(RestBackendNginxStart, ConnectionsNotYetAcceptedWhenTheStopBeginsAreAnswered)
{
    FrontEnd front;
    ASSERT_TRUE(front.start()) << test::frontEndFailure(front.m_settings.root, &front.backend()).toStdString();
    qint64 master = 0;
    front.onBackendThread([&] { master = front.backend().frontendProcess->processId(); });
    QList<qint64> workerPids;
    ASSERT_TRUE(test::waitForProcesses(
        [&] { return !(workerPids = test::childrenTitled(master, "nginx: worker process")).isEmpty(); }, 20000))
        << "harness: nginx has no titled worker";
    const QList<test::SameProcess> workers = test::sameProcesses(workerPids);
    struct LetGo
    {
        const QList<test::SameProcess> &workers;
        void now() const
        {
            for (const test::SameProcess &worker : workers) {
                if (worker.runs())
                    ::kill(pid_t(worker.pid), SIGCONT);
            }
        }
        ~LetGo() { now(); }
    } letGo{workers};
    ASSERT_TRUE(test::holdAll(workers, 20000)) << "harness: nginx's workers were not seen held";

    // nginx accepts one connection per look at its sockets, and quits at
    // the first look once told: several wait.
    constexpr int kConnections = 8;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int n = 0; n < kConnections; ++n) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket &client = *clients.back();
        client.connectToHost(QHostAddress::LocalHost, front.m_settings.port);
        ASSERT_TRUE(client.waitForConnected(10000)) << client.errorString().toStdString();
        client.write("GET /reply HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(client.waitForBytesWritten(10000)) << client.errorString().toStdString();
    }

    const int socketsBefore = socketsHeld(master);
    test::LogCapture capture;
    front.backend().quit();
    // Time for a stop that does not wait to show it: nginx's master, told to
    // quit, passes it to its workers and then closes its listening sockets.
    // One that waits passes whenever the workers go on.
    test::waitForProcesses([&] { return socketsHeld(master) < socketsBefore; }, 1500);
    letGo.now();

    for (int n = 0; n < kConnections; ++n) {
        SCOPED_TRACE(n);
        QTcpSocket &client = *clients[size_t(n)];
        QByteArray answer;
        while (client.state() == QAbstractSocket::ConnectedState && client.waitForReadyRead(30000))
            answer += client.readAll();
        answer += client.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 ")) << "closed without an answer: " << answer.toStdString() << " ("
                                                    << client.errorString().toStdString() << ")";
    }
    ASSERT_TRUE(front.backend().wait(60000));
    EXPECT_FALSE(capture.contains(903)) << "harness: the stop's own limit ended nginx before its workers went on";
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, front.m_settings.port);
    EXPECT_FALSE(probe.waitForConnected(10000));
    EXPECT_EQ(probe.error(), QAbstractSocket::ConnectionRefusedError) << probe.errorString().toStdString();
}

// The failure keeps the exit code Qt hands over, which for a killed nginx is
// the signal's number: a line of its own says that it was a signal.
TEST(RestBackendNginxStart, NginxEndingOnItsOwnFailsTheManager)
{
    const struct
    {
        int signo;
        const char *failure;
        int loggedSignal; // 0: no signal line
    } rows[] = {
        // nginx takes SIGTERM as its fast shutdown and exits by itself.
        {SIGTERM, "REST frontend stopped, exitCode: '0'", 0},
        {SIGKILL, "REST frontend stopped, exitCode: '9'", SIGKILL},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.signo);
        test::LogCapture capture;
        FrontEnd front;
        ASSERT_TRUE(front.start());
        qint64 pid = 0;
        front.onBackendThread([&] { pid = front.backend().frontendProcess->processId(); });
        ASSERT_GT(pid, 0);
        ::kill(pid_t(pid), row.signo);
        ASSERT_TRUE(front.backend().wait(30000));
        ASSERT_NE(front.backend().failure(), nullptr);
        EXPECT_EQ(front.backend().failure()->message(), row.failure);
        // Beside the failure: nginx's signal when it had one, and its log.
        const QString hint = front.backend().failure()->hint();
        EXPECT_TRUE(hint.endsWith(QStringLiteral("see ") + front.backend().nginxLogPath)) << hint.toStdString();
        EXPECT_EQ(hint.startsWith(QLatin1String("nginx ended on signal 9 (SIGKILL), ")), row.loggedSignal != 0)
            << hint.toStdString();
        const auto line = capture.find(7162);
        ASSERT_EQ(line.has_value(), row.loggedSignal != 0);
        if (line) {
            EXPECT_EQ(line->level, Log::LevelError);
            EXPECT_EQ(line->field("signal"), QString::number(row.loggedSignal));
            EXPECT_EQ(line->field("name"), "SIGKILL");
        }
    }
}

// nginx of the front end's configuration, started as an earlier run left
// it: detached, working in folder. master is set once it runs; false when it
// did not come up with its workers, each titled as one, and its pid file.
bool startLeftNginx(FrontEnd &front, const QString &folder, qint64 &master, QList<qint64> &workers)
{
    RestBackend &backend = front.backend();
    backend.generateNginxConfig();
    QProcess nginx;
    nginx.setProgram(QStringLiteral("/usr/sbin/nginx"));
    nginx.setArguments(backend.frontendArguments());
    nginx.setProcessEnvironment(backend.frontendEnvironment());
    nginx.setWorkingDirectory(folder);
    nginx.setStandardOutputFile(QProcess::nullDevice());
    nginx.setStandardErrorFile(QProcess::nullDevice());
    if (!nginx.startDetached(&master))
        return false;
    return test::waitForProcesses(
        [&] {
            workers = test::childrenTitled(master, "nginx: worker process");
            return !workers.isEmpty() && QFile::exists(backend.pidFilePath());
        },
        20000);
}

// What a killed program leaves behind, and what only looks like it: the
// start stops the first and only the first, and says what it found.
TEST(RestBackendNginxStart, FrontEndLeftByAnEarlierRunIsStoppedAndNothingElse)
{
    struct Left
    {
        QList<qint64> stopped;
        QList<qint64> untouched;
    };
    const struct
    {
        const char *name;
        std::function<Left(FrontEnd &, test::PosedProcess &)> leave;
    } rows[] = {
        {"nginx whose program was killed",
         [](FrontEnd &front, test::PosedProcess &) {
             qint64 master = 0;
             QList<qint64> workers;
             // Not in the prefix: an earlier release started it elsewhere.
             EXPECT_TRUE(startLeftNginx(front, front.path(QStringLiteral("data")), master, workers));
             return Left{QList<qint64>{master} + workers, {}};
         }},
        // Titled as the front end's master and left as a killed program
        // leaves one (its parent gone, in the prefix, named by the pid
        // file): only its program tells it from nginx. A child of this
        // process would be left alone as the nginx of a running program.
        {"pid file naming a process of the prefix that is no nginx",
         [](FrontEnd &front, test::PosedProcess &impostor) {
             const QByteArray title = "nginx: master process /usr/sbin/nginx "
                                      + QFile::encodeName(front.backend().frontendArguments().join(QLatin1Char(' ')));
             EXPECT_TRUE(impostor.start(title, ::getuid(), ::geteuid(), front.path(QStringLiteral("prefix"))));
             QFile pidFile(front.backend().pidFilePath());
             EXPECT_TRUE(pidFile.open(QIODevice::WriteOnly));
             pidFile.write(QByteArray::number(impostor.pid) + '\n');
             return Left{{}, {impostor.pid}};
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FrontEnd front;
        test::PosedProcess impostor;
        const Left left = row.leave(front, impostor);
        ASSERT_FALSE(HasFailure());
        const QList<test::SameProcess> untouched = test::sameProcesses(left.untouched);

        test::LogCapture capture;
        // What is left may answer too: only the answer of a run reached the
        // new nginx, which starts once what was left has gone.
        front.start();
        int code = 0;
        for (int attempt = 0; attempt < 200 && code != 200 && !front.backend().isFinished(); ++attempt) {
            code = front.request("GET", "/reply").code;
            if (code != 200)
                QThread::msleep(100);
        }
        ASSERT_EQ(code, 200) << test::frontEndFailure(front.m_settings.root, &front.backend()).toStdString();
        QList<qint64> warned;
        for (const test::LogEntry &entry : capture.entries()) {
            if (entry.id == 7161) {
                EXPECT_EQ(entry.level, Log::LevelWarning);
                warned << entry.field(QStringLiteral("pid")).toLongLong();
            }
        }
        EXPECT_EQ(warned, left.stopped);
        for (qint64 pid : left.stopped)
            EXPECT_FALSE(test::processRuns(pid)) << pid;
        for (const test::SameProcess &process : untouched)
            EXPECT_TRUE(process.runsAsTaken()) << process.pid;
        // The file names the new master, whose pid no reload may miss.
        qint64 master = 0;
        front.onBackendThread([&] { master = front.backend().frontendProcess->processId(); });
        QFile pidFile(front.backend().pidFilePath());
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(pidFile.readAll().trimmed().toLongLong(), master);
    }
}

// Root without CAP_SYS_PTRACE cannot read the program of a master started
// with it: the start names what it cannot tell from another account's
// process and signals nothing. Its workers still run as the workers'
// account, which therefore cannot be given this run's own uid: the start
// ends there, naming a process that uses it.
TEST(RestBackendNginxStart, LeftFrontEndTheStartCannotLookAtIsNamedAndLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE that misses something of its own account is root's";
    FrontEnd front;
    RestBackend &backend = front.backend();
    qint64 master = 0;
    QList<qint64> workers;
    // Taken once they run, so that the end signals only those processes.
    QList<test::SameProcess> left;
    struct EndLeft
    {
        const QList<test::SameProcess> &left;
        ~EndLeft()
        {
            for (const test::SameProcess &process : left) {
                if (process.runs())
                    ::kill(pid_t(process.pid), SIGKILL);
            }
        }
    } endLeft{left};
    const bool started = startLeftNginx(front, front.path(QStringLiteral("prefix")), master, workers);
    left = test::sameProcesses(QList<qint64>{master} + test::childProcesses(master));
    ASSERT_TRUE(started) << "harness: the left nginx did not come up";
    const QList<test::SameProcess> judged = test::sameProcesses(QList<qint64>{master} + workers);

    test::LogCapture capture;
    {
        // The manager's thread takes the set of the thread that starts it.
        test::WithoutCapability noPtrace(CAP_SYS_PTRACE);
        if (!noPtrace.dropped())
            GTEST_SKIP() << "CAP_SYS_PTRACE cannot be dropped here";
        backend.start();
    }
    ASSERT_TRUE(backend.wait(60000));
    ASSERT_NE(backend.failure(), nullptr);
    const QString failure = backend.failure()->message();
    EXPECT_TRUE(failure.contains(QLatin1String("could not be given a uid of this run's own"))) << failure.toStdString();
    EXPECT_TRUE(std::any_of(workers.begin(), workers.end(),
                            [&](qint64 worker) {
                                return failure.contains(QStringLiteral("is currently used by process %1").arg(worker));
                            }))
        << failure.toStdString();
    const auto named = capture.find(7163);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->level, Log::LevelWarning);
    EXPECT_EQ(named->field(QStringLiteral("pid")).toLongLong(), master);
    EXPECT_TRUE(named->field(QStringLiteral("reason")).startsWith(QLatin1String("its program could not be read")))
        << named->field(QStringLiteral("reason")).toStdString();
    EXPECT_FALSE(capture.contains(7161));
    for (const test::SameProcess &process : judged)
        EXPECT_TRUE(process.runsAsTaken()) << process.pid;
}

// nginx's workers go on serving when their master is killed; ours end too,
// so the next start finds the port free.
TEST(RestBackendNginxStart, WorkerEndsWithItsKilledMasterAndTheNextStartServes)
{
    FrontEnd front;
    ASSERT_TRUE(front.start());
    qint64 master = 0;
    front.onBackendThread([&] { master = front.backend().frontendProcess->processId(); });
    QList<qint64> workers;
    ASSERT_TRUE(test::waitForProcesses([&] { return !(workers = test::childProcesses(master)).isEmpty(); }, 20000));

    ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
    ASSERT_TRUE(front.backend().wait(30000));
    EXPECT_NE(front.backend().failure(), nullptr);
    EXPECT_TRUE(test::waitUntilEnded(workers, 20000));

    front.replaceBackend();
    test::LogCapture capture;
    ASSERT_TRUE(front.start()) << test::frontEndFailure(front.m_settings.root, &front.backend()).toStdString();
    EXPECT_FALSE(capture.contains(7161));
    EXPECT_EQ(front.request("GET", "/reply").code, 200);
}

TEST(RestBackendNginxStart, HandlerFilesAreWorldReadableAndNeverWrittenThroughLinks)
{
    FrontEnd front;
    QDir().mkpath(front.path(QStringLiteral("prefix/resource")));
    const QString victim = front.path(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("untouched");
    }
    ASSERT_TRUE(QFile::link(victim, front.path(QStringLiteral("prefix/resource/restrict.raw"))));
    ASSERT_TRUE(front.start());

    for (const char *name : {"resourcehandler.raw", "restrict.raw", "backendcodec.raw"}) {
        const QByteArray file = QFile::encodeName(front.path(QStringLiteral("prefix/resource/") + QLatin1String(name)));
        struct stat status = {};
        ASSERT_EQ(::lstat(file.constData(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
    }
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "untouched");
}

} // namespace

namespace {

// nginx -t over the generated configuration, as the front end would start it.
void expectNginxAccepts(RestBackend &backend)
{
    QProcess check;
    check.setProcessEnvironment(backend.frontendEnvironment());
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral("/usr/sbin/nginx"), QStringList{"-t"} + backend.frontendArguments());
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
}

// Serves one self-signed certificate made by openssl for this run.
class OneCertificate : public vrk::rest::CertManager
{
public:
    explicit OneCertificate(const QString &folder)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(folder);
        openssl.start(QStringLiteral("/usr/bin/openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", "web.key", "-out", "web.pem", "-days", "2", "-subj", "/CN=127.0.0.1"});
        openssl.waitForFinished(60000);
        QFile pem(QDir(folder).filePath(QStringLiteral("web.pem")));
        QFile key(QDir(folder).filePath(QStringLiteral("web.key")));
        if (pem.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly))
            m_certificate = Certificate{QSslCertificate::fromData(pem.readAll()), key.readAll()};
    }

    std::optional<Certificate> findCertificate(const QString &name) const override
    {
        if (name != QLatin1String("web") || m_certificate.chain.isEmpty())
            return std::nullopt;
        return m_certificate;
    }

private:
    Certificate m_certificate;
};

TEST(RestBackendNginxConfig, EveryGeneratedVariantPassesNginxCheck)
{
    struct Variant
    {
        const char *name;
        bool https;
        QStringList restricted;
    };
    const Variant variants[] = {
        {"http", false, {}},
        {"https", true, {}},
        {"restricted", false, {QStringLiteral("/reply")}},
        {"https restricted", true, {QStringLiteral("/reply"), QStringLiteral("/echo/(\\w+)")}},
    };
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        FrontEnd front;
        OneCertificate certificates(front.path(QStringLiteral("config")));
        RestBackend &backend = front.backend();
        backend.certManager = &certificates;
        backend.httpsEnabled = variant.https;
        backend.certName = QStringLiteral("web");
        backend.setRestrictedUrls(variant.restricted);
        backend.generateNginxConfig();
        ASSERT_EQ(backend.failure(), nullptr);
        if (variant.https) {
            ASSERT_TRUE(QFile::exists(front.path(QStringLiteral("config/https_key.pem"))));
        }

        EXPECT_NO_FATAL_FAILURE(expectNginxAccepts(backend));
    }
}

// Settings reach nginx.conf as they are, and nginx runs as root: a value
// that nginx would read as configuration is refused whole, before anything
// is written, so it can add no directive.
TEST(RestBackendNginxConfig, ValuesNginxWouldReadAsConfigurationAreRefused)
{
    const QStringList hostile{
        QStringLiteral("x\"; error_log injected.log; #"),
        QStringLiteral("x';error_log"),
        QStringLiteral("x;error_log"),
        QStringLiteral("x{"),
        QStringLiteral("x}"),
        QStringLiteral("x#y"),
        QStringLiteral("x$uri"),
        QStringLiteral("x y"),
        QStringLiteral("x\ty"),
        QStringLiteral("x\nerror_log injected.log;"),
        QStringLiteral("x\x01"),
        // Replaced by a later step of the generation.
        QStringLiteral("x%STATIC_CONTENT_PATH%"),
    };
    const QString backslash = QStringLiteral("x\\y");
    const struct
    {
        const char *name;
        bool takesBackslash;
        std::function<void(RestBackend &, const QString &)> set;
    } settings[] = {
        {"run-time folder", false, [](RestBackend &b, const QString &v) { b.runtimeDirectory += "/" + v; }},
        {"log file", true,
         [](RestBackend &b, const QString &v) { b.nginxLogPath = QFileInfo(b.nginxLogPath).path() + "/" + v; }},
        {"nginx library folder", false, [](RestBackend &b, const QString &v) { b.nginxLibraryPath += "/" + v; }},
        {"included configuration", false,
         [](RestBackend &b, const QString &v) { b.includedConfig = b.nginxLibraryPath + "/" + v + "*.conf"; }},
        {"included configuration", false,
         [](RestBackend &b, const QString &v) { b.includedConfig = "\"" + b.nginxLibraryPath + "/" + v + "\""; }},
        {"static content folder", false,
         [](RestBackend &b, const QString &v) { b.staticContentPath = b.nginxLibraryPath + "/" + v + "/"; }},
        {"configuration folder", false,
         [](RestBackend &b, const QString &v) {
             b.configDirectory += "/" + v;
             b.httpsEnabled = true;
         }},
        {"REST address", false,
         [](RestBackend &b, const QString &v) {
             QHostAddress address(QStringLiteral("fe80::1"));
             address.setScopeId(v);
             b.restAddress = address;
         }},
        {"package name", false, [](RestBackend &b, const QString &v) { b.packageName = v; }},
    };
    for (const auto &setting : settings) {
        FrontEnd front;
        OneCertificate certificates(front.path(QStringLiteral("config")));
        for (const QString &value : hostile + QStringList{backslash}) {
            SCOPED_TRACE(setting.name + (": " + value).toStdString());
            front.replaceBackend();
            RestBackend &backend = front.backend();
            backend.certManager = &certificates;
            backend.certName = QStringLiteral("web");
            setting.set(backend, value);
            QString refusal;
            try {
                backend.generateNginxConfig();
            } catch (const vrk::Exception &e) {
                refusal = e.message();
            }
            if (value == backslash && setting.takesBackslash) {
                EXPECT_EQ(refusal, QString());
                continue;
            }
            EXPECT_TRUE(refusal.startsWith(QStringLiteral("Can not write %1 '").arg(QLatin1String(setting.name))))
                << refusal.toStdString();
            // The message goes to the log, where a line break would start a line.
            EXPECT_FALSE(refusal.contains(QLatin1Char('\n'))) << refusal.toStdString();
            EXPECT_FALSE(QFile::exists(backend.configFilePath()));
        }
    }
}

// Folder names that are unusual but no syntax to nginx arrive whole, each
// as the one argument it belongs to.
TEST(RestBackendNginxConfig, UnusualFolderNamesStayOneArgumentEach)
{
    FrontEnd front;
    const QString odd = front.path(QStringLiteral("odd(1),=@~+[x]!&%^"));
    for (const char *folder : {"run", "logs\\a", "lib", "static", "config"})
        ASSERT_TRUE(QDir().mkpath(odd + "/" + QLatin1String(folder)));
    OneCertificate certificates(odd + "/config");
    RestBackend &backend = front.backend();
    backend.runtimeDirectory = odd + "/run";
    backend.nginxLogPath = odd + "/logs\\a/nginx.log";
    backend.nginxLibraryPath = odd + "/lib";
    backend.includedConfig = QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
    backend.staticContentPath = odd + "/static/";
    backend.configDirectory = odd + "/config";
    backend.certManager = &certificates;
    backend.certName = QStringLiteral("web");
    backend.httpsEnabled = true;
    backend.generateNginxConfig();
    ASSERT_EQ(backend.failure(), nullptr);

    QFile config(backend.configFilePath());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(config.readAll());
    for (const QString &directive : {
             "pid \"" + odd + "/run/quorvex-nginx.pid\";",
             "error_log \"" + odd + "/logs\\\\a/nginx.log\" warn;",
             "include \"" + odd + "/lib/*.conf\";",
             "include \"" + odd + "/lib/built-in/*.conf\";",
             "alias '" + odd + "/static/';",
             "ssl_certificate \"" + odd + "/config/https_cert.pem\";",
         })
        EXPECT_TRUE(text.contains(directive)) << directive.toStdString();

    ASSERT_NO_FATAL_FAILURE(expectNginxAccepts(backend));
    // nginx took the doubled backslash for one.
    EXPECT_TRUE(QFile::exists(odd + "/logs\\a/nginx.log"));
}

TEST(RestBackendNginxStart, UnreachableBackEndGives503)
{
    FrontEnd front;
    ASSERT_TRUE(front.start());
    front.onBackendThread([&] { front.backend().restServer->close(); });
    EXPECT_EQ(front.request("GET", "/echo/x").code, 503);
}

} // namespace

namespace {

// A run may answer and close without reading the body (a refused session);
// with a body larger than the socket buffers nginx's send then fails.
TEST_F(RestBackendNginxTest, AnswerSentBeforeTheBodyWasReadStillReachesTheClient)
{
    for (const int size : {1000, 3 * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const HttpReply reply = front.request("GET", "/reply", {}, QByteArray(size, 'x'));
        EXPECT_EQ(reply.code, 200);
        EXPECT_EQ(reply.body, "part one, part two");
    }
}

} // namespace
