// Webhook delivery against a scripted loopback receiver: the status stored
// once per request, resends counted and spaced as the settings say (read
// from the log, not timed), refused schemes, the attempt cut, and a stop
// with requests open.
#include "core/webhook/sanitizedwebhookresponser.h"
#include "core/webhook/webhookresponser.h"

#include "common/log/qstring_printer.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"

#include <QMetaObject>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using test::HttpRequest;
using test::HttpScript;
using vrk::core::SanitizedWebhookResponser;
using vrk::core::WebhookResponser;

// Each test scripts routes on a local HTTP server and configures a responder through its webhook
// configuration path. It hands the responder a request by emitting newRequest_signal, then waits
// until the request's storeStatus callback fires. The responder reports through two callbacks on
// the request info, storeStatus and retried, and through log lines whose ids and fields the tests
// read back from the capture. Because the callbacks may run on other threads, each request's
// Outcome guards what they record with a mutex and signals each store through a semaphore.
constexpr int kWaitMs = 30000;

// Builds count copies of text, for log fields expected to repeat on every attempt.
QStringList repeated(int count, const QString &text)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << text;
    return list;
}

// What the two callbacks of one request saw.
struct Outcome
{
    QMutex mutex;
    QVector<int> stored;
    QVector<int> retried;
    // Released once per stored status, so waitStored returns after the first store, and any second
    // store would still show up in stored.
    QSemaphore storedOnce;
    // Keeps the status worker busy in the callback.
    int storeDelayMs = 0;

    QVector<int> storedStatuses()
    {
        QMutexLocker lock(&mutex);
        return stored;
    }
    QVector<int> retries()
    {
        QMutexLocker lock(&mutex);
        return retried;
    }
    // Waits at most kWaitMs for a store; false means none came in time.
    bool waitStored() { return storedOnce.tryAcquire(1, kWaitMs); }
};

webhook_info_ptr makeRequest(const QUrl &url, const std::shared_ptr<Outcome> &outcome,
                             const QByteArray &body = "{\"result\":1}",
                             QList<QPair<QByteArray, QByteArray>> headers = {})
{
    // The callbacks capture the shared Outcome, so it lives as long as the request info does.
    auto info = webhook_info_ptr::create();
    info->url = url;
    info->body = body;
    info->headers = std::move(headers);
    info->storeStatus = [outcome](int status) {
        // Sleeps first, then appends the status before releasing the semaphore, so a caller woken
        // by waitStored always finds the status recorded.
        QThread::msleep(outcome->storeDelayMs);
        {
            QMutexLocker lock(&outcome->mutex);
            outcome->stored.append(status);
        }
        outcome->storedOnce.release();
    };
    info->retried = [outcome](int count) {
        QMutexLocker lock(&outcome->mutex);
        outcome->retried.append(count);
    };
    return info;
}

// Settings in the keys configurationChanged reads: how many resends are allowed, the first wait,
// and the step each later wait adds.
QVariantMap retrySettings(int maxRetries, int delay, int progression)
{
    return {{QStringLiteral("maxretrytime"), maxRetries},
            {QStringLiteral("delayduration"), delay},
            {QStringLiteral("delayprogression"), progression}};
}

class WebhookTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    void startResponder(const QVariantMap &settings, bool sanitized = false)
    {
        if (sanitized)
            responder = std::make_unique<SanitizedWebhookResponser>();
        else
            responder = std::make_unique<WebhookResponser>();
        // The settings arrive under the webhook configuration path before the responder starts.
        responder->configurationChanged(QStringLiteral("/admin/config/webhook"), settings);
        responder->start();
    }

    // The values of one field over the log lines of one id.
    QStringList fieldOf(quint64 id, const QString &key) const
    {
        QStringList values;
        // Lines keep their log order, so the values follow the attempts in turn.
        for (const test::LogEntry &entry : capture.entries()) {
            if (entry.id == id)
                values << entry.field(key);
        }
        return values;
    }

    test::LogCapture capture;
    test::ScriptedHttpServer server;
    std::unique_ptr<WebhookResponser> responder;
};

