// Compressed answers through the engine: every request asks for identity,
// whatever its driver put into it, and an answer that comes encoded all the
// same is refused before a byte of it is inflated or handed on. The bombs
// are zeros that inflate a thousandfold.
#include "common/network/transferengine.h"
#include "support/scripted_http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using vrk::Transfer;
using vrk::TransferEngine;
using vrk::TransferPolicy;
using test::HttpScript;

// Only bounds a broken run; no case depends on it.
constexpr int kGiveUpMs = 20000;
constexpr qint64 kInflated = 64 * 1024 * 1024;
constexpr qint64 kCap = 1024 * 1024;

enum class Format { Gzip, Deflate, Plain };

// kInflated zeros compressed in the format's wrapping: gzip, or zlib for
// HTTP's "deflate"; Plain gives the zeros themselves, a size of 2 MiB.
QByteArray zeros(Format format)
{
    if (format == Format::Plain)
        return QByteArray(2 * kCap, '\0');
    z_stream z{};
    // zlib takes windowBits 15 plus 16 as a request for a gzip header and trailer, while plain 15
    // gives the zlib wrapper that HTTP's "deflate" names; the other arguments ask for the smallest
    // output.
    const int windowBits = format == Format::Gzip ? 15 + 16 : 15;
    // An empty array here means no stream could be set up, and the caller gets no compressed bytes
    // at all.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray input(1024 * 1024, '\0');
    QByteArray out;
    char buffer[64 * 1024];
    // 64 MiB over a 1 MiB piece gives 64 passes, each feeding the same buffer of zeros.
    const qint64 pieces = kInflated / input.size();
    for (qint64 piece = 0; piece < pieces; ++piece) {
        // Only the last pass finishes the stream, so the gzip or zlib trailer is written once,
        // after all 64 MiB.
        const bool last = piece + 1 == pieces;
        // deflate() advances next_in and avail_in, so they are reset for every pass over the same
        // buffer.
        z.next_in = reinterpret_cast<Bytef *>(input.data());
        z.avail_in = uInt(input.size());
        // Bounded: each round either fills the buffer or ends the input.
        for (int round = 0; round < 1024; ++round) {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            // deflate() lowers avail_out by what it wrote, so this appends exactly the produced
            // bytes, which is often none on a Z_NO_FLUSH round.
            out.append(buffer, int(sizeof buffer - z.avail_out));
            // Without Z_FINISH, spare room in the buffer means this piece was all taken in, so the
            // next piece can come; with Z_FINISH the rounds go on until zlib reports the stream's
            // end.
            if (rc == Z_STREAM_END || (!last && z.avail_out != 0))
                break;
        }
    }
    // Frees zlib's state only; every compressed byte has already been copied into out.
    deflateEnd(&z);
    return out;
}

// Frames the body in HTTP/1.1 chunked coding, 4096 bytes to a chunk with its size in hex: 10000
// bytes give chunks of "1000", "1000" and "710" (1808), then the terminator.
QByteArray chunked(const QByteArray &body)
{
    QByteArray framed;
    for (int at = 0; at < body.size(); at += 4096) {
        const QByteArray piece = body.mid(at, 4096);
        framed += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    // The zero-length chunk and the empty trailer line end the body.
    return framed + "0\r\n\r\n";
}

// How the answer tells its length.
enum class Length { True, Chunked, ClaimsHalf, ClaimsAGigabyte };

struct EncodedRow
{
    const char *name;
    Format format;
    // Content-Encoding header lines; empty sends none.
    QList<QByteArray> encodings;
    Length length;
    // NotStopped: the body arrives whole; TooLarge: the cap cut it.
    Transfer::Stop stop;
};

// gtest prints a failing parameter through this, so a report shows the row's name and not its
// fields.
void PrintTo(const EncodedRow &row, std::ostream *os) { *os << row.name; }

// Each entry in row.encodings becomes its own Content-Encoding line, so a row that lists
// "identity" and "gzip" sends two header lines.
HttpScript answer(const EncodedRow &row)
{
    const QByteArray body = zeros(row.format);
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const QByteArray &encoding : row.encodings)
        headers.append(qMakePair(QByteArray("Content-Encoding"), encoding));
    switch (row.length) {
    case Length::True:
        return HttpScript().head(200, body.size(), headers).write(body).close();
    case Length::Chunked:
        // Chunked rows announce no length (-1) and frame the compressed bytes themselves with
        // chunked().
        headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
        return HttpScript().head(200, -1, headers).write(chunked(body)).close();
    case Length::ClaimsHalf:
        // Announces half the compressed size but writes all of it, so more bytes arrive than the
        // head promised.
        return HttpScript().head(200, body.size() / 2, headers).write(body).close();
    case Length::ClaimsAGigabyte:
        // Announces 1 GiB (1 << 30) and then closes after the far smaller compressed body.
        return HttpScript().head(200, qint64(1) << 30, headers).write(body).close();
    }
    // Only reached for a value outside the enum; the empty script it returns fails the test's
    // ASSERT on steps.
    return HttpScript();
}

