// A transfer ends NotStopped only with the whole answer it asked for: a
// compressed answer, one cut off, one shorter than its Content-Length, no
// answer at all or a whole answer of a status not asked for (206, 204, a
// redirect to its own address, an error) ends with a stop, on the first hop
// as behind a redirect to another port, in whichever order the reply's
// readyRead, errorOccurred and finished reach the engine, and whatever its
// driver does meanwhile.
#include "common/network/transferengine.h"
#include "support/gzip_zeros.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace {

using test::HttpScript;
using vrk::Transfer;
using vrk::TransferEngine;
using vrk::TransferPolicy;

// Only bounds a broken run; no case depends on it.
constexpr int kGiveUpMs = 20000;
// What the update source's downloader lets a reply hold.
constexpr qint64 kReplyBuffer = 64 * 1024;

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

QByteArray chunk(const QByteArray &piece)
{
    return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

const QList<QPair<QByteArray, QByteArray>> kGzip = {{"Content-Encoding", "gzip"}};
const QList<QPair<QByteArray, QByteArray>> kChunked = {{"Transfer-Encoding", "chunked"}};

// The bytes a script puts on the wire.
qint64 wireBytes(const HttpScript &script)
{
    qint64 total = 0;
    for (const HttpScript::Step &step : script.steps)
        total += step.kind == HttpScript::Step::Write ? step.bytes.size() : 0;
    return total;
}

void spin(const std::function<bool()> &done, int ms = kGiveUpMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// How a case's driver takes the body.
enum class Reading {
    AsItComes,
    // Only the bytes left in the reply when it finished.
    OnlyAtTheEnd,
    Never,
};

// What one transfer told its driver.
struct Seen
{
    QByteArray body;
    int readyReads = 0;
    int errors = 0;
    int finishes = 0;
    qint64 mostProgress = 0;
    Transfer::Result result;
};

Transfer *drive(TransferEngine &engine, const QUrl &url, const TransferPolicy &policy, Reading reading, Seen &seen)
{
    Transfer::Request request;
    request.url = url;
    Transfer *transfer = engine.start(request, policy);
    QObject::connect(transfer, &Transfer::tryStarting, [&seen] { seen.body.clear(); });
    QObject::connect(transfer, &Transfer::readyRead, [transfer, reading, &seen] {
        ++seen.readyReads;
        if (reading == Reading::Never || (reading == Reading::OnlyAtTheEnd && !transfer->isFinishing()))
            return;
        // Bounded: each round takes what is there, and the reply holds little.
        for (int i = 0; i < 1024; ++i) {
            const QByteArray bytes = transfer->readAll();
            if (bytes.isEmpty())
                break;
            seen.body += bytes;
        }
    });
    QObject::connect(transfer, &Transfer::downloadProgress,
                     [&seen](qint64 received, qint64) { seen.mostProgress = qMax(seen.mostProgress, received); });
    QObject::connect(transfer, &Transfer::errorOccurred, [&seen] { ++seen.errors; });
    QObject::connect(transfer, &Transfer::finished, [transfer, &seen] {
        ++seen.finishes;
        seen.result = transfer->result();
    });
    return transfer;
}

class WholeAnswerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(origin.start());
        // Another port of the same host: another origin.
        ASSERT_TRUE(elsewhere.start());
        origin.route("/moved", [to = elsewhere.url(QStringLiteral("/answer")).toEncoded()](const test::HttpRequest &,
                                                                                          int) {
            return HttpScript::redirect(to);
        });
    }

    static TransferPolicy policy()
    {
        TransferPolicy policy;
        policy.maxRedirects = 4;
        policy.replyBufferBytes = kReplyBuffer;
        return policy;
    }

    QUrl answerUrl(bool redirected) const
    {
        return redirected ? origin.url(QStringLiteral("/moved")) : elsewhere.url(QStringLiteral("/answer"));
    }

    Seen run(const QUrl &url, const TransferPolicy &policy, Reading reading = Reading::AsItComes)
    {
        TransferEngine engine;
        Seen seen;
        drive(engine, url, policy, reading, seen);
        spin([&] { return seen.finishes > 0; });
        return seen;
    }

    test::ScriptedHttpServer origin;
    test::ScriptedHttpServer elsewhere;
};

