// The downloader against a scripted loopback HTTP server: redirects, stalls,
// short bodies, resets, write failures, waiting callers.
#include "common/network/httpdownloader.h"

#include "common/network/download_test_util.h"
#include "support/free_port.h"
#include "support/gzip_zeros.h"
#include "support/log_capture.h"
#include "support/owner_thread.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace {

using test::HttpRequest;
using test::HttpScript;

constexpr int kStallMs = 300;

// Fixture shared by most tests: one scripted loopback server, one started downloader, a temporary
// directory and a log capture. Members are built in declaration order and destroyed in reverse, so
// the capture exists before the downloader and outlives it, and no entry the downloader writes
// during its life is missed.
class HttpDownloaderTest : public ::testing::Test
{
protected:
    // A failed ASSERT here ends SetUp and gtest skips the test body. The done-signal counter is
    // connected before start() so no emission can slip past it. Because counter is the context
    // object, a signal sent from the downloader's thread is queued into the test thread, which is
    // why tests call test::settle before reading doneSignals.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(dir.isValid());
        QObject::connect(&downloader, &vrk::HttpDownloader::downloadDone_signal, &counter,
                         [this](vrk::DownloadResource *) { ++doneSignals; });
        downloader.start();
    }
    // Stops the downloader before the server it talks to, the reverse of the start order in SetUp.
    void TearDown() override
    {
        downloader.stop();
        server.stop();
    }

    // Short stall timeout plus a retry count. With retries = 3, a try that keeps stalling reaches
    // the server 1 + 3 = 4 times, as BodyThatStopsIsRetriedThenTimesOut expects.
    vrk::DownloadRequest fastRequest(int retries = 3) const
    {
        vrk::DownloadRequest request;
        request.stallTimeout = kStallMs;
        request.retries = retries;
        return request;
    }

    // Resolves path against the scripted server and runs one download through test::runDownload.
    // The outcome's resource carries the final url, the error flag, errorText, the byte count and
    // value that the tests check.
    test::DownloadOutcome fetch(const QByteArray &path, QIODevice *device, const vrk::DownloadRequest &request)
    {
        return test::runDownload(downloader, server.url(QString::fromLatin1(path)), device, request);
    }

    // Keeps the captured entries with one id, in capture order, so a test can count how often that
    // entry was written. An id never logged gives an empty list.
    QList<test::LogEntry> logged(quint64 id) const
    {
        QList<test::LogEntry> found;
        for (const auto &entry : capture.entries())
            if (entry.id == id)
                found << entry;
        return found;
    }

    test::LogCapture capture;
    test::ScriptedHttpServer server;
    vrk::HttpDownloader downloader;
    QTemporaryDir dir;
    QObject counter;
    std::atomic<int> doneSignals{0};
};

// Deterministic bytes cycling through 26 letters from seed: pattern(3) is "abc", and byte 26 wraps
// back to 'a'. A slice that is dropped, repeated or misplaced then breaks the comparison even when
// sizes agree.
QByteArray pattern(int size, char seed = 'a')
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i % 26);
    return bytes;
}

// ---- redirects -----------------------------------------------------------

