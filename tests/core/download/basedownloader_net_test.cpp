// The file download thread against scripted loopback servers: redirects,
// stalls, sizes, refused addresses, credentials, cancels and time limits.
#include "core/download/basedownloader.h"
#include "download_recorder.h"

#include "support/gzip_zeros.h"
#include "support/log_capture.h"
#include "support/owner_thread.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWaitCondition>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

namespace {

using test::HttpRequest;
using test::HttpScript;
using test::RecordingDownloader;
using vrk::core::DownloadTarget;
using vrk::core::DownloadTask;

// Upper bound for every wait here, so a download that never ends fails its test instead of hanging
// the suite.
constexpr int kWaitMs = test::kDownloadWaitMs;
// Stall interval given to the tasks that test stalls; the scripts pause 200 ms or drip every 50 ms
// against it.
constexpr int kStallMs = 200;

// Builds size lowercase letters, position i getting letter (7i mod 26): i=4 gives 28 mod 26 = 2,
// so 'c'. Since 7 and 26 share no factor, all 26 letters come before the run repeats, so a
// shifted, cut or doubled body rarely equals kBody by chance.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i * 7 % 26);
    return bytes;
}

// Each test gets a fresh temporary directory, three loopback servers and a started downloader
// thread; TearDown stops the downloader before the servers it talks to.
class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        // A second loopback address makes this server a different host for the credential rows,
        // while elsewhere differs from server only by its port.
        ASSERT_TRUE(other.start(QHostAddress(QStringLiteral("127.0.0.2"))));
        ASSERT_TRUE(elsewhere.start());
        downloader.start();
    }
    void TearDown() override
    {
        downloader.stop();
        server.stop();
        other.stop();
        elsewhere.stop();
    }

    // Starts the task and waits for its end.
    bool run(DownloadTask &task)
    {
        // Only the task's address travels through the signal, so the task must outlive the wait;
        // callers assert on what waitFinished returns.
        emit downloader.startDownload_signal(&task);
        return downloader.waitFinished(&task);
    }

    // Entries with the given log id, in the order captured; the tests count them to check how
    // often each line was told.
    QVector<test::LogEntry> logged(quint64 id) const
    {
        QVector<test::LogEntry> found;
        for (const auto &entry : capture.entries())
            if (entry.id == id)
                found << entry;
        return found;
    }

    // A file that cannot be opened reads as a marker text, so it never equals an expected body,
    // not even an expected empty one.
    static QByteArray fileContent(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    test::LogCapture capture;
    QTemporaryDir dir;
    test::ScriptedHttpServer server;
    test::ScriptedHttpServer other;  // another host: 127.0.0.2
    test::ScriptedHttpServer elsewhere;  // another port of the first one's host
    RecordingDownloader downloader;
};

// ---- one download from start to end ----------------------------------------

enum class Device { File, Buffer, ReadOnlyFile, ShortWrites };

// Takes only a part of each write, as a full disk does.
class ShortWriteDevice : public QIODevice
{
protected:
    // Refusing reads is enough, as this device is only ever written.
    qint64 readData(char *, qint64) override { return -1; }
    // Takes at most 16 bytes per write, so a 3000-byte write comes back with 16 taken;
    // PartlyTakenWriteIsAWriteError expects that to end the download as a write error.
    qint64 writeData(const char *, qint64 size) override { return qMin<qint64>(size, 16); }
};

// The fixture's servers by reference, handed to the table's lambdas, which are built statically
// and cannot reach the fixture.
struct Servers
{
    test::ScriptedHttpServer &main;
    test::ScriptedHttpServer &other;
    test::ScriptedHttpServer &elsewhere;
};

// One download scenario. routes may be null when no server is asked; setup is called for every row
// and sets the target URL. An unset content means the target is not read back, while an empty
// QByteArray means it must end empty. logCounts checks only the ids listed, and check, when set,
// runs after all other checks.
struct DownloadCase
{
    const char *name;
    std::function<void(Servers &)> routes;
    std::function<void(Servers &, DownloadTask &, DownloadTarget &)> setup;
    Device device;
    int status;
    const char *statusText;
    std::optional<QByteArray> content;  // what the target holds at the end
    QMap<quint64, int> logCounts;       // exactly this many lines of each id
    std::function<void(Servers &, const DownloadTarget &)> check;
};

// Lets googletest print a row by its name instead of the raw bytes of a struct holding
// std::function members.
void PrintTo(const DownloadCase &c, std::ostream *os) { *os << c.name; }

// 3000 bytes of pattern(); the rows cut their parts, halves and lengths from this same value.
const QByteArray kBody = pattern(3000);

// Aims the target at path on the main server; the unused task parameter only makes the signature
// fit DownloadCase::setup.
void startAt(Servers &s, DownloadTask &, DownloadTarget &target, const QString &path)
{
    target.url = s.main.url(path);
}

// A gzip stream of zeros, sent labelled as gzip. Rows using it pass only if the downloader refuses
// it and writes nothing, leaving the target empty. Their redirect line (4173) shows the hop to
// elsewhere was followed.
const QByteArray kGibibyteOfZeros = test::gzipOfZeros(1024);
const QList<QPair<QByteArray, QByteArray>> kGzip = {{"Content-Encoding", "gzip"}};