TEST_F(WebhookTest, DeliversAndStoresTheStatusOnce)
{
    server.route("/hook", [](const HttpRequest &, int) { return HttpScript::ok("thanks"); });
    startResponder(retrySettings(3, 50, 0));
    auto outcome = std::make_shared<Outcome>();
    // The body and the bearer token are marked so the log can be searched for them below.
    const webhook_info_ptr info = makeRequest(server.url("/hook"), outcome, "{\"secret-body\":1}",
                                              {{"Authorization", "Bearer header-token"}});
    emit responder->newRequest_signal(info);
    ASSERT_TRUE(outcome->waitStored());
    responder->stop();

    EXPECT_EQ(outcome->storedStatuses(), QVector<int>{200});
    EXPECT_TRUE(outcome->retries().isEmpty());
    EXPECT_EQ(info->status, 0);
    const QVector<HttpRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, QByteArray("POST"));
    EXPECT_EQ(requests[0].path, QByteArray("/hook"));
    EXPECT_EQ(requests[0].body, QByteArray("{\"secret-body\":1}"));
    EXPECT_EQ(requests[0].headers.value("authorization"), QByteArray("Bearer header-token"));
    EXPECT_EQ(requests[0].headers.value("content-type"), QByteArray("application/json"));
    // The request goes out as JSON and asks for an answer without compression.
    EXPECT_EQ(requests[0].headers.value("accept-encoding"), QByteArray("identity"));

    // 3927 marks a delivered attempt and 3932 the stored status; its request_id is the info's
    // address printed as a number.
    EXPECT_EQ(fieldOf(3927, "status"), QStringList{"200"});
    EXPECT_EQ(fieldOf(3932, "status"), QStringList{"200"});
    EXPECT_EQ(fieldOf(3932, "request_id"), QStringList{QString::number(quintptr(info.data()))});
    // Neither the body, the token nor the receiver's URL may appear in any log line.
    const QString log = capture.joined();
    EXPECT_FALSE(log.contains("secret-body"));
    EXPECT_FALSE(log.contains("header-token"));
    EXPECT_FALSE(log.contains(server.url("/hook").toString()));
}

struct DeliveryCase
{
    const char *name;
    int maxRetries;
    int delay;
    int progression;
    std::function<HttpScript(int hit)> answer;
    // Sends in all: the first one plus each resend.
    int attempts;
    // The counts passed to the retried callback, one per resend.
    QVector<int> retried;
    QStringList waits; // "wait_in" of each resend
    // The one status stored; 444 is what the cases expect when the reply carried no HTTP status,
    // as with a closed connection.
    int stored;
    QStringList lastRetryCount; // "retry count" of the final 3928, when given up
    QStringList descriptions;   // of every failed attempt
};

// Lets gtest print a case by its name.
void PrintTo(const DeliveryCase &c, std::ostream *os)
{
    *os << c.name;
}

const char kServerError[] =
    "the server encountered an unexpected condition which prevented it from fulfilling the request";
const char kUnexpected[] =
    "a breakdown in protocol was detected (parsing error, invalid or unexpected responses, etc.)";
const char kClosed[] =
    "the remote server closed the connection prematurely, before the entire reply was received and processed";