// What one transfer told its driver.
struct Seen
{
    QByteArray body;
    int readyReads = 0;
    // Largest received count that downloadProgress reported, set on each emission by taking the
    // maximum.
    qint64 mostProgress = 0;
    bool finished = false;
    Transfer::Result result;
};

// Pumps the event loop in 20 ms slices until done() holds or kGiveUpMs passes; it fails nothing
// itself, so callers check seen.finished afterwards.
void spin(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < kGiveUpMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

Seen runThrough(TransferEngine &engine, const Transfer::Request &request, const TransferPolicy &policy)
{
    Seen seen;
    Transfer *transfer = engine.start(request, policy);
    // Reads in a loop because one readyRead may find several reads' worth waiting; an empty read
    // ends the loop.
    QObject::connect(transfer, &Transfer::readyRead, [transfer, &seen] {
        ++seen.readyReads;
        // Bounded by the cap: read() fails once it is passed.
        for (int i = 0; i < 1024; ++i) {
            const QByteArray chunk = transfer->readAll();
            if (chunk.isEmpty())
                break;
            seen.body += chunk;
        }
    });
    QObject::connect(transfer, &Transfer::downloadProgress,
                     [&seen](qint64 received, qint64) { seen.mostProgress = qMax(seen.mostProgress, received); });
    QObject::connect(transfer, &Transfer::finished, [transfer, &seen] {
        seen.finished = true;
        seen.result = transfer->result();
    });
    // The transfer's signals are only delivered while this loop runs; runThrough returns once
    // finished has been seen.
    spin([&] { return seen.finished; });
    return seen;
}

class EncodedAnswerTest : public ::testing::TestWithParam<EncodedRow>
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    test::ScriptedHttpServer server;
};

// Every mislabelled or encoded row expects EncodingRefused, whatever its length framing, case or
// header order; the two Plain rows send 2 MiB against the 1 MiB cap and so expect TooLarge.
const EncodedRow kEncodedRows[] = {
    {"GzipBomb", Format::Gzip, {"gzip"}, Length::True, Transfer::EncodingRefused},
    {"DeflateBombChunked", Format::Deflate, {"deflate"}, Length::Chunked, Transfer::EncodingRefused},
    {"GzipBombChunked", Format::Gzip, {"gzip"}, Length::Chunked, Transfer::EncodingRefused},
    {"GzipBombClaimingHalfItsLength", Format::Gzip, {"gzip"}, Length::ClaimsHalf, Transfer::EncodingRefused},
    {"GzipBombClaimingAGigabyte", Format::Gzip, {"gzip"}, Length::ClaimsAGigabyte, Transfer::EncodingRefused},
    {"EncodingInCapitals", Format::Gzip, {"GZIP"}, Length::True, Transfer::EncodingRefused},
    {"IdentityThenGzip", Format::Gzip, {"identity", "gzip"}, Length::True, Transfer::EncodingRefused},
    {"UnknownEncoding", Format::Deflate, {"br"}, Length::True, Transfer::EncodingRefused},
    {"IdentityNamedIsTaken", Format::Plain, {"Identity"}, Length::True, Transfer::TooLarge},
    {"ChunkedPlainPastTheCapIsCut", Format::Plain, {}, Length::Chunked, Transfer::TooLarge},
};