// "/moved" on the main server redirects to "/answer" on another port of its
// host, which gives answer.
std::function<void(Servers &)> movedElsewhere(std::function<HttpScript()> answer)
{
    // The elsewhere URL exists only once that server has started, so it is read when the routes
    // are installed, not when the table is built. answer() runs once here, and the same script is
    // replayed on every hit.
    return [answer](Servers &s) {
        const QByteArray to = s.elsewhere.url("/answer").toEncoded();
        s.main.route("/moved", [to](const HttpRequest &, int) { return HttpScript::redirect(to); });
        const HttpScript script = answer();
        s.elsewhere.route("/answer", [script](const HttpRequest &, int) { return script; });
    };
}

void startMoved(Servers &s, DownloadTask &task, DownloadTarget &target)
{
    startAt(s, task, target, "/moved");
}

// "/unasked" on the main server gives the answer of test::unaskedAnswers()
// at index, for kBody at its own address.
std::function<void(Servers &)> unasked(int index)
{
    // The URL is read at route time for the same reason as in movedElsewhere; the answer's script
    // gets kBody and this address, so an answer can name its own URL.
    return [index](Servers &s) {
        const QByteArray url = s.main.url("/unasked").toEncoded();
        const test::UnaskedAnswer answer = test::unaskedAnswers().at(index);
        s.main.route("/unasked", [answer, url](const HttpRequest &, int) { return answer.script(kBody, url); });
    };
}

void startUnasked(Servers &s, DownloadTask &task, DownloadTarget &target)
{
    startAt(s, task, target, "/unasked");
}

// The first try stops after a part of the body; the second brings it whole.
void stallOnceThenWhole(Servers &s)
{
    // Hits count from 1, as hit > 1 picks the retry. The first try gets 610 of the announced 3000
    // bytes, with a 200 ms pause after 600, and then nothing; every later try gets the whole body.
    s.main.route("/slow", [](const HttpRequest &, int hit) {
        if (hit > 1)
            return HttpScript::ok(kBody);
        return HttpScript().head(200, kBody.size()).write(kBody.left(600)).pause(200).write(kBody.mid(600, 10)).hang();
    });
}

void startSlow(Servers &s, DownloadTask &task, DownloadTarget &target)
{
    startAt(s, task, target, "/slow");
    // The short interval makes the hanging first try end as a stall and be retried within the
    // test's wait.
    task.stallIntervalMs = kStallMs;
}