struct RedirectCase
{
    // Case name, printed by PrintTo and used as the gtest instance suffix.
    const char *name;
    int redirects;          // redirects before the content, -1: never ends
    bool expectError;
    const char *errorText;
    // The entry checked with capture.contains(556) is expected whenever a fourth redirect was
    // followed, even when that hop reaches the content.
    bool expectLimitLog;
    // Requests /hop must see: one per redirect plus the final answer, so 2 redirects give 3. The
    // endless chain stops at 5.
    int expectedRequests;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class RedirectChainTest : public HttpDownloaderTest, public ::testing::WithParamInterface<RedirectCase>
{
};

TEST_P(RedirectChainTest, FollowsAtMostFourRedirects)
{
    const RedirectCase c = GetParam();
    const QByteArray content = pattern(5000);
    // The hop number comes from the query: "/hop?n=2".split('=') gives ["/hop?n", "2"], so n = 2.
    // With redirects = 2, the answers for n = 0 and 1 redirect and n = 2 returns the content. A
    // negative redirects count redirects forever.
    server.route("/hop", [c, content](const HttpRequest &request, int) {
        const int n = request.path.split('=').value(1).toInt();
        if (c.redirects < 0 || n < c.redirects)
            return HttpScript::redirect("/hop?n=" + QByteArray::number(n + 1));
        return HttpScript::ok(content);
    });

    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/hop?n=0", &target, fastRequest());

    ASSERT_TRUE(outcome.resource);
    EXPECT_EQ(outcome.resource->error, c.expectError) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(outcome.resource->errorText, QString::fromLatin1(c.errorText));
    EXPECT_EQ(server.hits("/hop"), c.expectedRequests);
    EXPECT_EQ(capture.contains(556), c.expectLimitLog);
    // Redirect bodies never reach the target.
    EXPECT_EQ(target.data(), c.expectError ? QByteArray() : content);
    // On success the resource's url is the last hop's URL, not the one asked for; for "two" it is
    // /hop?n=2.
    if (!c.expectError) {
        EXPECT_EQ(outcome.resource->url, server.url(QStringLiteral("/hop?n=%1").arg(c.redirects)));
        EXPECT_EQ(outcome.resource->downloaded, content.size());
    }
    // Every redirect answer is reported, the one past the limit included.
    EXPECT_EQ(logged(555).size(), c.redirects < 0 ? 5 : c.redirects);
}

// "four" redirects at n = 0..3 and returns the content at n = 4: five requests, the limit entry
// logged, and still a success. "endless" also makes five requests, but its fifth answer is one
// more redirect, refused with TooManyRedirectsError after being logged.
INSTANTIATE_TEST_SUITE_P(
    Chains, RedirectChainTest,
    ::testing::Values(RedirectCase{"none", 0, false, "", false, 1},
                      RedirectCase{"two", 2, false, "", false, 3},
                      // The fourth redirect leads to the content: still a success.
                      RedirectCase{"four", 4, false, "", true, 5},
                      RedirectCase{"endless", -1, true, "TooManyRedirectsError", true, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HttpDownloaderTest, RedirectLimitLogNamesCountAndLastUrl)
{
    // The hit argument counts from 1, as RetryTruncatesTheTargetFile relies on. The first answer
    // points at /loop?1, and the fourth followed redirect leads to /loop?4, the last URL fetched;
    // its redirect to /loop?5 is the one refused. That is why the entry names count 4 and /loop?4.
    server.route("/loop", [](const HttpRequest &, int hit) {
        return HttpScript::redirect("/loop?" + QByteArray::number(hit));
    });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/loop", &target, fastRequest());
    const auto entry = capture.find(556);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->level, Log::LevelWarning);
    EXPECT_EQ(entry->field("count"), "4");
    EXPECT_EQ(entry->field("lastUrl"), server.url("/loop?4").toString());
}

struct SchemeCase
{
    const char *name;
    QByteArray location;  // empty: the first URL itself is refused
    // Holds a %1 filled with the temporary file's path, so the file URL names a file that exists.
    QString firstUrl;
};

void PrintTo(const SchemeCase &c, std::ostream *os) { *os << c.name; }

class RefusedSchemeTest : public HttpDownloaderTest, public ::testing::WithParamInterface<SchemeCase>
{
};

// Every case ends with ProtocolUnknownError and an empty target. When the first URL has the
// refused scheme, /start is never hit; when the scheme comes by redirect, /start is hit exactly
// once.
TEST_P(RefusedSchemeTest, OnlyHttpAndHttpsAreFetched)
{
    const SchemeCase c = GetParam();
    server.route("/start", [c](const HttpRequest &, int) { return HttpScript::redirect(c.location); });
    const QString secret = dir.filePath("secret");
    // Creating the file makes the file_url case name a real path, so its failure comes from the
    // scheme and not from a missing file.
    QFile(secret).open(QIODevice::WriteOnly);

    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const QUrl url = c.firstUrl.isEmpty() ? server.url("/start") : QUrl(QString(c.firstUrl).arg(secret));
    const auto outcome = test::runDownload(downloader, url, &target, fastRequest());

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "ProtocolUnknownError");
    EXPECT_TRUE(target.data().isEmpty());
    EXPECT_EQ(server.hits("/start"), c.firstUrl.isEmpty() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RefusedSchemeTest,
                         ::testing::Values(SchemeCase{"file_url", {}, "file://%1"},
                                           SchemeCase{"ftp_url", {}, "ftp://127.0.0.1:1/x"},
                                           SchemeCase{"redirect_to_file", "file:///etc/hostname", {}},
                                           SchemeCase{"redirect_to_ftp", "ftp://127.0.0.1:1/x", {}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- stalls and sizes ----------------------------------------------------

TEST_F(HttpDownloaderTest, BodyThatStopsIsRetriedThenTimesOut)
{
    // Every try gets a head announcing 1000 bytes, 200 bytes of body, then silence: a stall that
    // comes after some progress.
    server.route("/drip", [](const HttpRequest &, int) {
        return HttpScript().head(200, 1000).write(QByteArray(200, 'x')).hang();
    });
    bool timedOut = false;
    auto request = fastRequest(3);
    request.timedOut = &timedOut;
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/drip", &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "Request timed out");
    EXPECT_TRUE(timedOut);
    // Four hits: the first try plus three retries, each ended by the stall timeout.
    EXPECT_EQ(server.hits("/drip"), 4);
    EXPECT_EQ(logged(601).size(), 4);
    EXPECT_EQ(logged(602).size(), 1);
    // Each try starts over: the target holds one try's bytes, not four.
    EXPECT_EQ(target.data(), QByteArray(200, 'x'));
    // The done signal arrives queued in the test thread, so settle gives it time. Exactly one
    // shows that the retried tries did not each report completion.
    test::settle(100);
    EXPECT_EQ(doneSignals, 1);
}

TEST_F(HttpDownloaderTest, ServerThatNeverAnswersTimesOut)
{
    server.route("/silent", [](const HttpRequest &, int) { return HttpScript().hang(); });
    bool timedOut = false;
    // One retry means two hits. A server that sends no byte at all is handled like any other stall
    // and is retried.
    auto request = fastRequest(1);
    request.timedOut = &timedOut;
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/silent", &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_EQ(outcome.resource->errorText, "Request timed out");
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(server.hits("/silent"), 2);
}

TEST_F(HttpDownloaderTest, SteadyProgressKeepsTheWatchdogQuiet)
{
    // 12 slices of 600 bytes, 150 ms apart: longer in total than two stall
    // timeouts, but never a stall timeout without progress.
    server.route("/slow", [](const HttpRequest &, int) {
        HttpScript script;
        script.head(200, 7200);
        for (int i = 0; i < 12; ++i)
            script.write(QByteArray(600, char('a' + i))).pause(150);
        return script.close();
    });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    // With no retries, any stall would fail the download outright instead of being hidden by a
    // retry. 800 ms of stall timeout against 150 ms gaps leaves a wide margin, while the 12 × 150
    // = 1800 ms total exceeds 2 × 800.
    auto request = fastRequest(0);
    request.stallTimeout = 800;
    const auto outcome = fetch("/slow", &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(target.data().size(), 7200);
    EXPECT_EQ(server.hits("/slow"), 1);
    EXPECT_FALSE(capture.contains(601));
}

TEST_F(HttpDownloaderTest, DownloadPastItsTimeLimitFailsAsAStallDoes)
{
    server.route("/drip", [](const HttpRequest &, int) { return HttpScript::dripping(); });
    bool timedOut = false;
    auto request = fastRequest(3);
    request.stallTimeout = 60000;
    // The 400 ms limit bounds the whole download, while the 60 s stall timeout never fires on a
    // dripping body. The three retries are therefore never used.
    request.timeLimit = 400;
    request.timedOut = &timedOut;
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/drip", &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "Request timed out");
    EXPECT_TRUE(timedOut);
    // One try, ended by the limit and not by the stall watch's retries.
    EXPECT_EQ(server.hits("/drip"), 1);
    EXPECT_EQ(logged(601).size(), 1);
    EXPECT_EQ(logged(602).size(), 1);
    test::settle(100);
    EXPECT_EQ(doneSignals, 1);
}

TEST_F(HttpDownloaderTest, EncodedAnswerFailsAndNothingReachesTheTarget)
{
    const QByteArray body(4096, 'z');
    server.route("/gzip", [body](const HttpRequest &, int) {
        return HttpScript().head(200, body.size(), {{"Content-Encoding", "gzip"}}).write(body).close();
    });
    auto request = fastRequest();
    // The request asks for gzip, yet every request sent is checked below to carry identity. The
    // server answers gzip anyway, and that answer must fail with ProtocolFailure rather than put
    // compressed bytes in the target.
    request.headers.insert("Accept-Encoding", "gzip");
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/gzip", &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "ProtocolFailure");
    EXPECT_TRUE(target.data().isEmpty());
    // One try: a refusal is not retried. (Qt may send a request once more on
    // its own; each asked for identity.)
    EXPECT_EQ(logged(331).size(), 1);
    ASSERT_FALSE(server.requests().isEmpty());
    for (const auto &sent : server.requests())
        EXPECT_EQ(sent.headers.value("accept-encoding"), "identity");
    // The network-error entry carries the error name, and its details mention the encoding that
    // was refused.
    const auto entry = capture.find(485);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->field("error"), "ProtocolFailure");
    EXPECT_TRUE(entry->field("errorDetails").contains("gzip")) << qPrintable(entry->field("errorDetails"));
}

TEST_F(HttpDownloaderTest, ShortBodyIsRetriedThenInvalidSize)
{
    server.route("/short", [](const HttpRequest &, int) {
        // 900 of the 1000 announced bytes, then a clean close. This counts as a short body, is
        // retried twice (3 hits), and is finally reported with expected and actual fields.
        return HttpScript().head(200, 1000).write(QByteArray(900, 's')).close();
    });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/short", &target, fastRequest(2));

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "Invalid size");
    EXPECT_EQ(server.hits("/short"), 3);
    const auto mismatch = capture.find(1994);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->field("expected"), "1000");
    EXPECT_EQ(mismatch->field("actual"), "900");
    // The target holds 900 bytes, one try's worth, because each retry starts the target over.
    EXPECT_EQ(target.data(), QByteArray(900, 's'));
}

TEST_F(HttpDownloaderTest, BodyWithoutContentLengthIsAcceptedWhateverItsLength)
{
    const QByteArray body = pattern(70000);
    // A head length of -1 sends no Content-Length. With nothing to compare against, 70000 bytes
    // ending at the close are a success.
    server.route("/open", [body](const HttpRequest &, int) { return HttpScript().head(200, -1).write(body).close(); });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/open", &target, fastRequest());

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(target.data(), body);
    EXPECT_EQ(outcome.resource->downloaded, body.size());
}

TEST_F(HttpDownloaderTest, RetryTruncatesTheTargetFile)
{
    // The first try writes more than the whole resource, then breaks off.
    server.route("/shrink", [](const HttpRequest &, int hit) {
        // Hits count from 1. The first request gets 3000 bytes and a reset; the retry gets 100
        // bytes.
        if (hit == 1)
            return HttpScript().head(200, 5000).write(QByteArray(3000, 'o')).reset();
        return HttpScript::ok(QByteArray(100, 'n'));
    });
    QFile target(dir.filePath("target.bin"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    const auto outcome = fetch("/shrink", &target, fastRequest(1));
    target.close();

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // A retry that only rewound would leave 100 'n' followed by 2900 'o'. Exactly 100 'n' shows
    // the retry also cut the file to its new length.
    EXPECT_EQ(target.readAll(), QByteArray(100, 'n'));
}

// ---- failures ------------------------------------------------------------

struct FailureCase
{
    const char *name;
    // Builds a fresh script on every hit of the route.
    std::function<HttpScript()> script;
    const char *errorText;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FailureTest : public HttpDownloaderTest, public ::testing::WithParamInterface<FailureCase>
{
};

// With no retries each case fails on its first try, and exactly one done signal follows.
TEST_P(FailureTest, EndsFailedWithTheReason)
{
    const FailureCase c = GetParam();
    server.route("/f", [c](const HttpRequest &, int) { return c.script(); });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/f", &target, fastRequest(0));

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, QString::fromLatin1(c.errorText));
    test::settle(50);
    EXPECT_EQ(doneSignals, 1);
}

// HTTP statuses come back as QNetworkReply error enumerator names in errorText, as do connection
// failures.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        FailureCase{"not_found", [] { return HttpScript::status(404, "missing"); }, "ContentNotFoundError"},
        FailureCase{"server_error", [] { return HttpScript::status(500, "boom"); }, "InternalServerError"},
        // Reset before any byte: nothing to measure, the network error stands.
        FailureCase{"reset_before_answer", [] { return HttpScript().reset(); }, "RemoteHostClosedError"},
        // Reset mid-body: the short body is the later failure and replaces it.
        FailureCase{"reset_mid_body",
                    [] { return HttpScript().head(200, 1000).write(QByteArray(500, 'r')).reset(); },
                    "Invalid size"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- answers behind a redirect to another port ------------------------------

const QByteArray kGibibyteOfZeros = test::gzipOfZeros(1024);
// Header list shared by every gzip case below.
const QList<QPair<QByteArray, QByteArray>> kGzip = {{"Content-Encoding", "gzip"}};

struct RedirectedAnswerCase
{
    const char *name;
    // Builds the script served at /answer on the other port.
    std::function<HttpScript()> answer;
    // Null: a success holding the whole answer.
    const char *errorText;
    // Whether the expected/actual size entry must appear, once for each of the two downloads.
    bool mismatchLogged;
};

void PrintTo(const RedirectedAnswerCase &c, std::ostream *os) { *os << c.name; }

// "/meta" on the first server redirects to "/answer" on another port of the
// same host.
class ElsewhereTest : public HttpDownloaderTest
{
protected:
    // The second server starts after the base fixture, so it gets its own port. /meta redirects to
    // its absolute encoded URL, and following it crosses to another port of the same host.
    void SetUp() override
    {
        HttpDownloaderTest::SetUp();
        ASSERT_TRUE(elsewhere.start());
        const QByteArray to = elsewhere.url("/answer").toEncoded();
        server.route("/meta", [to](const HttpRequest &, int) { return HttpScript::redirect(to); });
    }
    // Base TearDown stops the downloader first, so no transfer still talks to elsewhere when it
    // stops.
    void TearDown() override
    {
        HttpDownloaderTest::TearDown();
        elsewhere.stop();
    }

    test::ScriptedHttpServer elsewhere;
};

class RedirectedAnswerTest : public ElsewhereTest, public ::testing::WithParamInterface<RedirectedAnswerCase>
{
};

// Queued, as package files come, and waited for, as the metadescriptor
// comes: an answer that did not come whole is a failed download either way.
TEST_P(RedirectedAnswerTest, OnlyTheWholeAnswerSucceeds)
{
    const RedirectedAnswerCase &c = GetParam();
    // Guards against an empty compressed body, which would make GzipOfAGibibyte the same case as
    // GzipWithAnEmptyBody.
    ASSERT_FALSE(kGibibyteOfZeros.isEmpty());
    // The script is built once and copied on every hit, so the queued and the waited download get
    // the same answer.
    const HttpScript script = c.answer();
    elsewhere.route("/answer", [script](const HttpRequest &, int) { return script; });

    QBuffer queued;
    queued.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/meta", &queued, fastRequest(0));
    QBuffer waited;
    waited.open(QIODevice::WriteOnly);
    auto request = fastRequest(0);
    // The same URL is fetched a second time with downloadAndWait on this thread. Its request is a
    // separate local because that call takes a pointer.
    const bool waitedOk = downloader.downloadAndWait(server.url("/meta"), &waited, &request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_EQ(outcome.resource->error, c.errorText != nullptr);
    EXPECT_EQ(outcome.resource->errorText, QString::fromLatin1(c.errorText ? c.errorText : ""));
    EXPECT_EQ(waitedOk, c.errorText == nullptr);
    EXPECT_EQ(outcome.resource->url, elsewhere.url("/answer"));
    // Two redirect entries, one for the /meta hop of each download.
    EXPECT_EQ(logged(555).size(), 2);
    EXPECT_EQ(logged(1994).size(), c.mismatchLogged ? 2 : 0);
    if (!c.errorText) {
        EXPECT_EQ(queued.data(), pattern(3000));
        EXPECT_EQ(waited.data(), pattern(3000));
    } else {
        // Every failure is told with its reason, once per download.
        EXPECT_EQ(logged(485).size() + logged(1994).size(), c.mismatchLogged ? 4 : 2) << qPrintable(capture.joined());
    }
}

// The three gzip answers fail with ProtocolFailure whatever their size, the empty body included.
// The plain body short of its length fails as Invalid size. The two whole answers, one whose end
// is only the close, succeed with all 3000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Answers, RedirectedAnswerTest,
    ::testing::Values(
        RedirectedAnswerCase{"GzipOfAGibibyte",
                             [] {
                                 return HttpScript()
                                     .head(200, kGibibyteOfZeros.size(), kGzip)
                                     .write(kGibibyteOfZeros)
                                     .close();
                             },
                             "ProtocolFailure", false},
        RedirectedAnswerCase{"SmallGzip",
                             [] { return HttpScript().head(200, 4096, kGzip).write(QByteArray(4096, 'z')).close(); },
                             "ProtocolFailure", false},
        RedirectedAnswerCase{"GzipWithAnEmptyBody", [] { return HttpScript().head(200, 0, kGzip).close(); },
                             "ProtocolFailure", false},
        RedirectedAnswerCase{"PlainBodyShortOfItsLength",
                             [] { return HttpScript().head(200, 1000).write(pattern(900)).close(); }, "Invalid size",
                             true},
        RedirectedAnswerCase{"WholeAnswer", [] { return HttpScript::ok(pattern(3000)); }, nullptr, false},
        RedirectedAnswerCase{"WholeUntilTheClose", [] { return test::untilClose(pattern(3000)); }, nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A whole answer of a status a GET did not ask for is no download, straight
// or behind a redirect, queued or waited for: it fails naming the status, and
// nothing of its body, the document itself included, reaches the target.
TEST_F(ElsewhereTest, AnswersNotAskedForFailNamingTheirStatus)
{
    const QByteArray document = pattern(3000);
    // Each unasked answer is tried twice: straight at elsewhere, and behind /meta on the first
    // server.
    for (const test::UnaskedAnswer &answer : test::unaskedAnswers()) {
        for (const bool redirected : {false, true}) {
            SCOPED_TRACE(std::string(answer.name) + (redirected ? " behind a redirect" : ""));
            const QByteArray url = elsewhere.url("/answer").toEncoded();
            elsewhere.route("/answer", [answer, document, url](const HttpRequest &, int) {
                return answer.script(document, url);
            });
            const QUrl start = redirected ? server.url("/meta") : elsewhere.url("/answer");
            // The expected reason names the status the answer actually carried.
            const QString why = QStringLiteral("HTTP status %1 where the request asked for 200").arg(answer.status);
            // Clearing per pass makes the counts below cover this pass only: one network-error
            // entry from the queued download and one from the waited one, hence 2.
            capture.clear();

            QBuffer queued;
            queued.open(QIODevice::WriteOnly);
            const auto outcome = test::runDownload(downloader, start, &queued, fastRequest(0));
            QBuffer waited;
            waited.open(QIODevice::WriteOnly);
            auto request = fastRequest(0);
            const bool waitedOk = downloader.downloadAndWait(start, &waited, &request);

            ASSERT_TRUE(outcome.resource);
            EXPECT_TRUE(outcome.resource->error);
            EXPECT_EQ(outcome.resource->errorText, why);
            EXPECT_FALSE(waitedOk);
            EXPECT_TRUE(queued.data().isEmpty());
            EXPECT_TRUE(waited.data().isEmpty());
            // Zero downloaded bytes even though the server sent a body: none of it was counted or
            // written.
            EXPECT_EQ(outcome.resource->downloaded, 0);
            const auto told = logged(485);
            ASSERT_EQ(told.size(), 2) << qPrintable(capture.joined());
            EXPECT_EQ(told.first().field("error"), "ProtocolFailure");
            EXPECT_EQ(told.first().field("errorDetails"), why);
        }
    }
}

// Takes the bytes as they come; at the first write it lets the server go on.
class GateOnFirstWrite : public QBuffer
{
public:
    // Holds a reference, so the server must outlive the buffer.
    GateOnFirstWrite(test::ScriptedHttpServer &server, QByteArray gate) : m_server(server), m_gate(std::move(gate)) {}
    // Atomic because the downloader's thread sets it while the test thread reads it afterwards.
    std::atomic<bool> opened{false};

protected:
    qint64 writeData(const char *data, qint64 length) override
    {
        // exchange returns the old value, so only the very first write opens the gate.
        if (!opened.exchange(true))
            m_server.open(m_gate);
        // The bytes are still stored as in a plain QBuffer, so target.data() shows what was
        // written.
        return QBuffer::writeData(data, length);
    }

private:
    test::ScriptedHttpServer &m_server;
    QByteArray m_gate;
};

// The cut comes after the downloader wrote the first bytes: what it holds is
// still no download.
TEST_F(ElsewhereTest, CutAfterTheFirstBytesWereWritten)
{
    elsewhere.route("/answer", [](const HttpRequest &, int) {
        // The head announces 1000 bytes and 100 arrive. The script then waits for the "cut" gate
        // before closing, so the close can only follow the target's first write.
        return HttpScript().head(200, 1000).write(pattern(100)).waitFor("cut").close();
    });
    GateOnFirstWrite target(elsewhere, "cut");
    target.open(QIODevice::WriteOnly);
    const auto outcome = fetch("/meta", &target, fastRequest(0));

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(target.opened);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "Invalid size");
    // The 100 bytes were counted and written, yet the download fails because 100 falls short of
    // the announced 1000.
    EXPECT_EQ(outcome.resource->downloaded, 100);
    EXPECT_EQ(target.data(), pattern(100));
    // Told by Qt or by the transfer, then measured.
    EXPECT_EQ(logged(485).size(), 1);
    const auto mismatch = capture.find(1994);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->field("expected"), "1000");
    EXPECT_EQ(mismatch->field("actual"), "100");
}

TEST_F(HttpDownloaderTest, NetworkErrorIsLoggedWithItsName)
{
    server.route("/gone", [](const HttpRequest &, int) { return HttpScript::status(404, "missing"); });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    fetch("/gone", &target, fastRequest(0));
    const auto entry = capture.find(485);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->level, Log::LevelWarning);
    // The url field holds the requested URL as a string.
    EXPECT_EQ(entry->field("url"), server.url("/gone").toString());
    EXPECT_EQ(entry->field("error"), "ContentNotFoundError");
    EXPECT_FALSE(entry->field("errorDetails").isEmpty());
}

TEST_F(HttpDownloaderTest, RefusedConnectionFails)
{
    // No test server listens on this loopback address, and a port below the
    // ephemeral range is never one a listener on port 0 gets; the probe
    // rules out a listener on the any-address.
    const QHostAddress unused(QStringLiteral("127.0.0.9"));
    const int closedPort = test::freeLoopbackPort();
    ASSERT_GT(closedPort, 0);
    {
        // Binding the probe proves the address and port are free. The listener closes at the end
        // of the block, so the download then finds nothing accepting there.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(unused, quint16(closedPort)));
    }
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(
        downloader, QUrl(QStringLiteral("http://%1:%2/").arg(unused.toString()).arg(closedPort)), &target,
        fastRequest(0));
    ASSERT_TRUE(outcome.resource);
    EXPECT_EQ(outcome.resource->errorText, "ConnectionRefusedError");
}

// Accepts a fixed number of bytes, then every write fails.
class CappedBuffer : public QBuffer
{
public:
    explicit CappedBuffer(qint64 cap) : m_cap(cap) {}

protected:
    // With cap 1000, a 300000-byte body fails at the first write that would take size() past 1000;
    // a write that ends exactly at 1000 still succeeds. Returning -1 with an error string is the
    // QIODevice failure convention, and the test expects that string inside errorText.
    qint64 writeData(const char *data, qint64 length) override
    {
        if (size() + length > m_cap) {
            setErrorString(QStringLiteral("device full"));
            return -1;
        }
        return QBuffer::writeData(data, length);
    }

private:
    qint64 m_cap;
};

TEST_F(HttpDownloaderTest, FailedWriteFailsTheDownload)
{
    server.route("/big", [](const HttpRequest &, int) { return HttpScript::ok(pattern(300000)); });
    CappedBuffer target(1000);
    target.open(QIODevice::WriteOnly);
    // Three retries are offered, but one hit shows a failed write ends the download at once.
    const auto outcome = fetch("/big", &target, fastRequest(3));

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_TRUE(outcome.resource->errorText.startsWith("Cannot write to the target")) << qPrintable(outcome.resource->errorText);
    EXPECT_TRUE(outcome.resource->errorText.contains("device full"));
    // A write failure is not a stall: no retry.
    EXPECT_EQ(server.hits("/big"), 1);
    test::settle(50);
    EXPECT_EQ(doneSignals, 1);
}

// ---- requests --------------------------------------------------------------

TEST_F(HttpDownloaderTest, NullDeviceIsRefusedWithoutSignal)
{
    // Both entry points refuse a null device before any request is made: no done signal and no hit
    // follow.
    EXPECT_FALSE(downloader.download(server.url("/x"), nullptr, fastRequest()));
    EXPECT_FALSE(downloader.downloadAndWait(server.url("/x"), nullptr, nullptr));
    test::settle(100);
    EXPECT_EQ(doneSignals, 0);
    EXPECT_EQ(server.hits("/x"), 0);
}

TEST_F(HttpDownloaderTest, RelativeUrlResolvesAgainstBaseUrlAndSendsHeaders)
{
    // The trailing slash keeps repo as a directory, so "meta.json" resolves to /repo/meta.json.
    downloader.setBaseUrl(server.url("/repo/"));
    server.route("/repo/meta.json", [](const HttpRequest &, int) { return HttpScript::ok("{}"); });
    auto request = fastRequest();
    request.headers.insert("X-Token-Kind", "feed");
    // An opaque value that the resource must hand back unchanged.
    request.value = 42;
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, QUrl("meta.json"), &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(outcome.resource->url, server.url("/repo/meta.json"));
    EXPECT_EQ(outcome.resource->value, 42);
    EXPECT_EQ(target.data(), "{}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "GET");
    // The header is looked up by its lower-case name.
    EXPECT_EQ(requests[0].headers.value("x-token-kind"), "feed");
}

// Where a redirect points, relative to the server that sent it.
enum class Destination { SameOrigin, OtherHost, OtherPort };

struct CrossRedirectCase
{
    int status;
    Destination destination;
};

void PrintTo(const CrossRedirectCase &c, std::ostream *os)
{
    // Indexed by the enum's integer value, so the order must match Destination. Status 307 to
    // OtherHost prints "307OtherHost", which is also the instance name.
    const char *names[] = {"SameOrigin", "OtherHost", "OtherPort"};
    *os << c.status << names[int(c.destination)];
}

class RedirectedRequestTest : public HttpDownloaderTest, public ::testing::WithParamInterface<CrossRedirectCase>
{
protected:
    void SetUp() override
    {
        HttpDownloaderTest::SetUp();
        ASSERT_TRUE(otherHost.start(QHostAddress(QStringLiteral("127.0.0.2"))));
        ASSERT_TRUE(otherPort.start());
    }
    void TearDown() override
    {
        otherHost.stop();
        otherPort.stop();
        HttpDownloaderTest::TearDown();
    }

    // A second loopback address is a host of its own to the downloader.
    test::ScriptedHttpServer otherHost;
    test::ScriptedHttpServer otherPort;
};

// A POST carrying a password and an API key that is answered with a
// redirect: what reaches the server the redirect names.
TEST_P(RedirectedRequestTest, BodyMethodAndHeadersFollowTheRules)
{
    const CrossRedirectCase c = GetParam();
    // Picks the server that the redirect names; SameOrigin reuses the first server.
    test::ScriptedHttpServer &second = c.destination == Destination::OtherHost   ? otherHost
                                       : c.destination == Destination::OtherPort ? otherPort
                                                                                 : server;
    // The range asked for comes along, so the part is the answer.
    second.route("/target", [](const HttpRequest &request, int) {
        // Answering "no range" when Range was dropped makes the "arrived" check below also prove
        // that Range followed the redirect.
        if (!request.headers.contains("range"))
            return HttpScript::ok("no range");
        return HttpScript().head(206, 7, {{"Content-Range", "bytes 0-6/7"}}).write("arrived").close();
    });
    // SameOrigin gets a relative Location; the other destinations get absolute URLs.
    const QByteArray location = c.destination == Destination::SameOrigin
                                    ? QByteArray("/target")
                                    : second.url("/target").toString().toUtf8();
    server.route("/post", [location, status = c.status](const HttpRequest &, int) {
        return HttpScript::redirect(location, status);
    });

    const QByteArray body = "user=admin&password=hunter2";
    QBuffer data;
    data.setData(body);
    data.open(QIODevice::ReadOnly);
    // Headers fall into three groups checked below: credentials, the body's Content-Type, and
    // neutral headers that must follow every redirect.
    auto request = fastRequest();
    request.method = "POST";
    request.data = &data;
    request.headers.insert("Authorization", "Bearer secret-token");
    request.headers.insert("Proxy-Authorization", "Basic cHJveHk=");
    request.headers.insert("Cookie", "session=abc");
    request.headers.insert("X-Api-Key", "k-123");
    request.headers.insert("Content-Type", "application/x-www-form-urlencoded");
    request.headers.insert("Accept", "application/json");
    request.headers.insert("Accept-Encoding", "identity");
    request.headers.insert("User-Agent", "scanner/1");
    request.headers.insert("Range", "bytes=0-");
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, server.url("/post"), &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(target.data(), "arrived");
    const auto first = server.requests();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first[0].method, "POST");
    EXPECT_EQ(first[0].body, body);

    HttpRequest arrived;
    // The last request to /target on the destination is kept. For SameOrigin that list also holds
    // /post, which this filter skips.
    for (const HttpRequest &r : second.requests())
        if (r.path == "/target")
            arrived = r;
    ASSERT_EQ(arrived.path, "/target");

    const bool sameOrigin = c.destination == Destination::SameOrigin;
    // Only 307 and 308 to the same origin repeat the POST with its body and Content-Type. 301, 302
    // and 303, and every redirect leaving the origin, arrive as a GET without a body.
    const bool repeated = sameOrigin && (c.status == 307 || c.status == 308);
    EXPECT_EQ(arrived.method, repeated ? "POST" : "GET");
    EXPECT_EQ(arrived.body, repeated ? body : QByteArray());
    EXPECT_EQ(arrived.headers.contains("content-type"), repeated);
    // Credentials reach only the same origin; a different port counts as a different origin just
    // as a different host does.
    for (const char *name : {"authorization", "proxy-authorization", "cookie", "x-api-key"})
        EXPECT_EQ(arrived.headers.contains(name), sameOrigin) << name;
    EXPECT_EQ(arrived.headers.value("accept"), "application/json");
    EXPECT_EQ(arrived.headers.value("accept-encoding"), "identity");
    EXPECT_EQ(arrived.headers.value("user-agent"), "scanner/1");
    EXPECT_EQ(arrived.headers.value("range"), "bytes=0-");
}

INSTANTIATE_TEST_SUITE_P(
    StatusAndDestination, RedirectedRequestTest,
    ::testing::ValuesIn([] {
        std::vector<CrossRedirectCase> cases;
        for (int status : {301, 302, 303, 307, 308})
            for (Destination d : {Destination::SameOrigin, Destination::OtherHost, Destination::OtherPort})
                cases.push_back({status, d});
        return cases;
    }()),
    [](const ::testing::TestParamInfo<CrossRedirectCase> &info) {
        std::ostringstream name;
        PrintTo(info.param, &name);
        return name.str();
    });

// What one hop to another origin dropped does not come back when a later
// hop returns to the first server.
TEST_F(HttpDownloaderTest, CredentialsStayWithTheirHostAcrossRedirects)
{
    test::ScriptedHttpServer other;
    ASSERT_TRUE(other.start(QHostAddress(QStringLiteral("127.0.0.2"))));
    const QByteArray back = server.url("/back").toString().toUtf8();
    const QByteArray there = other.url("/there").toString().toUtf8();
    other.route("/there", [back](const HttpRequest &, int) { return HttpScript::redirect(back, 307); });
    // Chain: /same → /here on the same origin, /here → other's /there with 307, then back to /back
    // with 307, which answers "moved".
    server.route("/same", [](const HttpRequest &, int) { return HttpScript::redirect("/here"); });
    server.route("/here", [there](const HttpRequest &, int) { return HttpScript::redirect(there, 307); });
    server.route("/back", [](const HttpRequest &, int) { return HttpScript::ok("moved"); });
    auto request = fastRequest();
    request.headers.insert("Authorization", "Bearer secret-token");
    request.headers.insert("Cookie", "session=abc");
    request.headers.insert("X-Token-Kind", "feed");
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, server.url("/same"), &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(target.data(), "moved");
    const auto first = server.requests();
    // The first server sees /same, /here and /back in that order, and only the first two keep the
    // headers.
    ASSERT_EQ(first.size(), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(first[i].headers.value("authorization"), "Bearer secret-token");
        EXPECT_EQ(first[i].headers.value("cookie"), "session=abc");
        EXPECT_EQ(first[i].headers.value("x-token-kind"), "feed");
    }
    const auto moved = other.requests();
    ASSERT_EQ(moved.size(), 1);
    // /back is on the first server again but still lacks them: once a hop dropped them, they stay
    // dropped for the rest of the chain.
    for (const HttpRequest &r : {moved[0], first[2]}) {
        EXPECT_FALSE(r.headers.contains("authorization")) << r.path.constData();
        EXPECT_FALSE(r.headers.contains("cookie")) << r.path.constData();
        EXPECT_FALSE(r.headers.contains("x-token-kind")) << r.path.constData();
    }
}

// A HEAD asks for no body; a redirect must not turn it into a download.
TEST_F(HttpDownloaderTest, HeadStaysHeadAcrossARedirect)
{
    // A 301 may turn a POST into a GET; the check below requires a HEAD to stay a HEAD.
    server.route("/head", [](const HttpRequest &, int) { return HttpScript::redirect("/moved", 301); });
    server.route("/moved", [](const HttpRequest &, int) { return HttpScript().head(200, 0).close(); });
    auto request = fastRequest();
    request.method = "HEAD";
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, server.url("/head"), &target, request);

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].method, "HEAD");
}

TEST_F(HttpDownloaderTest, DownloadAndWaitReportsTheOutcome)
{
    server.route("/ok", [](const HttpRequest &, int) { return HttpScript::ok("content"); });
    server.route("/missing", [](const HttpRequest &, int) { return HttpScript::status(404, "no"); });
    QBuffer good;
    good.open(QIODevice::WriteOnly);
    QBuffer bad;
    bad.open(QIODevice::WriteOnly);
    // One request with no retries is reused for both calls, and a null request pointer is accepted
    // too.
    auto request = fastRequest(0);

    EXPECT_TRUE(downloader.downloadAndWait(server.url("/ok"), &good, &request));
    EXPECT_EQ(good.data(), "content");
    EXPECT_FALSE(downloader.downloadAndWait(server.url("/missing"), &bad, &request));
    EXPECT_TRUE(downloader.downloadAndWait(server.url("/ok"), &good, nullptr));
    // Downloads that were waited for emit no done signal.
    EXPECT_EQ(doneSignals, 0);
}

TEST_F(HttpDownloaderTest, StoppingReleasesAWaitingCaller)
{
    server.route("/hang", [](const HttpRequest &, int) { return HttpScript().hang(); });
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    vrk::DownloadRequest request;  // default stall timeout: far beyond the test
    std::atomic<int> result{-1};
    std::thread caller([&] { result = downloader.downloadAndWait(server.url("/hang"), &target, &request) ? 1 : 0; });
    // Polls up to 200 × 10 ms = 2 s for the request to arrive, so stop() lands on a running
    // transfer.
    for (int i = 0; i < 200 && server.hits("/hang") == 0; ++i)
        QThread::msleep(10);
    EXPECT_EQ(server.hits("/hang"), 1);
    downloader.stop();
    caller.join();
    // 0 rather than the initial -1 shows downloadAndWait returned false instead of staying
    // blocked.
    EXPECT_EQ(result, 0);
}

TEST_F(HttpDownloaderTest, DownloadedSizeOfARunningFile)
{
    server.route("/half", [](const HttpRequest &, int) {
        // 1000 bytes, then a 1.5 s pause. The poll of at most 100 × 10 ms = 1 s falls inside that
        // pause, while the file holds exactly 1000 bytes.
        return HttpScript().head(200, 2000).write(QByteArray(1000, 'h')).pause(1500).write(QByteArray(1000, 'h')).close();
    });
    const QString path = dir.filePath("part.bin");
    QFile target(path);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    vrk::DownloadRequest request;
    std::atomic<bool> ok{false};
    std::thread caller([&] { ok = downloader.downloadAndWait(server.url("/half"), &target, &request); });

    qint64 size = -1;
    for (int i = 0; i < 100 && size != 1000; ++i) {
        QThread::msleep(10);
        // A path spelled differently but naming the same file counts.
        size = downloader.downloadedSize(dir.path() + "/./sub/../part.bin");
    }
    EXPECT_EQ(size, 1000);
    // A path with no running download answers -1.
    EXPECT_EQ(downloader.downloadedSize(dir.filePath("other.bin")), -1);
    caller.join();
    EXPECT_TRUE(ok);
}

// The three ways the downloader's thread can be not running.
enum class Stopped { NeverStarted, Stopped, LoopEnded };

struct StoppedCase
{
    const char *name;
    Stopped how;
};

void PrintTo(const StoppedCase &c, std::ostream *out)
{
    *out << c.name;
}

// Not built on the fixture: each case makes its own downloader so that it can leave it unstarted
// or stopped.
class StoppedDownloaderTest : public ::testing::TestWithParam<StoppedCase>
{
};

// A caller from another thread gets -1 at once whenever the downloader's
// thread does not run.
TEST_P(StoppedDownloaderTest, DownloadedSizeAnswersAtOnce)
{
    vrk::HttpDownloader downloader;
    if (GetParam().how == Stopped::Stopped) {
        downloader.start();
        ASSERT_TRUE(downloader.stop());
    } else if (GetParam().how == Stopped::LoopEnded) {
        downloader.start();
        // Ends the loop without an interruption request, as a failed slot does.
        downloader.quit();
        ASSERT_TRUE(downloader.wait(20000));
    }
    qint64 size = 0;
    // test::answersAtOnce fails the assertion if the call blocks.
    ASSERT_TRUE(test::answersAtOnce(downloader, [&] { size = downloader.downloadedSize(QStringLiteral("/tmp/x")); }))
        << "the caller waited for a stopped downloader";
    EXPECT_EQ(size, -1);
}

INSTANTIATE_TEST_SUITE_P(Downloader, StoppedDownloaderTest,
                         ::testing::Values(StoppedCase{"NeverStarted", Stopped::NeverStarted},
                                           StoppedCase{"Stopped", Stopped::Stopped},
                                           StoppedCase{"LoopEnded", Stopped::LoopEnded}),
                         [](const ::testing::TestParamInfo<StoppedCase> &info) {
                             return std::string(info.param.name);
                         });

// Asks for a size from another thread once its loop has ended, as a caller
// that passed its checks just before would.
class LateAskingDownloader : public vrk::HttpDownloader
{
public:
    // Stops the thread in the destructor before the object goes away.
    ~LateAskingDownloader() override { stop(); }

    // Atomic because the std::async thread writes them and the test thread reads them.
    std::atomic<bool> answered{false};
    std::atomic<qint64> answer{0};

protected:
    // Runs the base cleanup first, then asks from another thread, waiting at most 10 s so that a
    // blocking call shows up as a failed expectation rather than a hang. A future from std::async
    // blocks in its destructor until the task ends, so an unanswered call has to be freed before
    // cleanup returns.
    void cleanup() override
    {
        HttpDownloader::cleanup();
        auto asked = std::async(std::launch::async, [this] { answer = downloadedSize(QStringLiteral("/tmp/x")); });
        answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Frees a caller left waiting for a call this loop never runs.
        if (!answered)
            QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    }
};

TEST(StoppingDownloader, DownloadedSizeAskedAfterTheLoopEndedAnswersAtOnce)
{
    LateAskingDownloader late;
    late.start();
    // quit ends the loop without the interruption request that stop() sends, so only cleanup's
    // late question is exercised. The 30 s wait bounds the test.
    late.quit();
    ASSERT_TRUE(late.wait(30000));
    EXPECT_TRUE(late.answered) << "the caller waited for a loop that had ended";
    EXPECT_EQ(late.answer, -1);
}

} // namespace