TEST_P(EncodedAnswerTest, NothingIsInflatedAndTheCapHolds)
{
    const EncodedRow &row = GetParam();
    const HttpScript script = answer(row);
    ASSERT_FALSE(script.steps.isEmpty());
    // The route hands out the same script on every hit; the hit number is ignored.
    server.route("/answer", [script](const test::HttpRequest &, int) { return script; });
    TransferEngine engine;
    TransferPolicy policy;
    policy.maxBytes = kCap;
    // replyBufferBytes is the slack allowed past the cap in the received check below.
    policy.replyBufferBytes = 64 * 1024;
    Transfer::Request request;
    request.url = server.url(QStringLiteral("/answer"));

    const Seen seen = runThrough(engine, request, policy);

    ASSERT_TRUE(seen.finished);
    EXPECT_EQ(seen.result.stop, row.stop);
    // Sum of the bytes in every scripted step: the most that could have come over the socket for
    // this answer.
    qint64 onTheWire = 0;
    for (const HttpScript::Step &step : script.steps)
        onTheWire += step.bytes.size();
    // Whatever Qt held for the reply came as sent: never more than the wire
    // carried, let alone the 64 MiB the bomb inflates to.
    EXPECT_LE(seen.mostProgress, onTheWire);
    // A refused answer fails as ProtocolFailure, names the last Content-Encoding line (so "gzip"
    // for IdentityThenGzip), and hands the driver no readyRead and no bytes.
    if (row.stop == Transfer::EncodingRefused) {
        EXPECT_EQ(seen.result.error, QNetworkReply::ProtocolFailure);
        EXPECT_TRUE(seen.result.errorText.contains(QString::fromLatin1(row.encodings.last())))
            << seen.result.errorText.toStdString();
        EXPECT_EQ(seen.readyReads, 0);
        EXPECT_EQ(seen.result.received, 0);
        EXPECT_TRUE(seen.body.isEmpty());
    } else {
        // Held: the cap and at most one reply buffer over it.
        EXPECT_LE(seen.body.size(), kCap);
        // With a 1 MiB cap and a 64 KiB buffer, up to 1,114,112 bytes may be counted as received.
        EXPECT_LE(seen.result.received, kCap + policy.replyBufferBytes);
    }
}

// Test names come from the row names, so each must be unique and made only of letters and digits.
INSTANTIATE_TEST_SUITE_P(Answers, EncodedAnswerTest, ::testing::ValuesIn(kEncodedRows),
                         [](const ::testing::TestParamInfo<EncodedRow> &info) { return std::string(info.param.name); });

// ---- what every request asks for ------------------------------------------------

// The values of every header line named name (any case) in a request head.
QList<QByteArray> headerValues(const QByteArray &head, const QByteArray &name)
{
    QList<QByteArray> values;
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Only the header line's name is lowered, so callers must pass name in lower case; colon >
        // 0 skips lines with no name before a colon.
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == name)
            values.append(lines[i].mid(colon + 1).trimmed());
    }
    return values;
}

struct AskRow
{
    const char *name;
    // The driver's Accept-Encoding, by the name's spelling it chose; null sends none.
    QByteArray headerName;
    QByteArray headerValue;
    // Handed over as a ready QNetworkRequest, as the POST manager does.
    bool prepared;
    // Through a redirect, so the second hop is checked too.
    bool redirected;
};

void PrintTo(const AskRow &row, std::ostream *os) { *os << row.name; }

class AskForIdentityTest : public ::testing::TestWithParam<AskRow>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // /hop redirects to /plain, so a redirected row produces two requests to check.
        server.route("/hop", [](const test::HttpRequest &, int) { return HttpScript::redirect("/plain"); });
        server.route("/plain", [](const test::HttpRequest &, int) { return HttpScript::ok("plain"); });
    }
    test::ScriptedHttpServer server;
};

// The rows vary the header's spelling, its presence, whether it comes ready-made in a
// QNetworkRequest, and whether a redirect adds a second hop.
const AskRow kAskRows[] = {
    {"NothingGiven", {}, {}, false, false},
    {"DriverAsksForGzip", "Accept-Encoding", "gzip, deflate", false, false},
    {"DriverAsksInLowerCase", "accept-encoding", "br", false, false},
    {"PreparedRequestAsksForGzip", "Accept-Encoding", "gzip", true, false},
    {"EveryHopOfARedirect", "Accept-Encoding", "gzip", false, true},
    {"EveryHopOfAPreparedRequest", "Accept-Encoding", "gzip", true, true},
};