const std::vector<DeliveryCase> &deliveryCases()
{
    // Waits grow by the progression with each resend: with delay 50 and progression 25 the two
    // resends wait 50 and 75, and with progression 10 the three wait 50, 60 and 70. Attempts are
    // one more than the resends allowed, so maxRetries 2 gives 3 sends, and maxRetries 0 gives 1
    // send whose final 3928 line carries retry count 0.
    static const std::vector<DeliveryCase> cases{
        {"error then ok", 3, 50, 0,
         [](int hit) { return hit == 1 ? HttpScript::status(500, "busy") : HttpScript::ok("ok"); }, 2, {1},
         {"50"}, 200, {}, {kServerError}},
        {"closed without an answer", 2, 50, 25, [](int) { return HttpScript().close(); }, 3, {1, 2},
         {"50", "75"}, 444, {"2"}, {kClosed, kClosed, kClosed}},
        {"no resends", 0, 50, 0, [](int) { return HttpScript::status(500, "no"); }, 1, {}, {}, 500, {"0"},
         {kServerError}},
        {"three resends", 3, 50, 10, [](int) { return HttpScript::status(503, "no"); }, 4, {1, 2, 3},
         {"50", "60", "70"}, 503, {"3"},
         repeated(4, "the server is unable to handle the request at this time")},
        {"equal waits", 2, 60, 0, [](int) { return HttpScript::status(404, "no"); }, 3, {1, 2}, {"60", "60"}, 404,
         {"2"}, repeated(3, "the remote content was not found at the server")},
        // An answer cut off is no answer, whatever status it began with.
        {"answer cut off then whole", 3, 50, 0,
         [](int hit) {
             // The head promises 100 bytes but only 10 follow before the close, so the first
             // attempt fails as a closed connection and the second is delivered.
             return hit == 1 ? HttpScript().head(200, 100).write(QByteArray(10, 'a')).close() : HttpScript::ok("ok");
         },
         2, {1}, {"50"}, 200, {}, {kClosed}},
        // Only the status counts: the answer is dropped as it comes, never inflated.
        {"compressed answer", 3, 50, 0,
         [](int) {
             // Thirty bytes under a gzip header are never decoded, so the delivery counts as 200
             // on the first send.
             return HttpScript().head(200, 30, {{"Content-Encoding", "gzip"}}).write(QByteArray(30, 'z')).close();
         },
         1, {}, {}, 200, {}, {}},
        // A receipt need carry nothing, and one the receiver's close ends is whole.
        {"no content", 3, 50, 0, [](int) { return HttpScript().head(204, 0).close(); }, 1, {}, {}, 204, {}, {}},
        {"answer until the close", 3, 50, 0, [](int) { return HttpScript().head(200, -1).write("thanks").close(); },
         1, {}, {}, 200, {}, {}},
        // Whole answers that acknowledge nothing: failed deliveries with
        // their status, resent as any other.
        {"part nobody asked for", 1, 50, 0,
         [](int) { return HttpScript().head(206, 2, {{"Content-Range", "bytes 0-1/4"}}).write("ok").close(); }, 2,
         {1}, {"50"}, 206, {"1"}, repeated(2, kUnexpected)},
        {"redirect to itself with a body", 1, 50, 0,
         [](int) { return HttpScript().head(302, 2, {{"Location", "/hook"}}).write("ok").close(); }, 2, {1}, {"50"},
         302, {"1"}, repeated(2, kUnexpected)},
    };
    return cases;
}

class Delivery : public WebhookTest, public ::testing::WithParamInterface<std::tuple<DeliveryCase, bool>>
{
};

TEST_P(Delivery, ResendsAsConfiguredThenStoresOnce)
{
    const DeliveryCase &c = std::get<0>(GetParam());
    const auto answer = c.answer;
    // The hit number counts requests on this route from 1, which lets a case answer the first send
    // differently.
    server.route("/hook", [answer](const HttpRequest &, int hit) { return answer(hit); });
    // The second parameter picks the sanitized responder.
    startResponder(retrySettings(c.maxRetries, c.delay, c.progression), std::get<1>(GetParam()));

    auto outcome = std::make_shared<Outcome>();
    const webhook_info_ptr info = makeRequest(server.url("/hook"), outcome);
    emit responder->newRequest_signal(info);
    ASSERT_TRUE(outcome->waitStored());
    responder->stop();

    EXPECT_EQ(outcome->storedStatuses(), QVector<int>{c.stored});
    EXPECT_EQ(outcome->retries(), c.retried);
    // 3926 is logged for each failed attempt and 3927 for each delivered one, so together they
    // count the sends.
    EXPECT_EQ(fieldOf(3926, "status").size() + fieldOf(3927, "status").size(), c.attempts);
    // Qt's HTTP client sends a request once more on its own when the
    // connection closes before any answer; the server may see that one too.
    if (c.stored == 444)
        EXPECT_GE(server.hits("/hook"), c.attempts);
    else
        EXPECT_EQ(server.hits("/hook"), c.attempts);
    // retryCount holds the last count the retried callback saw, or 0 when there was no resend.
    EXPECT_EQ(info->retryCount, c.retried.isEmpty() ? 0 : c.retried.last());
    // 3929 and 3930 are each logged once per resend.
    EXPECT_EQ(fieldOf(3929, "wait_in"), c.waits);
    EXPECT_EQ(fieldOf(3930, "request_id").size(), c.waits.size());
    // 3928 is logged only when the responder gives up, with its final retry count; a delivered
    // request logs none.
    EXPECT_EQ(fieldOf(3928, "retry count"), c.lastRetryCount);
    EXPECT_EQ(fieldOf(3926, "description"), c.descriptions);
}