// ---- the rule ---------------------------------------------------------------

TEST(ShortfallTest, OnlyAWholeAnswerHasNone)
{
    using E = QNetworkReply::NetworkError;
    const struct
    {
        const char *name;
        Transfer::Ending ending;
        bool whole;
    } rows[] = {
        {"whole", {"GET", 200, E::NoError, 10, 10}, true},
        {"whole without a length", {"GET", 200, E::NoError, -1, 5}, true},
        {"error status with its body whole", {"GET", 404, E::ContentNotFoundError, 7, 7}, true},
        {"server error with its body whole", {"GET", 503, E::ServiceUnavailableError, 0, 0}, true},
        {"body short of its length", {"GET", 200, E::NoError, 10, 9}, false},
        {"nothing of the body taken", {"GET", 200, E::NoError, 1043656, 0}, false},
        {"cut off after the status", {"GET", 200, E::RemoteHostClosedError, -1, 100}, false},
        {"error status cut off", {"GET", 404, E::RemoteHostClosedError, 1000, 10}, false},
        {"content error with a success status", {"GET", 200, E::ContentNotFoundError, 3, 3}, false},
        {"no answer", {"GET", 0, E::NoError, -1, 0}, false},
        {"refused", {"GET", 0, E::ConnectionRefusedError, -1, 0}, false},
        {"handshake failed", {"GET", 0, E::SslHandshakeFailedError, -1, 0}, false},
        {"head announces a body it never sends", {"HEAD", 200, E::NoError, 5000, 0}, true},
        {"no content", {"GET", 204, E::NoError, 10, 0}, true},
        {"not modified", {"GET", 304, E::NoError, 10, 0}, true},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Transfer::shortfall(row.ending).isEmpty(), row.whole) << row.name;
}

TEST(WantedStatusTest, OnlyTheAnswerTheRequestAskedFor)
{
    using Wanted = TransferPolicy::Wanted;
    const struct
    {
        Wanted wanted;
        int status;
        bool ranged;
        bool asked;
    } rows[] = {
        {Wanted::Resource, 200, false, true},
        {Wanted::Resource, 206, false, false},
        {Wanted::Resource, 204, false, false},
        {Wanted::Resource, 201, false, false},
        {Wanted::Resource, 302, false, false},
        {Wanted::Resource, 304, false, false},
        {Wanted::Resource, 404, false, false},
        {Wanted::Resource, 206, true, true},
        // The whole resource where a part was asked for would be written
        // where the part belongs.
        {Wanted::Resource, 200, true, false},
        {Wanted::Receipt, 200, false, true},
        {Wanted::Receipt, 201, false, true},
        {Wanted::Receipt, 204, false, true},
        {Wanted::Receipt, 206, false, false},
        {Wanted::Receipt, 302, false, false},
        {Wanted::Receipt, 500, false, false},
        {Wanted::Receipt, 0, false, false},
    };
    for (const auto &row : rows) {
        TransferPolicy policy;
        policy.wanted = row.wanted;
        EXPECT_EQ(policy.wantsStatus(row.status, row.ranged), row.asked)
            << int(row.wanted) << " " << row.status << (row.ranged ? " ranged" : "");
    }
}

// The stream the other cases send for "1 GiB of zeros" is one a client
// that inflated would take for it.
TEST(GzipOfZerosTest, InflatesToItsZeros)
{
    const QByteArray stream = test::gzipOfZeros(3);
    ASSERT_FALSE(stream.isEmpty());
    EXPECT_LT(stream.size(), 16 * 1024);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    QByteArray out(4 * 1024 * 1024, '\x7f');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.total_out, 3u * 1024 * 1024);
    inflateEnd(&z);
    EXPECT_EQ(out.left(3 * 1024 * 1024), QByteArray(3 * 1024 * 1024, '\0'));
}

// ---- answers, straight and behind a redirect to another port ----------------