TEST_P(AskForIdentityTest, OnlyIdentityIsAskedFor)
{
    const AskRow &row = GetParam();
    TransferEngine engine;
    TransferPolicy policy;
    // One redirect is allowed, exactly what /hop needs.
    policy.maxRedirects = 1;
    Transfer::Request request;
    request.url = server.url(QString::fromLatin1(row.redirected ? "/hop" : "/plain"));
    // The NothingGiven row's empty QByteArray is null, so no header is added.
    if (!row.headerName.isNull())
        request.headers.insert(row.headerName, row.headerValue);
    if (row.prepared) {
        QNetworkRequest prepared(request.url);
        // Copies the driver's headers, Accept-Encoding included, into the prepared request, so
        // that path also has to replace it.
        for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it)
            prepared.setRawHeader(it.key(), it.value());
        request.prepared = prepared;
    }

    const Seen seen = runThrough(engine, request, policy);

    ASSERT_TRUE(seen.finished);
    EXPECT_EQ(seen.result.stop, Transfer::NotStopped);
    EXPECT_EQ(seen.body, QByteArray("plain"));
    const auto requests = server.requests();
    // A redirected row must show both /hop and /plain; a direct row only /plain.
    ASSERT_EQ(requests.size(), row.redirected ? 2 : 1);
    for (const test::HttpRequest &sent : requests) {
        SCOPED_TRACE(sent.path.toStdString());
        // Exactly one Accept-Encoding line, valued identity: a driver's line left beside the
        // engine's would make the list longer.
        EXPECT_EQ(headerValues(sent.head, "accept-encoding"), QList<QByteArray>{"identity"});
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, AskForIdentityTest, ::testing::ValuesIn(kAskRows),
                         [](const ::testing::TestParamInfo<AskRow> &info) { return std::string(info.param.name); });

// ---- drivers that want the status only ------------------------------------------

TEST(DiscardedBodyTest, AnswerIsDroppedAsItComesEncodedOrNot)
{
    test::ScriptedHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray bomb = zeros(Format::Gzip);
    // The same gzip body as the GzipBomb row, yet with discardBody it is expected to be answered
    // with 200 and not refused.
    server.route("/gzip", [bomb](const test::HttpRequest &, int) {
        return HttpScript().head(200, bomb.size(), {{"Content-Encoding", "gzip"}}).write(bomb).close();
    });
    // 8 MiB of plain bytes; no maxBytes is set here, so only the discarding keeps it from the
    // driver.
    server.route("/large", [](const test::HttpRequest &, int) { return HttpScript::ok(QByteArray(8 * kCap, 'x')); });

    for (const char *path : {"/gzip", "/large"}) {
        SCOPED_TRACE(path);
        TransferEngine engine;
        TransferPolicy policy;
        policy.discardBody = true;
        Transfer::Request request;
        // A POST with a small body, the kind of request whose driver wants only the status.
        request.method = "POST";
        request.body = QByteArray("{}");
        request.url = server.url(QString::fromLatin1(path));

        const Seen seen = runThrough(engine, request, policy);

        ASSERT_TRUE(seen.finished);
        EXPECT_TRUE(seen.result.answered());
        EXPECT_EQ(seen.result.httpStatus.toInt(), 200);
        // Neither answer is handed to the driver: no readyRead and nothing counted as received.
        EXPECT_EQ(seen.readyReads, 0);
        EXPECT_EQ(seen.result.received, 0);
    }
}

// ---- the rule itself ------------------------------------------------------------

TEST(AcceptsEncodingTest, OnlyNoneOrIdentity)
{
    // An absent value and identity in any case with surrounding spaces are accepted; lists,
    // prefixed names and every other coding are refused.
    const struct
    {
        QByteArray value;
        bool accepted;
    } rows[] = {
        {{}, true}, {"identity", true}, {" IDENTITY ", true}, {"gzip", false}, {"x-gzip", false},
        {"identity, gzip", false}, {"deflate", false}, {"br", false}, {"identityx", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(TransferPolicy::acceptsEncoding(row.value), row.accepted) << row.value.toStdString();
}

} // namespace