// Each case runs on both responder kinds; spaces become underscores since gtest test names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Delivery,
                         ::testing::Combine(::testing::ValuesIn(deliveryCases()), ::testing::Bool()),
                         [](const auto &info) {
                             QString name = QString::fromLatin1(std::get<0>(info.param).name);
                             name.replace(' ', '_');
                             return (name + (std::get<1>(info.param) ? "_sanitized" : "")).toStdString();
                         });

TEST_F(WebhookTest, RefusesSchemesOtherThanHttpAtOnce)
{
    startResponder(retrySettings(3, 50, 0));
    // Neither ftp, a local file nor an empty URL is sent; each must be stored as 444 straight
    // away.
    const QUrl urls[] = {QUrl("ftp://127.0.0.1/hook"), QUrl("file:///etc/hostname"), QUrl()};
    for (const QUrl &url : urls) {
        SCOPED_TRACE(url.toString().toStdString());
        auto outcome = std::make_shared<Outcome>();
        emit responder->newRequest_signal(makeRequest(url, outcome));
        ASSERT_TRUE(outcome->waitStored());
        EXPECT_EQ(outcome->storedStatuses(), QVector<int>{444});
        EXPECT_TRUE(outcome->retries().isEmpty());
    }
    // Each refusal logs code 301 with "the protocol is unknown" and no wait, so maxRetries 3 leads
    // to no resend.
    EXPECT_EQ(fieldOf(3926, "error_code"), repeated(3, "301"));
    EXPECT_EQ(fieldOf(3926, "description"), repeated(3, "the protocol is unknown"));
    EXPECT_TRUE(fieldOf(3929, "wait_in").isEmpty());
}

TEST_F(WebhookTest, AnAttemptPastItsTimeLimitFails)
{
    server.route("/hook", [](const HttpRequest &, int) { return HttpScript().hang(); });
    // A hanging answer is cut at the limit of 200; with one resend allowed, both attempts are cut.
    startResponder(retrySettings(1, 50, 0));
    responder->setAttemptTimeLimit(200);
    auto outcome = std::make_shared<Outcome>();
    emit responder->newRequest_signal(makeRequest(server.url("/hook"), outcome));
    ASSERT_TRUE(outcome->waitStored());
    responder->stop();

    EXPECT_EQ(outcome->storedStatuses(), QVector<int>{444});
    EXPECT_EQ(outcome->retries(), QVector<int>{1});
    // Both cut attempts log code 5.
    EXPECT_EQ(fieldOf(3926, "error_code"), repeated(2, "5"));
}

// A stop sends nothing more; each open request, whether waiting for its
// resend, on the wire or just handed over, is stored once with its last
// status, and stored before stop returns.
TEST_F(WebhookTest, StopStoresEveryOpenRequestOnce)
{
    server.route("/failing", [](const HttpRequest &, int) { return HttpScript::status(500, "no"); });
    server.route("/hanging", [](const HttpRequest &, int) { return HttpScript().hang(); });
    server.route("/late", [](const HttpRequest &, int) { return HttpScript::status(500, "no"); });
    // A wait of 600000 keeps the failed request's resend from falling due before stop.
    startResponder(retrySettings(3, 600000, 0));

    auto waiting = std::make_shared<Outcome>();
    auto onTheWire = std::make_shared<Outcome>();
    auto handedOver = std::make_shared<Outcome>();
    // Stored before the request on the wire: the worker is told to stop
    // while that one still queues.
    waiting->storeDelayMs = 300;
    emit responder->newRequest_signal(makeRequest(server.url("/failing"), waiting));
    emit responder->newRequest_signal(makeRequest(server.url("/hanging"), onTheWire));
    // Polls in 10 ms steps, at most 3000 of them, until the first request has failed once and
    // scheduled its resend and the second one is on the wire.
    for (int i = 0; i < 3000 && (waiting->retries().isEmpty() || server.hits("/hanging") == 0); ++i)
        QThread::msleep(10);
    ASSERT_EQ(waiting->retries(), QVector<int>{1});
    ASSERT_EQ(server.hits("/hanging"), 1);

    emit responder->newRequest_signal(makeRequest(server.url("/late"), handedOver));
    // Stop comes right after the handover, without waiting for the late request.
    responder->stop();

    EXPECT_EQ(waiting->storedStatuses(), QVector<int>{500});
    EXPECT_EQ(onTheWire->storedStatuses(), QVector<int>{444});
    // Given up before it was sent, on the wire, or answered and waiting.
    ASSERT_EQ(handedOver->storedStatuses().size(), 1);
    EXPECT_TRUE(handedOver->storedStatuses()[0] == 444 || handedOver->storedStatuses()[0] == 500);
    // No resend went out for the waiting request, and nothing more reached the hanging route.
    EXPECT_EQ(server.hits("/failing"), 1);
    EXPECT_EQ(server.hits("/hanging"), 1);
    EXPECT_EQ(waiting->retries(), QVector<int>{1});
    // Stop also ends the status worker.
    EXPECT_FALSE(responder->statusWorker()->isRunning());
}