struct AnswerRow
{
    const char *name;
    std::function<HttpScript()> answer;
    Transfer::Stop stop;
    // Any of these: whether Qt tells of a cut itself or the transfer finds
    // the body short depends on which of Qt's paths met the close first.
    QVector<QNetworkReply::NetworkError> errors;
    // Bytes handed to the driver.
    int handedOn;
};

void PrintTo(const AnswerRow &row, std::ostream *os) { *os << row.name; }

const QVector<QNetworkReply::NetworkError> kCut = {QNetworkReply::RemoteHostClosedError,
                                                   QNetworkReply::ProtocolFailure};

const QByteArray kGibibyteOfZeros = test::gzipOfZeros(1024);
const QByteArray kSmallGzip = test::gzipOfZeros(4);
const QByteArray kBody = pattern(3000);

const AnswerRow kAnswerRows[] = {
    // Bigger than the reply's buffer: Qt holds a part and waits for a read
    // that never comes.
    {"GzipOfAGibibyte",
     [] { return HttpScript().head(200, kGibibyteOfZeros.size(), kGzip).write(kGibibyteOfZeros).close(); },
     Transfer::EncodingRefused, {QNetworkReply::ProtocolFailure}, 0},
    {"SmallGzip", [] { return HttpScript().head(200, kSmallGzip.size(), kGzip).write(kSmallGzip).close(); },
     Transfer::EncodingRefused, {QNetworkReply::ProtocolFailure}, 0},
    {"GzipChunked",
     [] { return HttpScript().head(200, -1, kGzip + kChunked).write(chunk(kSmallGzip) + chunk({})).close(); },
     Transfer::EncodingRefused, {QNetworkReply::ProtocolFailure}, 0},
    // No body, so no readyRead: the end is all the transfer hears of it.
    {"GzipWithAnEmptyBody", [] { return HttpScript().head(200, 0, kGzip).close(); }, Transfer::EncodingRefused,
     {QNetworkReply::ProtocolFailure}, 0},
    {"PlainBodyShortOfItsLength", [] { return HttpScript().head(200, 1000).write(kBody.left(900)).close(); },
     Transfer::Incomplete, kCut, 900},
    {"ResetMidBody", [] { return HttpScript().head(200, 1000).write(kBody.left(500)).reset(); },
     Transfer::Incomplete, kCut, 500},
    // Cut, and of a status not asked for: no byte of it is handed on.
    {"ErrorStatusCutOff", [] { return HttpScript().head(404, 1000).write(kBody.left(10)).close(); },
     Transfer::Incomplete, kCut, 0},
    {"NoAnswerAtAll", [] { return HttpScript().reset(); }, Transfer::Incomplete,
     {QNetworkReply::RemoteHostClosedError}, 0},
    {"WholePlainBody", [] { return HttpScript::ok(kBody); }, Transfer::NotStopped, {QNetworkReply::NoError},
     kBody.size()},
    {"WholeChunkedBody",
     [] { return HttpScript().head(200, -1, kChunked).write(chunk(kBody) + chunk({})).close(); },
     Transfer::NotStopped, {QNetworkReply::NoError}, kBody.size()},
    // A body the server's close ends is whole by HTTP's rules.
    {"WholeBodyUntilTheClose", [] { return test::untilClose(kBody); }, Transfer::NotStopped,
     {QNetworkReply::NoError}, kBody.size()},
    // Whole, and still not what a GET asked for: nothing of the body is
    // handed on, whatever it holds.
    {"WholeErrorStatus", [] { return HttpScript::status(404, "missing"); }, Transfer::StatusRefused,
     {QNetworkReply::ContentNotFoundError}, 0},
    {"PartialContentNotAskedFor",
     [] { return test::unaskedAnswers().at(0).script(kBody, {}); }, Transfer::StatusRefused,
     {QNetworkReply::ProtocolFailure}, 0},
    {"NoContent", [] { return test::unaskedAnswers().at(1).script(kBody, {}); }, Transfer::StatusRefused,
     {QNetworkReply::ProtocolFailure}, 0},
    // Spelled relative here; the users' tests spell it whole.
    {"RedirectToItselfWithABody", [] { return test::unaskedAnswers().at(2).script(kBody, "/answer"); },
     Transfer::StatusRefused, {QNetworkReply::ProtocolFailure}, 0},
};