// Each row runs through DownloadCaseTest below with a fresh fixture.
const DownloadCase kDownloadCases[] = {
    {"FifthRedirectEndsAtTheLimit",
     [](Servers &s) {
         s.main.route("/final", [](const HttpRequest &, int) { return HttpScript::ok(kBody); });
         s.main.route("/hop", [](const HttpRequest &request, int) {
             // The path holds the query, so "/hop?n=3" splits to "3" and redirects to "/hop?n=4".
             // Every hop names a new URL, so only the redirect limit can end the chain.
             const int n = request.path.split('=').value(1).toInt();
             return HttpScript::redirect("/hop?n=" + QByteArray::number(n + 1));
         });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/hop?n=0"); },
     Device::File, vrk::core::DownloadFailed, "Reach redirect limit", QByteArray(), {{4173, 5}, {4159, 1}, {4156, 5}},
     [](Servers &s, const DownloadTarget &o) {
         // The hops n=0 to n=4 were fetched, and the redirect to n=5 was not followed. The target
         // keeps the last URL it did follow. This matches the five lines each of ids 4156 and 4173
         // and the one of 4159 listed above.
         EXPECT_EQ(s.main.hits("/hop"), 5);
         EXPECT_EQ(s.main.hits("/final"), 0);
         EXPECT_EQ(o.url, s.main.url("/hop?n=4"));
     }},
    {"SizeComesFromTheFinalAnswerOnly",
     [](Servers &s) {
         s.main.route("/moved", [](const HttpRequest &, int) {
             // The redirect carries a 40-byte body with its own length; expectedSize must end as
             // /file's 3000, not 40.
             return HttpScript().head(302, 40, {{"Location", "/file"}}).write(QByteArray(40, 'r'));
         });
         s.main.route("/file", [](const HttpRequest &, int) { return HttpScript::ok(kBody); });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/moved"); },
     Device::File, vrk::core::DownloadSuccess, "", kBody, {{4173, 1}},
     [](Servers &, const DownloadTarget &o) { EXPECT_EQ(o.expectedSize, kBody.size()); }},
    {"DripFeedIsAStallEveryTry",
     [](Servers &s) {
         s.main.route("/drip", [](const HttpRequest &, int) {
             // Announces 100000 bytes, then sends 8 bytes every 50 ms for about 2 s before
             // hanging. Bytes arrive well inside each 200 ms interval, yet every try still ends as
             // a stall: four tries in all, after which the task fails.
             HttpScript script = HttpScript().head(200, 100000);
             for (int i = 0; i < 40; ++i)
                 script.write(QByteArray(8, 'd')).pause(50);
             return script.hang();
         });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) {
         startAt(s, task, target, "/drip");
         task.stallIntervalMs = kStallMs;
     },
     Device::File, vrk::core::DownloadFailed, "Server took too long to respond", std::nullopt,
     {{4160, 4}, {4161, 1}, {4156, 4}},
     [](Servers &s, const DownloadTarget &) { EXPECT_EQ(s.main.hits("/drip"), 4); }},
    {"StallThenWholeBodyIntoAFile",
     stallOnceThenWhole, startSlow,
     Device::File, vrk::core::DownloadSuccess, "", kBody, {{4160, 1}, {4161, 0}},
     [](Servers &s, const DownloadTarget &o) {
         // Two hits: the stalled try and the retry. written is 3000, not 3000 plus the first try's
         // 610, so the retry starts both the count and the file over, as the content check
         // confirms.
         EXPECT_EQ(s.main.hits("/slow"), 2);
         EXPECT_EQ(o.written, kBody.size());
     }},
    {"StallThenWholeBodyIntoABuffer",
     stallOnceThenWhole, startSlow,
     Device::Buffer, vrk::core::DownloadSuccess, "", kBody, {{4160, 1}}, nullptr},
    {"LongerThanTheExpectedSize",
     [](Servers &s) {
         // Eleven bytes against the expected size of 10 set below; the extra byte makes it a write
         // error.
         s.main.route("/eleven", [](const HttpRequest &, int) { return HttpScript::ok("0123456789A"); });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) {
         startAt(s, task, target, "/eleven");
         target.expectedSize = 10;
     },
     Device::File, vrk::core::DownloadFailed, "Data writing error", std::nullopt, {{4157, 1}}, nullptr},
    {"PartlyTakenWriteIsAWriteError",
     [](Servers &s) { s.main.route("/file", [](const HttpRequest &, int) { return HttpScript::ok(kBody); }); },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/file"); },
     Device::ShortWrites, vrk::core::DownloadFailed, "Data writing error", std::nullopt, {{4157, 1}}, nullptr},
    {"ShortOfTheAnnouncedSize",
     [](Servers &s) {
         s.main.route("/short", [](const HttpRequest &, int) {
             // Announces 3000 bytes, sends 1000 and closes; the short body must fail as a
             // connection error, never end as a finished file.
             return HttpScript().head(200, kBody.size()).write(kBody.left(1000)).close();
         });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/short"); },
     Device::File, vrk::core::DownloadFailed, "Connection error", std::nullopt, {}, nullptr},
    {"NotFoundWritesNothing",
     [](Servers &s) {
         // Besides the status, the row expects an empty target, so the error page's body is not
         // written.
         s.main.route("/missing",
                      [](const HttpRequest &, int) { return HttpScript::status(404, "no such file here"); });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/missing"); },
     Device::File, vrk::core::DownloadFailed, "HTTP status 404", QByteArray(), {}, nullptr},
    {"EncodedAnswerIsRefusedNotTakenAsAnEmptyFile",
     [](Servers &s) {
         s.main.route("/gzip", [](const HttpRequest &, int) {
             // The body is plain kBody labelled as gzip. The task's own Accept-Encoding: gzip is
             // replaced, as the check below shows, and the labelled answer is still refused with
             // an empty target.
             return HttpScript().head(200, -1, {{"Content-Encoding", "gzip"}}).write(kBody).close();
         });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) {
         startAt(s, task, target, "/gzip");
         task.headers = {{"Accept-Encoding", "gzip"}};
     },
     Device::File, vrk::core::DownloadFailed, "Connection error", QByteArray(), {{4166, 1}, {4156, 1}},
     [](Servers &s, const DownloadTarget &) {
         // Qt may send a request once more on its own; each asked for identity.
         const auto requests = s.main.requests();
         // At least one request must have arrived, or the loop below would pass without checking
         // anything.
         ASSERT_FALSE(requests.isEmpty());
         for (const auto &request : requests)
             EXPECT_EQ(request.headers.value("accept-encoding"), "identity");
     }},
    // A file that did not come whole never reaches a scan as a file.
    {"GzipOfAGibibyteBehindARedirectToAnotherPort",
     movedElsewhere(
         [] { return HttpScript().head(200, kGibibyteOfZeros.size(), kGzip).write(kGibibyteOfZeros).close(); }),
     startMoved, Device::File, vrk::core::DownloadFailed, "Connection error", QByteArray(), {{4166, 1}, {4173, 1}},
     [](Servers &, const DownloadTarget &) { ASSERT_FALSE(kGibibyteOfZeros.isEmpty()); }},
    {"GzipWithAnEmptyBodyBehindARedirectToAnotherPort",
     movedElsewhere([] { return HttpScript().head(200, 0, kGzip).close(); }), startMoved, Device::File,
     vrk::core::DownloadFailed, "Connection error", QByteArray(), {{4166, 1}}, nullptr},
    {"ShortBodyBehindARedirectToAnotherPort",
     movedElsewhere([] { return HttpScript().head(200, kBody.size()).write(kBody.left(1000)).close(); }), startMoved,
     Device::File, vrk::core::DownloadFailed, "Connection error", std::nullopt, {}, nullptr},
    {"WholeAnswerBehindARedirectToAnotherPort", movedElsewhere([] { return HttpScript::ok(kBody); }), startMoved,
     Device::File, vrk::core::DownloadSuccess, "", kBody, {{4166, 0}}, nullptr},
    // Whole answers that are not the file: each fails by its status, told
    // once, and nothing of its body (the file itself, for the redirect)
    // reaches the target.
    {"PartialContentNotAskedFor", unasked(0), startUnasked, Device::File, vrk::core::DownloadFailed,
     "HTTP status 206", QByteArray(), {{4166, 1}}, nullptr},
    {"NoContent", unasked(1), startUnasked, Device::File, vrk::core::DownloadFailed, "HTTP status 204", QByteArray(),
     {{4166, 1}}, nullptr},
    {"RedirectToItselfWithTheFile", unasked(2), startUnasked, Device::File, vrk::core::DownloadFailed,
     "HTTP status 302", QByteArray(), {{4166, 1}, {4159, 0}, {4173, 0}}, nullptr},
    {"PartialContentBehindARedirectToAnotherPort",
     movedElsewhere([] { return test::unaskedAnswers().at(0).script(kBody, {}); }), startMoved, Device::File,
     vrk::core::DownloadFailed, "HTTP status 206", QByteArray(), {{4166, 1}, {4173, 1}}, nullptr},
    {"WholeUntilTheCloseBehindARedirectToAnotherPort", movedElsewhere([] { return test::untilClose(kBody); }),
     startMoved, Device::File, vrk::core::DownloadSuccess, "", kBody, {{4166, 0}}, nullptr},
    // A part is the file when the task's headers asked for one.
    {"PartAskedForIsTheFile", unasked(0),
     [](Servers &s, DownloadTask &task, DownloadTarget &target) {
         startAt(s, task, target, "/unasked");
         // Asking for bytes 0-1499 turns the same 206 answer that PartialContentNotAskedFor
         // refuses into the expected file: 1500 bytes, kBody.size() / 2.
         task.headers = {{"Range", "bytes=0-1499"}};
     },
     Device::File, vrk::core::DownloadSuccess, "", kBody.left(kBody.size() / 2), {{4166, 0}}, nullptr},
    {"FileAddressIsRefused", nullptr,
     [](Servers &, DownloadTask &, DownloadTarget &target) { target.url = QUrl::fromLocalFile("/etc/hostname"); },
     Device::File, vrk::core::DownloadFailed, "Connection error", QByteArray(), {{4166, 1}, {4156, 0}}, nullptr},
    {"RedirectToAFileAddressIsRefused",
     [](Servers &s) {
         // A server-sent redirect to a local file. Here one try starts (one 4156 line) before the
         // hop is refused. In the row above, a local-file URL given directly is refused before any
         // try is logged. Both end with a connection error and an empty target.
         s.main.route("/local", [](const HttpRequest &, int) { return HttpScript::redirect("file:///etc/hostname"); });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/local"); },
     Device::File, vrk::core::DownloadFailed, "Connection error", QByteArray(), {{4166, 1}, {4156, 1}}, nullptr},
    {"UnwritableTargetSendsNoRequest",
     [](Servers &s) { s.main.route("/file", [](const HttpRequest &, int) { return HttpScript::ok(kBody); }); },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) { startAt(s, task, target, "/file"); },
     Device::ReadOnlyFile, vrk::core::DownloadFailed, "Data writing error", QByteArray(), {{4157, 1}, {4156, 0}},
     [](Servers &s, const DownloadTarget &) { EXPECT_EQ(s.main.hits("/file"), 0); }},
    {"CredentialsStayOnTheirHost",
     [](Servers &s) {
         // Same host and port, so the redirect keeps every header.
         s.main.route("/start", [](const HttpRequest &, int) { return HttpScript::redirect("/land"); });
         s.main.route("/land", [](const HttpRequest &, int) { return HttpScript::ok(kBody); });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) {
         startAt(s, task, target, "/start");
         task.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Trace", "7"}};
     },
     Device::File, vrk::core::DownloadSuccess, "", kBody, {},
     [](Servers &s, const DownloadTarget &) {
         const auto requests = s.main.requests();
         // The first request and the one after the redirect; the second still carries
         // Authorization and Cookie.
         ASSERT_EQ(requests.size(), 2);
         EXPECT_EQ(requests[1].headers.value("authorization"), "Bearer secret");
         EXPECT_EQ(requests[1].headers.value("cookie"), "session=1");
     }},
    {"CredentialsDroppedForAnotherHost",
     [](Servers &s) {
         const QByteArray away = s.other.url("/land").toEncoded();
         s.main.route("/start", [away](const HttpRequest &, int) { return HttpScript::redirect(away); });
         s.other.route("/land", [](const HttpRequest &, int) { return HttpScript::ok(kBody); });
     },
     [](Servers &s, DownloadTask &task, DownloadTarget &target) {
         startAt(s, task, target, "/start");
         // The proxy header is given in lower case, so the dropping must match header names
         // whatever their case.
         task.headers = {{"Authorization", "Bearer secret"},
                         {"proxy-authorization", "Basic c2VjcmV0"},
                         {"Cookie", "session=1"},
                         {"X-Trace", "7"}};
     },
     Device::File, vrk::core::DownloadSuccess, "", kBody, {},
     [](Servers &s, const DownloadTarget &) {
         ASSERT_EQ(s.main.requests().size(), 1);
         EXPECT_EQ(s.main.requests()[0].headers.value("authorization"), "Bearer secret");
         const auto requests = s.other.requests();
         ASSERT_EQ(requests.size(), 1);
         // Recorded header names are lower case, as the lookups throughout show. Authorization,
         // proxy authorization and cookies are dropped for the new host, while an ordinary header
         // such as X-Trace is kept.
         EXPECT_FALSE(requests[0].headers.contains("authorization"));
         EXPECT_FALSE(requests[0].headers.contains("proxy-authorization"));
         EXPECT_FALSE(requests[0].headers.contains("cookie"));
         EXPECT_EQ(requests[0].headers.value("x-trace"), "7");
     }},
};

// The fixture plus a table row, so each row gets its own servers, directory and downloader.
class DownloadCaseTest : public DownloaderTest, public ::testing::WithParamInterface<DownloadCase>
{
};

TEST_P(DownloadCaseTest, EndsWithTheExpectedOutcome)
{
    const DownloadCase &c = GetParam();
    Servers servers{server, other, elsewhere};
    // Rows that ask no server leave routes null.
    if (c.routes)
        c.routes(servers);

    const QString path = dir.filePath("target.bin");
    QFile file(path);
    QBuffer buffer;
    ShortWriteDevice shortWrites;
    DownloadTarget target;
    // The target's device follows the row: a buffer, a device taking only 16 bytes per write, or a
    // file in the temporary directory.
    if (c.device == Device::Buffer) {
        ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
        target.device = &buffer;
    } else if (c.device == Device::ShortWrites) {
        ASSERT_TRUE(shortWrites.open(QIODevice::WriteOnly));
        target.device = &shortWrites;
    } else {
        if (c.device == Device::ReadOnlyFile) {
            // Created writable first so the file exists, then reopened read-only, giving an
            // existing target the downloader cannot write.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.close();
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        } else {
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        }
        target.device = &file;
    }
    DownloadTask task;
    task.dataId = QStringLiteral("data-1");
    task.target = &target;
    // setup runs after the device is chosen, so it may still change the target, such as its
    // expected size.
    c.setup(servers, task, target);

    // The log so far is printed with a failure here, as with the checks below.
    ASSERT_TRUE(run(task)) << qPrintable(capture.joined());
    EXPECT_EQ(target.status, c.status) << qPrintable(capture.joined());
    EXPECT_EQ(target.statusText, QString::fromLatin1(c.statusText));
    // Whatever the outcome, the downloader must have dropped its reply by the time the task ends.
    EXPECT_EQ(task.reply, nullptr);
    if (c.content) {
        // Closed before reading so every write is flushed; files are read back through their path,
        // the way another reader would see them.
        file.close();
        const QByteArray content = c.device == Device::Buffer ? buffer.data() : fileContent(path);
        // Sizes are compared first so a mismatch prints two numbers; EXPECT_TRUE on the bodies
        // avoids dumping 3000 bytes twice.
        EXPECT_EQ(content.size(), c.content->size());
        EXPECT_TRUE(content == *c.content);
    }
    for (auto it = c.logCounts.cbegin(); it != c.logCounts.cend(); ++it)
        EXPECT_EQ(logged(it.key()).size(), it.value()) << it.key() << "\n" << qPrintable(capture.joined());
    // Every line the downloader tells, of any id, belongs to the core.network category.
    for (const auto &entry : capture.entries())
        EXPECT_EQ(entry.category, "core.network") << entry.id;
    // Lines of id 4157, told in the write-error rows, name the target's path for file targets and
    // leave it empty for the buffer and the short-writing device.
    for (const auto &entry : logged(4157))
        EXPECT_EQ(entry.field("path"), c.device == Device::File || c.device == Device::ReadOnlyFile ? path : QString());
    if (c.check)
        c.check(servers, target);
    // finishedCount counts ends that waitFinished has not yet taken, as the wait loop in the cut
    // test relies on; after the wait above, any count left is a second end.
    EXPECT_EQ(downloader.finishedCount(&task), 0) << "ended twice";
}

INSTANTIATE_TEST_SUITE_P(Downloads, DownloadCaseTest, ::testing::ValuesIn(kDownloadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- log lines ---------------------------------------------------------------

// The close comes once the first bytes are in the file: a file that did not
// come whole is a failed download, never one to scan.
TEST_F(DownloaderTest, CutAfterTheFirstBytesWereWrittenFailsTheFile)
{
    Servers servers{server, other, elsewhere};
    // waitFor("cut") holds the script after 600 of 3000 bytes until the test opens "cut", so the
    // close comes at a known point.
    movedElsewhere([] { return HttpScript().head(200, kBody.size()).write(kBody.left(600)).waitFor("cut").close(); })(
        servers);
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    DownloadTarget target;
    target.device = &buffer;
    DownloadTask task;
    task.dataId = QStringLiteral("cut");
    task.target = &target;
    startMoved(servers, task, target);

    emit downloader.startDownload_signal(&task);
    // Bounded: the download writes its 600 bytes or ends.
    for (int i = 0; i < kWaitMs / 10 && downloader.finishedCount(&task) == 0; ++i) {
        {
            // written is shared with the download's thread, so it is read under the target's lock.
            QReadLocker lock(target.lock);
            if (target.written == 600)
                break;
        }
        QThread::msleep(10);
    }
    // Releases the held script, which closes the connection short of the announced size.
    elsewhere.open("cut");
    ASSERT_TRUE(downloader.waitFinished(&task)) << qPrintable(capture.joined());
    EXPECT_EQ(target.status, vrk::core::DownloadFailed);
    EXPECT_EQ(target.statusText, "Connection error");
    // The 600 bytes already written stay in the buffer; the failed status, not an emptied target,
    // marks the file as not whole.
    EXPECT_EQ(buffer.data(), kBody.left(600));
    // Told by Qt or by the transfer, once.
    EXPECT_EQ(logged(4166).size(), 1);
}

TEST_F(DownloaderTest, LogLinesNameTheFieldsAndHideThePassword)
{
    // /hop and /file both redirect, so with a limit of 2 the chain ends on the limit before /end
    // is asked for.
    server.route("/hop", [](const HttpRequest &, int) { return HttpScript::redirect("/file"); });
    server.route("/file", [](const HttpRequest &, int) { return HttpScript::redirect("/end"); });
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    DownloadTarget target;
    target.device = &buffer;
    target.url = server.url("/hop");
    // The password must appear in no log line, while the user name stays in the logged URLs.
    target.url.setUserInfo(QStringLiteral("scanner:hunter2"));
    DownloadTask task;
    task.target = &target;
    task.redirectLimit = 2;
    ASSERT_TRUE(run(task));
    EXPECT_EQ(target.statusText, "Reach redirect limit");

    EXPECT_FALSE(capture.joined().contains("hunter2")) << qPrintable(capture.joined());
    const auto start = logged(4156);
    // Two tries were started, for /hop and /file; the redirect to /end was told but not followed.
    ASSERT_EQ(start.size(), 2);
    EXPECT_EQ(start[0].level, Log::LevelInfo);
    EXPECT_EQ(start[0].message, "Downloading file to scan");
    // The expected URL is built by inserting "scanner@" after the scheme's "//": the user kept,
    // the password gone.
    EXPECT_EQ(start[0].field("url"), server.url("/hop").toString().replace("//", "//scanner@"));
    const auto redirect = logged(4173);
    ASSERT_EQ(redirect.size(), 2);
    EXPECT_EQ(redirect[0].level, Log::LevelDebug);
    EXPECT_TRUE(redirect[0].field("to").endsWith("/file"));
    const auto limit = logged(4159);
    ASSERT_EQ(limit.size(), 1);
    EXPECT_EQ(limit[0].level, Log::LevelWarning);
    EXPECT_EQ(limit[0].field("count"), "1");
}

TEST_F(DownloaderTest, NetworkErrorTextHidesThePassword)
{
    server.route("/missing", [](const HttpRequest &, int) { return HttpScript::status(404, "no such file here"); });
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    DownloadTarget target;
    target.device = &buffer;
    target.url = server.url("/missing");
    target.url.setUserInfo(QStringLiteral("scanner:hunter2"));
    DownloadTask task;
    task.target = &target;
    ASSERT_TRUE(run(task));
    EXPECT_EQ(target.statusText, "HTTP status 404");

    EXPECT_FALSE(capture.joined().contains("hunter2")) << qPrintable(capture.joined());
    const auto error = capture.find(4166);
    ASSERT_TRUE(error) << qPrintable(capture.joined());
    // The error field carries the name of Qt's network error for a 404, and its details quote the
    // URL without the password.
    EXPECT_EQ(error->field("error"), "ContentNotFoundError");
    EXPECT_TRUE(error->field("errorDetails").contains(server.url("/missing").toString().replace("//", "//scanner@")))
        << qPrintable(error->field("errorDetails"));
}

// ---- cancels -----------------------------------------------------------------

TEST_F(DownloaderTest, CancelEndsOnlyTheRunningTaskOfThatDataId)
{
    server.route("/hang", [](const HttpRequest &, int) {
        return HttpScript().head(200, 100000).write(QByteArray(100, 'h')).hang();
    });

    // Refused for an empty id, for an id with no running task, and on a downloader whose thread
    // never started.
    EXPECT_FALSE(downloader.cancelDownload(QString()));
    EXPECT_FALSE(downloader.cancelDownload(QStringLiteral("nobody")));
    RecordingDownloader stopped;
    EXPECT_FALSE(stopped.cancelDownload(QStringLiteral("scan-1")));

    // From another thread through the blocking signal, and from the
    // downloader's own thread, where that signal would never return.
    for (const bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread ? "own thread" : "other thread");
        // Hits before this round, since both rounds share the route.
        const int before = server.hits("/hang");
        QBuffer buffer;
        ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
        DownloadTarget target;
        target.device = &buffer;
        target.url = server.url("/hang");
        DownloadTask task;
        task.dataId = QStringLiteral("scan-1");
        task.target = &target;
        emit downloader.startDownload_signal(&task);
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + kWaitMs;
        // The cancel only means something once the request has reached the server; polling the hit
        // count bounds this wait by kWaitMs.
        while (server.hits("/hang") == before && QDateTime::currentMSecsSinceEpoch() < deadline)
            QThread::msleep(5);
        ASSERT_EQ(server.hits("/hang"), before + 1);

        // A data id with no running task is refused, and scan-1 keeps running, as the cancel below
        // succeeds.
        EXPECT_FALSE(downloader.cancelDownload(QStringLiteral("scan-2")));
        bool cancelled = false;
        if (ownThread) {
            // Blocks until the lambda has run on the downloader's thread, so cancelled is set
            // before it is read.
            QMetaObject::invokeMethod(
                &downloader, [&] { cancelled = downloader.cancelDownload(QStringLiteral("scan-1")); },
                Qt::BlockingQueuedConnection);
        } else {
            cancelled = downloader.cancelDownload(QStringLiteral("scan-1"));
        }
        EXPECT_TRUE(cancelled);
        ASSERT_TRUE(downloader.waitFinished(&task));
        // A cancel ends with its own status and no status text.
        EXPECT_EQ(target.status, vrk::core::DownloadCancelled);
        EXPECT_EQ(target.statusText, QString());
        // An ended task is no longer running.
        EXPECT_FALSE(downloader.cancelDownload(QStringLiteral("scan-1")));
    }
    const auto cancels = logged(4163);
    // One cancel line per round, told at debug level with the data id.
    ASSERT_EQ(cancels.size(), 2) << qPrintable(capture.joined());
    EXPECT_EQ(cancels[0].field("dataId"), "scan-1");
    EXPECT_EQ(cancels[0].level, Log::LevelDebug);
}

// ---- the stop path -----------------------------------------------------------

// Once its loop has ended, cancels from another thread, as a canceller that
// passed its checks just before would.
class LateCancelDownloader : public RecordingDownloader
{
public:
    // answer starts true, so a false value proves cancelDownload really returned and answered no.
    std::atomic<bool> answered{false};
    std::atomic<bool> answer{true};

protected:
    // Runs after the base cleanup, with the downloader's loop already over, and calls
    // cancelDownload from a plain std::thread.
    void cleanup() override
    {
        RecordingDownloader::cleanup();
        // The canceller reaches the local mutex and condition by reference; the join below keeps
        // them alive until it has finished.
        QMutex mutex;
        QWaitCondition done;
        std::thread canceller([&] {
            answer = cancelDownload(QStringLiteral("scan-1"));
            QMutexLocker lock(&mutex);
            answered = true;
            done.wakeAll();
        });
        {
            QMutexLocker lock(&mutex);
            // Waits at most kWaitMs, waking every 100 ms to recheck, so a canceller stuck on the
            // stopped thread leaves answered false rather than hanging the test.
            const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + kWaitMs;
            while (!answered && QDateTime::currentMSecsSinceEpoch() < deadline)
                done.wait(&mutex, 100);
        }
        // A canceller left waiting for a call this loop never runs is freed here.
        if (!answered)
            QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
        // Without the removal above, this join could block for good on a canceller still waiting
        // for its call.
        canceller.join();
    }
};

TEST_F(DownloaderTest, CancelAfterTheLoopEndedAnswersFalse)
{
    LateCancelDownloader late;
    late.start();
    // Ends the loop without an interruption request, as a failed slot does.
    late.quit();
    // Waits for run to return, which includes the cleanup and its canceller.
    ASSERT_TRUE(late.wait(kWaitMs));
    EXPECT_TRUE(late.answered) << "the canceller waited for a stopped thread";
    EXPECT_FALSE(late.answer);
}

// A caller from another thread gets false at once once the thread has
// stopped, whether by a stop or by a loop that ended on its own.
TEST(StoppedDownloader, CancelFromAnotherThreadAnswersFalseAtOnce)
{
    // Both ways a thread can stop: stop(), and a loop ended by quit() followed by wait().
    for (const bool requested : {true, false}) {
        SCOPED_TRACE(requested ? "stopped" : "loop ended");
        RecordingDownloader stopped;
        stopped.start();
        if (requested) {
            ASSERT_TRUE(stopped.stop());
        } else {
            stopped.quit();
            ASSERT_TRUE(stopped.wait(kWaitMs));
        }
        bool cancelled = true;
        // answersAtOnce runs the call and tells whether it came back promptly; a cancel that
        // waited for the stopped thread fails here.
        ASSERT_TRUE(test::answersAtOnce(stopped, [&] { cancelled = stopped.cancelDownload(QStringLiteral("scan-1")); }))
            << "the canceller waited for a stopped thread";
        EXPECT_FALSE(cancelled);
    }
}

// Asks the downloader to stop while its first request is under way.
class StoppingTarget : public DownloadTarget
{
public:
    explicit StoppingTarget(QThread *downloader) : m_downloader(downloader) {}
    // Each try begins with prepare, so the interruption is already requested while the first
    // request is under way, and the downloader meets it when it would restart after the redirect.
    void prepare() override { m_downloader->requestInterruption(); }

private:
    QThread *m_downloader;
};

TEST_F(DownloaderTest, RestartCutOffByAStopLeavesNoTimers)
{
    server.route("/hop", [](const HttpRequest &, int) { return HttpScript::redirect("/file"); });
    server.route("/file", [](const HttpRequest &, int) { return HttpScript::ok(kBody); });
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    StoppingTarget target(&downloader);
    target.device = &buffer;
    target.url = server.url("/hop");
    DownloadTask task;
    task.target = &target;
    // A time limit makes the task hold a limit timer, which must be gone after the stop.
    task.timeLimitMinutes = 1;
    task.timeStamp = QDateTime::currentMSecsSinceEpoch();
    emit downloader.startDownload_signal(&task);

    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + kWaitMs;
    // Id 4173 is told when the redirect arrives; stopping right after it aims the stop at the
    // restart.
    while (!capture.contains(4173) && QDateTime::currentMSecsSinceEpoch() < deadline)
        QThread::msleep(5);
    ASSERT_TRUE(capture.contains(4173)) << qPrintable(capture.joined());
    downloader.stop();

    EXPECT_EQ(task.transfer, nullptr);
    EXPECT_EQ(task.limitTimer, nullptr);
    EXPECT_EQ(task.reply, nullptr);
    // The redirect to /file was never followed, and the task was not reported as ended.
    EXPECT_EQ(server.hits("/file"), 0);
    EXPECT_EQ(downloader.finishedCount(&task), 0);
}

// ---- time limits -------------------------------------------------------------

// One time-limit unit lasts this long here instead of a minute.
constexpr qint64 kShortUnitMs = 300;

TEST_F(DownloaderTest, TimeLimitEndsAHangingDownload)
{
    // With this unit, the one-minute limit below ends a task after 300 ms.
    downloader.unitMs = kShortUnitMs;
    server.route("/hang", [](const HttpRequest &, int) {
        return HttpScript().head(200, 100000).write(QByteArray(100, 'h')).hang();
    });
    // The answer names a new address, yet an ended task follows nothing.
    server.route("/hanging-redirect", [](const HttpRequest &, int) {
        // Only 100 of the announced 100000 body bytes arrive before the hang, so the answer is
        // still incomplete when the limit ends the task.
        return HttpScript().head(302, 100000, {{"Location", "/file"}}).write(QByteArray(100, 'r')).hang();
    });
    server.route("/file", [](const HttpRequest &, int) { return HttpScript::ok(kBody); });

    for (const char *path : {"/hang", "/hanging-redirect"}) {
        SCOPED_TRACE(path);
        // Lines from the earlier round are counted out, as both rounds share the capture.
        const int before = logged(4164).size();
        QBuffer buffer;
        ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
        DownloadTarget target;
        target.device = &buffer;
        target.url = server.url(path);
        DownloadTask task;
        task.dataId = QStringLiteral("scan-9");
        task.target = &target;
        task.timeLimitMinutes = 1;
        task.timeStamp = QDateTime::currentMSecsSinceEpoch();

        ASSERT_TRUE(run(task));
        // A time-limit end has its own status and no status text, and the task no longer holds its
        // limit timer.
        EXPECT_EQ(target.status, vrk::core::DownloadTimeout);
        EXPECT_EQ(target.statusText, QString());
        EXPECT_EQ(task.limitTimer, nullptr);
        // The target keeps its starting URL, even in the redirect round.
        EXPECT_EQ(target.url, server.url(path));
        const auto timeout = logged(4164);
        ASSERT_EQ(timeout.size(), before + 1);
        EXPECT_EQ(timeout.last().level, Log::LevelWarning);
        EXPECT_EQ(timeout.last().field("context->dataId"), "scan-9");
    }
    // Neither round reached /file.
    EXPECT_EQ(server.hits("/file"), 0);
}

// Records the limit timer the previous try left, and starts a timer of its
// own wired like a limit timer that belongs to no running task.
class WatchingTarget : public DownloadTarget
{
public:
    WatchingTarget(DownloadTask *task, vrk::core::BaseDownloader *downloader)
        : m_task(task), m_downloader(downloader)
    {
    }
    // Acts only at the second prepare, which is the first retry.
    void prepare() override
    {
        if (++prepared != 2)
            return;
        // The QPointer turns null once the earlier try's timer is deleted, which the test checks
        // at the end.
        previousLimitTimer = m_task->limitTimer;
        // Parented to the downloader and connected to its timeout slot like a real limit timer,
        // but held by no task; the downloader must ignore its timeout.
        auto *stray = new QTimer(m_downloader);
        stray->setSingleShot(true);
        QObject::connect(stray, &QTimer::timeout, m_downloader, &vrk::core::BaseDownloader::downloadTimeout_slot);
        QObject::connect(stray, &QTimer::timeout, [this] { strayFired = true; });
        // 50 ms is shorter than the retry's 300 ms pause, so this fires while the second try is
        // running.
        stray->start(50);
    }

    int prepared = 0;
    QPointer<QTimer> previousLimitTimer;
    // Set from the timer's signal, which may run on another thread, hence atomic.
    std::atomic<bool> strayFired{false};

private:
    DownloadTask *m_task;
    vrk::core::BaseDownloader *m_downloader;
};

TEST_F(DownloaderTest, LimitTimerOfAnEarlierTryIsGoneAndAStrayOneDoesNothing)
{
    // The first hit sends 601 bytes and hangs, ending as a stall; later hits send 100 bytes, pause
    // 300 ms and send the rest.
    server.route("/slow", [](const HttpRequest &, int hit) {
        if (hit == 1)
            return HttpScript().head(200, kBody.size()).write(kBody.left(600)).pause(200).write("x").hang();
        return HttpScript().head(200, kBody.size()).write(kBody.left(100)).pause(300).write(kBody.mid(100));
    });
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    DownloadTask task;
    WatchingTarget target(&task, &downloader);
    target.device = &buffer;
    target.url = server.url("/slow");
    task.target = &target;
    task.stallIntervalMs = kStallMs;
    task.timeLimitMinutes = 1;
    task.timeStamp = QDateTime::currentMSecsSinceEpoch();

    ASSERT_TRUE(run(task));
    EXPECT_EQ(target.prepared, 2);
    // The stray timeout fired during the retry, yet the task ended with the full body and no
    // time-limit line (4164), and the earlier try's limit timer no longer exists.
    EXPECT_TRUE(target.strayFired);
    EXPECT_TRUE(target.previousLimitTimer.isNull());
    EXPECT_EQ(target.status, vrk::core::DownloadSuccess) << qPrintable(capture.joined());
    EXPECT_EQ(buffer.data(), kBody);
    EXPECT_FALSE(capture.contains(4164));
}

} // namespace