// A reply whose error and status the test sets.
class ScriptedReply : public QNetworkReply
{
public:
    ScriptedReply(NetworkError error, const QVariant &status)
    {
        setError(error, QString());
        // The status attribute is set only when given, so a case can leave it out entirely.
        if (status.isValid())
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        // Marked finished at once, the state in which the responder handles a reply.
        setFinished(true);
    }
    void abort() override {}

protected:
    // No body can be read from this reply.
    qint64 readData(char *, qint64) override { return -1; }
};

// A reply that the responder never sent is only logged.
TEST_F(WebhookTest, UnknownReplyIsLoggedOnly)
{
    startResponder(retrySettings(3, 50, 0));
    // Runs finished_slot on the responder's thread and blocks until it returns.
    QMetaObject::invokeMethod(
        responder.get(),
        [this] { responder->finished_slot(new ScriptedReply(QNetworkReply::NoError, 200)); },
        Qt::BlockingQueuedConnection);
    responder->stop();
    // The reply matches no request, so its request_id logs as 0 and no status is stored.
    EXPECT_EQ(fieldOf(3925, "request_id"), QStringList{"0"});
    EXPECT_TRUE(fieldOf(3932, "status").isEmpty());
}

TEST_F(WebhookTest, ReplyStatusAndErrorText)
{
    struct Case
    {
        const char *name;
        int error;
        QVariant status;
        int stored;
        QString description; // empty: no failure logged
    };
    // With no status the stored value is 444 whatever the error; a given status is stored as it
    // is, and code 100 has no text of its own, so it logs "unknown error".
    const Case cases[] = {
        {"no status, no error", QNetworkReply::NoError, QVariant(), 444, {}},
        {"answered", QNetworkReply::NoError, 204, 204, {}},
        {"handshake failed", QNetworkReply::SslHandshakeFailedError, QVariant(), 444,
         "the SSL/TLS handshake failed and the encrypted channel could not be established"},
        {"code without a text", 100, QVariant(), 444, "unknown error"},
        {"server error", QNetworkReply::InternalServerError, 500, 500, kServerError},
    };
    // With no resends allowed, handleReply must answer false every time.
    startResponder(retrySettings(0, 50, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counts the earlier descriptions so that only this case's new ones are compared.
        const int before = fieldOf(3926, "description").size();
        auto outcome = std::make_shared<Outcome>();
        const webhook_info_ptr info = makeRequest(QUrl("http://127.0.0.1/"), outcome);
        bool resend = true;
        QMetaObject::invokeMethod(
            responder.get(),
            [&] {
                // The reply lives on the stack only for the call.
                ScriptedReply reply(QNetworkReply::NetworkError(c.error), c.status);
                resend = responder->handleReply(info, &reply);
            },
            Qt::BlockingQueuedConnection);
        EXPECT_FALSE(resend);
        EXPECT_EQ(info->status, c.stored);
        EXPECT_EQ(info->retryCount, 0);
        const QStringList descriptions = fieldOf(3926, "description").mid(before);
        EXPECT_EQ(descriptions, c.description.isEmpty() ? QStringList() : QStringList{c.description});
    }
    responder->stop();
}

} // namespace