class AnswerTest : public WholeAnswerTest, public ::testing::WithParamInterface<std::tuple<AnswerRow, bool>>
{
};

TEST_P(AnswerTest, OnlyAWholeAnswerEndsNotStopped)
{
    const AnswerRow &row = std::get<0>(GetParam());
    const bool redirected = std::get<1>(GetParam());
    ASSERT_FALSE(kGibibyteOfZeros.isEmpty());
    ASSERT_FALSE(kSmallGzip.isEmpty());
    const HttpScript script = row.answer();
    elsewhere.route("/answer", [script](const test::HttpRequest &, int) { return script; });

    const Seen seen = run(answerUrl(redirected), policy());

    ASSERT_EQ(seen.finishes, 1);
    EXPECT_EQ(seen.result.stop, row.stop) << qPrintable(seen.result.errorText);
    EXPECT_TRUE(row.errors.contains(seen.result.error))
        << seen.result.error << " " << qPrintable(seen.result.errorText);
    EXPECT_EQ(seen.result.answered(), row.stop == Transfer::NotStopped);
    EXPECT_EQ(seen.body.size(), row.handedOn);
    EXPECT_EQ(seen.result.redirects, redirected ? 1 : 0);
    EXPECT_GE(elsewhere.hits("/answer"), 1);
    if (row.stop == Transfer::StatusRefused) {
        EXPECT_EQ(seen.readyReads, 0);
        const int status = seen.result.httpStatus.toInt();
        EXPECT_TRUE(seen.result.errorText.startsWith(QStringLiteral("HTTP status %1 ").arg(status)))
            << qPrintable(seen.result.errorText);
        // Only Qt's own error of an error status comes before the end.
        EXPECT_EQ(seen.errors, status >= 400 ? 1 : 0);
    }
    if (row.stop == Transfer::EncodingRefused) {
        EXPECT_EQ(seen.readyReads, 0);
        EXPECT_TRUE(seen.result.errorText.contains(QStringLiteral("gzip"))) << qPrintable(seen.result.errorText);
        // Never more than came over the wire: nothing was inflated.
        EXPECT_LE(seen.mostProgress, wireBytes(script));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::Combine(::testing::ValuesIn(kAnswerRows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<AnswerRow, bool>> &info) {
                             return std::string(std::get<0>(info.param).name)
                                 + (std::get<1>(info.param) ? "BehindARedirect" : "");
                         });

// ---- the orders the events may come in --------------------------------------

// readyRead, then the cut: the driver held the first bytes before the reply
// ended, and still the transfer is no answer.
TEST_F(WholeAnswerTest, CutAfterTheDriverHeldTheFirstBytes)
{
    for (const bool redirected : {false, true}) {
        SCOPED_TRACE(redirected ? "behind a redirect" : "straight");
        const QByteArray gate = redirected ? "cut-redirected" : "cut";
        elsewhere.route("/answer", [gate](const test::HttpRequest &, int) {
            return HttpScript().head(200, 1000).write(kBody.left(100)).waitFor(gate).close();
        });
        TransferEngine engine;
        Seen seen;
        Transfer *transfer = drive(engine, answerUrl(redirected), policy(), Reading::AsItComes, seen);
        bool opened = false;
        QObject::connect(transfer, &Transfer::readyRead, [&] {
            if (!opened && seen.body.size() == 100) {
                opened = true;
                elsewhere.open(gate);
            }
        });
        spin([&] { return seen.finishes > 0; });

        ASSERT_TRUE(opened);
        ASSERT_EQ(seen.finishes, 1);
        EXPECT_EQ(seen.result.stop, Transfer::Incomplete);
        EXPECT_TRUE(kCut.contains(seen.result.error)) << seen.result.error;
        EXPECT_EQ(seen.result.received, 100);
        // Told by Qt, or by the transfer that found the body short.
        EXPECT_EQ(seen.errors, 1);
    }
}

// A chunked answer announces no length, so its cut is known only when Qt
// tells of it; Qt does not always (now and then it takes a connection closed
// in the middle of a chunk for the answer's end). Whenever it tells, the
// transfer is no answer.
TEST_F(WholeAnswerTest, ChunkedAnswerCutOffIsNoAnswerOnceQtTellsOfTheCut)
{
    for (const bool redirected : {false, true}) {
        SCOPED_TRACE(redirected ? "behind a redirect" : "straight");
        const QByteArray gate = redirected ? "chunk-redirected" : "chunk";
        elsewhere.route("/answer", [gate](const test::HttpRequest &, int) {
            return HttpScript().head(200, -1, kChunked).write("2bc\r\n" + kBody.left(300)).waitFor(gate).close();
        });
        TransferEngine engine;
        Seen seen;
        Transfer *transfer = drive(engine, answerUrl(redirected), policy(), Reading::AsItComes, seen);
        QObject::connect(transfer, &Transfer::readyRead, [this, gate] { elsewhere.open(gate); });
        spin([&] { return seen.finishes > 0; });

        ASSERT_EQ(seen.finishes, 1);
        EXPECT_EQ(seen.body, kBody.left(300));
        EXPECT_EQ(seen.result.answered(), seen.errors == 0);
        if (seen.errors > 0) {
            EXPECT_EQ(seen.result.stop, Transfer::Incomplete);
            EXPECT_EQ(seen.result.error, QNetworkReply::RemoteHostClosedError);
        }
    }
}

// The compressed answer's first bytes are refused as they come; the rest
// the server holds back is never waited for.
TEST_F(WholeAnswerTest, GzipRefusedAtItsFirstBytesWhileTheServerHoldsTheRest)
{
    elsewhere.route("/answer", [](const test::HttpRequest &, int) {
        return HttpScript()
            .head(200, kGibibyteOfZeros.size(), kGzip)
            .write(kGibibyteOfZeros.left(1000))
            .waitFor("never")
            .write(kGibibyteOfZeros.mid(1000))
            .close();
    });
    const Seen seen = run(answerUrl(true), policy());

    ASSERT_EQ(seen.finishes, 1);
    EXPECT_EQ(seen.result.stop, Transfer::EncodingRefused);
    EXPECT_EQ(seen.readyReads, 0);
    EXPECT_TRUE(seen.body.isEmpty());
}

// The bytes that came with the end are the driver's last chance: taken
// then, the answer is whole; left in the reply, it is not.
TEST_F(WholeAnswerTest, BytesLeftInTheReplyAtTheEnd)
{
    elsewhere.route("/answer", [](const test::HttpRequest &, int) { return HttpScript::ok(kBody); });
    TransferPolicy unbuffered = policy();
    // All of it waits in the reply for the driver.
    unbuffered.replyBufferBytes = 0;

    const Seen atTheEnd = run(answerUrl(true), unbuffered, Reading::OnlyAtTheEnd);
    ASSERT_EQ(atTheEnd.finishes, 1);
    EXPECT_EQ(atTheEnd.result.stop, Transfer::NotStopped);
    EXPECT_EQ(atTheEnd.body, kBody);

    const Seen never = run(answerUrl(true), unbuffered, Reading::Never);
    ASSERT_EQ(never.finishes, 1);
    EXPECT_EQ(never.result.stop, Transfer::Incomplete);
    EXPECT_EQ(never.result.error, QNetworkReply::ProtocolFailure);
    EXPECT_TRUE(never.result.errorText.contains(QStringLiteral("3000"))) << qPrintable(never.result.errorText);
    EXPECT_FALSE(never.result.answered());
}

// errorOccurred comes before finished; what the driver does on it decides
// only whether it hears the end, never that the end is a failure.
TEST_F(WholeAnswerTest, DriverThatActsOnTheErrorStillGetsNoAnswer)
{
    // Told by Qt, or by the transfer when Qt took the close for the end.
    elsewhere.route("/answer", [](const test::HttpRequest &, int) {
        return HttpScript().head(200, 1000).write(kBody.left(900)).close();
    });
    enum class OnError { Nothing, Abort, Drop };
    for (const OnError action : {OnError::Nothing, OnError::Abort, OnError::Drop}) {
        SCOPED_TRACE(int(action));
        TransferEngine engine;
        Seen seen;
        Transfer *transfer = drive(engine, answerUrl(true), policy(), Reading::AsItComes, seen);
        QObject::connect(transfer, &Transfer::errorOccurred, [transfer, action] {
            if (action == OnError::Abort)
                transfer->abort();
            else if (action == OnError::Drop)
                transfer->drop();
        });
        spin([&] { return seen.finishes > 0 || (seen.errors > 0 && engine.running() == 0); });

        EXPECT_EQ(seen.errors, 1);
        EXPECT_EQ(engine.running(), 0);
        if (action == OnError::Drop) {
            EXPECT_EQ(seen.finishes, 0);
            continue;
        }
        ASSERT_EQ(seen.finishes, 1);
        EXPECT_EQ(seen.result.stop, action == OnError::Abort ? Transfer::Cancelled : Transfer::Incomplete);
        EXPECT_FALSE(seen.result.answered());
    }
}

// A short answer is tried again when the policy says so, and the end is a
// failure once no restart is left.
TEST_F(WholeAnswerTest, ShortAnswerRestartedUntilNoRestartIsLeft)
{
    elsewhere.route("/answer", [](const test::HttpRequest &, int) {
        return HttpScript().head(200, 1000).write(kBody.left(900)).close();
    });
    TransferPolicy restarting = policy();
    restarting.restartShortBody = true;
    restarting.stallRetries = 2;

    const Seen seen = run(answerUrl(true), restarting);

    ASSERT_EQ(seen.finishes, 1);
    EXPECT_EQ(seen.result.stop, Transfer::Incomplete);
    EXPECT_EQ(seen.result.restarts, 2);
    EXPECT_EQ(seen.body.size(), 900);
    // Qt may send a request once more on its own.
    EXPECT_GE(elsewhere.hits("/answer"), 3);
}

// A stop the driver takes while a short answer is being restarted ends the
// transfer there: the short reply finished already and says so no more, and
// no new request goes out to a server that would hold it.
TEST_F(WholeAnswerTest, StopWhileAShortAnswerIsRestartedEndsItThere)
{
    TransferPolicy restarting = policy();
    restarting.restartShortBody = true;
    restarting.stallRetries = 1;
    for (const bool inStalled : {true, false}) {
        SCOPED_TRACE(inStalled ? "stopped in stalled" : "stopped in tryStarting");
        const QByteArray path = inStalled ? "/stopped-in-stalled" : "/stopped-in-try-starting";
        elsewhere.route(path, [](const test::HttpRequest &, int hit) {
            if (hit == 1)
                return HttpScript().head(200, 1000).write(kBody.left(900)).close();
            return HttpScript().head(200, 1000).waitFor("never");
        });
        TransferEngine engine;
        Seen seen;
        const QUrl url = elsewhere.url(QString::fromLatin1(path));
        Transfer *transfer = drive(engine, url, restarting, Reading::AsItComes, seen);
        if (inStalled)
            QObject::connect(transfer, &Transfer::stalled, [transfer] { transfer->abort(); });
        else
            QObject::connect(transfer, &Transfer::tryStarting, [transfer] { transfer->abort(); });
        spin([&] { return seen.finishes > 0; });

        ASSERT_EQ(seen.finishes, 1);
        EXPECT_EQ(seen.result.stop, Transfer::Cancelled);
        EXPECT_EQ(elsewhere.hits(path), 1);
    }
}

// A redirect that broke off may have been cut anywhere, its Location too.
TEST_F(WholeAnswerTest, RedirectThatBrokeOffIsNotFollowed)
{
    const QByteArray to = elsewhere.url(QStringLiteral("/answer")).toEncoded();
    origin.route("/broken", [to](const test::HttpRequest &, int) {
        return HttpScript().head(302, 100, {{"Location", to}}).write("cut").close();
    });
    elsewhere.route("/answer", [](const test::HttpRequest &, int) { return HttpScript::ok(kBody); });

    const Seen seen = run(origin.url(QStringLiteral("/broken")), policy());

    ASSERT_EQ(seen.finishes, 1);
    EXPECT_EQ(seen.result.stop, Transfer::Incomplete);
    EXPECT_EQ(seen.result.redirects, 0);
    EXPECT_EQ(elsewhere.hits("/answer"), 0);
}

// A range asked for makes 206 the answer and a whole 200 none; a receipt
// takes any 2xx but a part nobody asked for. The one-shot form keeps the
// rule and hands no body of a refused status on.
TEST_F(WholeAnswerTest, TheStatusAskedForDependsOnTheRequest)
{
    const QByteArray half = kBody.left(kBody.size() / 2);
    elsewhere.route("/part", [half](const test::HttpRequest &, int) {
        return HttpScript().head(206, half.size(), {{"Content-Range", "bytes 0-1499/3000"}}).write(half).close();
    });
    elsewhere.route("/whole", [](const test::HttpRequest &, int) { return HttpScript::ok(kBody); });
    elsewhere.route("/taken", [](const test::HttpRequest &, int) { return HttpScript().head(204, 0).close(); });
    elsewhere.route("/created", [](const test::HttpRequest &, int) { return HttpScript::status(201, "made"); });
    TransferPolicy receipt = policy();
    receipt.wanted = TransferPolicy::Wanted::Receipt;
    const TransferPolicy::Headers ranged{{"range", "bytes=0-1499"}};
    const struct
    {
        const char *name;
        QByteArray method;
        const char *path;
        TransferPolicy::Headers headers;
        TransferPolicy policy;
        int status;
        Transfer::Stop stop;
        QByteArray body;
    } rows[] = {
        {"part asked for", "GET", "/part", ranged, policy(), 206, Transfer::NotStopped, half},
        {"part not asked for", "GET", "/part", {}, policy(), 206, Transfer::StatusRefused, {}},
        {"whole where a part was asked for", "GET", "/whole", ranged, policy(), 200, Transfer::StatusRefused, {}},
        {"no content for a resource", "GET", "/taken", {}, policy(), 204, Transfer::StatusRefused, {}},
        {"no content for a receipt", "POST", "/taken", {}, receipt, 204, Transfer::NotStopped, {}},
        {"created for a receipt", "POST", "/created", {}, receipt, 201, Transfer::NotStopped, "made"},
        {"part for a receipt", "POST", "/part", {}, receipt, 206, Transfer::StatusRefused, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray body = "x";
        const Transfer::Result result =
            Transfer::run(row.method, elsewhere.url(QString::fromLatin1(row.path)),
                          row.method == "POST" ? &body : nullptr, row.headers, row.policy);
        EXPECT_EQ(result.stop, row.stop) << qPrintable(result.errorText);
        EXPECT_EQ(result.httpStatus.toInt(), row.status);
        EXPECT_EQ(result.answered(), row.stop == Transfer::NotStopped);
        EXPECT_EQ(result.body, row.body);
    }
}

// The one-shot form keeps the same rule and hands no part of a short body on.
TEST_F(WholeAnswerTest, OneShotTransferHandsNothingOfAShortAnswerOn)
{
    elsewhere.route("/short", [](const test::HttpRequest &, int) {
        return HttpScript().head(200, 1000).write(kBody.left(900)).close();
    });
    elsewhere.route("/answer", [](const test::HttpRequest &, int) { return HttpScript::ok(kBody); });
    const QUrl shortUrl = elsewhere.url(QStringLiteral("/short"));

    const Transfer::Result cut = Transfer::run("GET", shortUrl, nullptr, {}, policy());
    EXPECT_FALSE(cut.answered());
    EXPECT_EQ(cut.stop, Transfer::Incomplete);
    EXPECT_TRUE(cut.body.isEmpty());

    const Transfer::Result whole = Transfer::run("GET", answerUrl(true), nullptr, {}, policy());
    EXPECT_TRUE(whole.answered());
    EXPECT_EQ(whole.body, kBody);
}

} // namespace
