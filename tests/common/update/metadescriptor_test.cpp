// The update source's offer: what a signed metadescriptor reads as, which
// ones are refused, and files that stop growing at their limit.
#include "common/update/metadescriptorparser.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/cappedfile.h"
#include "common/update/descriptor_signing.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

using vrk::update::CappedFile;
using vrk::update::MetaDescriptor;
using vrk::update::MetaDescriptorEntry;
using vrk::update::MetaDescriptorParser;

// The keys every offer carries ahead of its packages.
const QByteArray kHeader = "serial: 7\nexpires: 2031-05-06T07:08:09Z\n";

// Two 64-character fills that differ, so expectEntry can tell the engine hash from the database
// hash if the parser swapped them.
const QString kHashA(64, QLatin1Char('a'));
const QString kHashB(64, QLatin1Char('b'));

// Each test gets its own temporary directory. Every read writes to the same file name in it, so a
// later read in one test overwrites the earlier file.
class MetaDescriptorRead : public ::testing::Test
{
protected:
    // Joins a plain file name onto the test's temporary directory.
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The offer, or the error text in error.
    std::optional<MetaDescriptor> read(const QByteArray &fileBytes, QString *error)
    {
        // One fixed name for every call. A test that reads several offers checks each result
        // before the next read replaces the file.
        const QString file = path("metadescriptor.yml");
        // EXPECT rather than ASSERT, because this helper returns a value. If the write fails, the
        // parser then reports the missing file and the test sees that error.
        EXPECT_TRUE(test::writeBytes(file, fileBytes));
        // Both the constructor and parse() can throw vrk::Exception: the constructor throws for a
        // missing file. Other exception types are not caught here and fail the test.
        try {
            MetaDescriptorParser parser(file);
            parser.parse();
            return parser.metaDescriptor;
        } catch (const vrk::Exception &e) {
            *error = e.message();
        }
        // Reached only through the catch, with *error holding the exception's message.
        return std::nullopt;
    }

    // Wraps the document with the build's signature before writing it. Tests that need raw bytes,
    // such as unsigned, prefixed or tampered files, call read directly.
    std::optional<MetaDescriptor> readSigned(const QByteArray &document, QString *error)
    {
        return read(test::signedDescriptor(document), error);
    }

    QTemporaryDir m_dir;
};

// Compares field by field so a failure names the field. Callers' brace lists must follow the field
// order of MetaDescriptorEntry, which is the order checked here.
void expectEntry(const MetaDescriptorEntry &actual, const MetaDescriptorEntry &expected)
{
    EXPECT_EQ(actual.engineId, expected.engineId);
    EXPECT_EQ(actual.enginePackageVersion, expected.enginePackageVersion);
    EXPECT_EQ(actual.engineDescriptorUrl, expected.engineDescriptorUrl);
    EXPECT_EQ(actual.databasePackageVersion, expected.databasePackageVersion);
    EXPECT_EQ(actual.engineDescriptorHash, expected.engineDescriptorHash);
    EXPECT_EQ(actual.databaseDescriptorUrl, expected.databaseDescriptorUrl);
    EXPECT_EQ(actual.databaseDescriptorHash, expected.databaseDescriptorHash);
}

// The first entry shows fields matched by key, not by position (engine_descriptor_hash comes after
// database_version). It shows the integer 2026121201 read as text, and unknown keys ignored
// whether they are scalars, sequences or maps. The second entry leaves out both hash keys and
// spells null as ~, as an empty value and as null.
TEST_F(MetaDescriptorRead, ReadsEntriesInOrderWithMissingAndNullValuesEmpty)
{
    // The tests that sign a document start with this macro. AMissingFileIsRefused signs nothing
    // and does without it.
    VRK_REQUIRE_SIGNING_KEY();
    const QByteArray document = kHeader + "comment: an unknown top-level key\n"
                                "packages:\n"
                                "  - engine_id: scanner_1_linux\n"
                                "    engine_version: \"1.2\"\n"
                                "    engine_descriptor_url: engines/scanner_1_linux/packagedescriptor.yml\n"
                                "    database_version: 2026121201\n"
                                "    engine_descriptor_hash: "
        + kHashA.toLatin1()
        + "\n"
          "    database_descriptor_url: https://updates.invalid/db/packagedescriptor.yml\n"
          "    database_descriptor_hash: "
        + kHashB.toLatin1()
        + "\n"
          "    mirrors: [one, two]\n"
          "    notes: {kind: unknown}\n"
          "  - engine_id: other_2_linux\n"
          "    engine_version: ~\n"
          "    engine_descriptor_url:\n"
          "    database_version: null\n"
          "    database_descriptor_url: \"null\"\n";
    QString error;
    const std::optional<MetaDescriptor> offer = readSigned(document, &error);
    // Streaming the error makes a refused offer show its reason in the failure output.
    ASSERT_TRUE(offer) << error.toStdString();
    EXPECT_EQ(offer->serial, 7);
    EXPECT_EQ(offer->expires, QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC));
    // Entries keep the order of the file's packages sequence.
    ASSERT_EQ(offer->entries.size(), 2);
    expectEntry(offer->entries.at(0),
                {QStringLiteral("scanner_1_linux"), QStringLiteral("1.2"),
                 QStringLiteral("engines/scanner_1_linux/packagedescriptor.yml"), QStringLiteral("2026121201"), kHashA,
                 QStringLiteral("https://updates.invalid/db/packagedescriptor.yml"), kHashB});
    // Only a plain null is empty; quoted, the word is the value.
    expectEntry(offer->entries.at(1),
                {QStringLiteral("other_2_linux"), QString(), QString(), QString(), QString(), QStringLiteral("null"),
                 QString()});
}

// An empty sequence is a valid offer. Only a missing or non-sequence packages key is refused.
TEST_F(MetaDescriptorRead, AnEmptyOfferReads)
{
    VRK_REQUIRE_SIGNING_KEY();
    QString error;
    const std::optional<MetaDescriptor> offer = readSigned(kHeader + "packages: []\n", &error);
    ASSERT_TRUE(offer) << error.toStdString();
    EXPECT_TRUE(offer->entries.isEmpty());
}

// The first three cases have no serial or expires keys and are still refused for the root's type.
// The other cases carry a header, so each is refused for the named fault. Indices count from 0
// within packages.
TEST_F(MetaDescriptorRead, MalformedOffersAreRefused)
{
    VRK_REQUIRE_SIGNING_KEY();
    // An entry of engine_id alone. Placed first, it makes a bad following entry report index 1.
    // Lines indented under it add keys to entry 0.
    const QByteArray good = "  - engine_id: scanner_1_linux\n";
    struct Case
    {
        const char *name;
        QByteArray document;
        const char *reason;
    };
    // The "database hash a map" case puts two good entries first, so the hash line belongs to the
    // second and is reported as packages[1]. An empty value after "packages:" counts as present
    // but null, so it is reported as not a sequence rather than missing.
    const Case cases[] = {
        {"root is a sequence", "- packages: []\n", "the document is not a map"},
        {"root is a scalar", "packages\n", "the document is not a map"},
        {"root is empty", "\n", "the document is not a map"},
        {"packages missing", kHeader + "package: []\n", "\"packages\" is missing"},
        {"packages null", kHeader + "packages:\n", "\"packages\" is not a sequence"},
        {"packages a map", kHeader + "packages:\n  engine_id: scanner_1_linux\n", "\"packages\" is not a sequence"},
        {"packages a scalar", kHeader + "packages: scanner_1_linux\n", "\"packages\" is not a sequence"},
        {"entry a scalar", kHeader + "packages:\n" + good + "  - scanner_1_linux\n", "packages[1] is not a map"},
        {"entry a sequence", kHeader + "packages:\n  - [engine_id, scanner_1_linux]\n", "packages[0] is not a map"},
        {"entry null", kHeader + "packages:\n  -\n", "packages[0] is not a map"},
        {"engine_id missing", kHeader + "packages:\n" + good + "  - engine_version: \"1\"\n", "packages[1].engine_id is missing"},
        {"engine_id null", kHeader + "packages:\n  - engine_id: ~\n", "packages[0].engine_id is missing"},
        {"engine_id a map", kHeader + "packages:\n  - engine_id: {id: x}\n", "packages[0].engine_id is not a scalar"},
        {"engine_id a sequence", kHeader + "packages:\n  - engine_id: [x]\n", "packages[0].engine_id is not a scalar"},
        {"engine_version a map", kHeader + "packages:\n" + good + "    engine_version: {major: 1}\n",
         "packages[0].engine_version is not a scalar"},
        {"descriptor url a sequence", kHeader + "packages:\n" + good + "    engine_descriptor_url: [a, b]\n",
         "packages[0].engine_descriptor_url is not a scalar"},
        {"database hash a map", kHeader + "packages:\n" + good + good + "    database_descriptor_hash: {sha256: x}\n",
         "packages[1].database_descriptor_hash is not a scalar"},
    };
    for (const Case &c : cases) {
        // Names the case in any failure inside this iteration.
        SCOPED_TRACE(c.name);
        QString error;
        const std::optional<MetaDescriptor> offer = readSigned(c.document, &error);
        EXPECT_FALSE(offer);
        // Every refusal uses one message prefix, followed by the quoted reason.
        EXPECT_TRUE(error.startsWith(QStringLiteral("Metadescriptor is invalid. reason='"))) << error.toStdString();
        // contains rather than equality, because the reason sits inside the quoted part after the
        // prefix.
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.reason))) << error.toStdString();
    }
}

// Every RFC 3339 spelling of one instant reads as that instant in UTC.
TEST_F(MetaDescriptorRead, ExpiresReadsAsUtcWhateverItsOffset)
{
    VRK_REQUIRE_SIGNING_KEY();
    // 250 ms past the second, so the fraction must survive parsing.
    const QDateTime instant(QDate(2031, 5, 6), QTime(7, 8, 9, 250), Qt::UTC);
    // Worked values: .25 is 250 ms. 09:38 at +02:30 is 07:08 UTC. 01:08 at -06:00 is 07:08 UTC.
    // .250999 compares equal to 250 ms, so digits past milliseconds are dropped. Lower-case t and
    // z read too, and the last spelling is a quoted YAML string.
    const char *spellings[] = {
        "2031-05-06T07:08:09.25Z",
        "2031-05-06t07:08:09.250z",
        "2031-05-06T09:38:09.250+02:30",
        "2031-05-06T01:08:09.250999-06:00",
        "\"2031-05-06T07:08:09.25Z\"",
    };
    for (const char *spelling : spellings) {
        SCOPED_TRACE(spelling);
        QString error;
        // Serial 0 is accepted, shown by the check below.
        const std::optional<MetaDescriptor> offer
            = readSigned(QByteArray("serial: 0\nexpires: ") + spelling + "\npackages: []\n", &error);
        ASSERT_TRUE(offer) << error.toStdString();
        EXPECT_EQ(offer->expires, instant);
        // QDateTime equality compares instants across time specs, so the spec is checked on its
        // own.
        EXPECT_EQ(offer->expires.timeSpec(), Qt::UTC);
        EXPECT_EQ(offer->serial, 0);
    }
}

// Two offers of one serial are told apart by what was signed, not by the
// file around it.
TEST_F(MetaDescriptorRead, ContentHashCoversTheSignedDocumentOnly)
{
    VRK_REQUIRE_SIGNING_KEY();
    const QByteArray document = kHeader + "packages: []\n";
    QString error;
    const std::optional<MetaDescriptor> plain = readSigned(document, &error);
    // The same error string is shared by all three reads, so only the last failure's text shows.
    const std::optional<MetaDescriptor> commented = read("# a comment\n" + test::signedDescriptor(document), &error);
    const std::optional<MetaDescriptor> other = readSigned(document + "note: changed\n", &error);
    ASSERT_TRUE(plain && commented && other) << error.toStdString();
    EXPECT_EQ(plain->contentHash, commented->contentHash);
    EXPECT_NE(plain->contentHash, other->contentHash);
    // The hash is a 64-character string.
    EXPECT_EQ(plain->contentHash.size(), 64);
}

TEST_F(MetaDescriptorRead, OnlyTheBuildsSignatureIsTrusted)
{
    VRK_REQUIRE_SIGNING_KEY();
    const QByteArray document = kHeader + "packages:\n  - engine_id: scanner_1_linux\n";
    // A second key made in the temporary directory, standing for a signer the build does not
    // accept.
    ASSERT_TRUE(test::writeNewKey(path("other-key.pem")));
    QByteArray tampered = test::signedDescriptor(document);
    // Edits the document after it was signed, so the signature no longer matches it.
    tampered.replace("scanner_1_linux", "scanner_2_linux");
    struct Case
    {
        const char *name;
        QByteArray file;
    };
    // The first case frames the document as YAML but gives it no signature document at all.
    const Case cases[] = {
        {"no signature document", "---\n" + document + "...\n"},
        {"another signer", test::signedDescriptor(document, path("other-key.pem"))},
        {"changed after signing", tampered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(read(c.file, &error));
        // Each refusal must carry a message, not just an empty result.
        EXPECT_FALSE(error.isEmpty());
    }
    QString error;
    // The same document signed with the build's key reads. This shows that the refusals above come
    // from the signatures, not from the document.
    EXPECT_TRUE(read(test::signedDescriptor(document), &error)) << error.toStdString();
}

TEST_F(MetaDescriptorRead, AMissingFileIsRefused)
{
    // The constructor alone throws. parse() is never reached for a missing file.
    EXPECT_THROW(MetaDescriptorParser(path("absent.yml")), vrk::Exception);
}

// One step of writing to a capped file.
struct Step
{
    // A step either writes bytes or truncates the file back to empty.
    enum Kind { Write, Truncate } kind;
    qint64 bytes;
    // Whether the write is expected to return its full count. A refused write returns -1.
    bool passes;
};

Step write(qint64 bytes, bool passes)
{
    return {Step::Write, bytes, passes};
}

// Byte count and passes are unused for a truncate step.
Step truncate()
{
    return {Step::Truncate, 0, true};
}

// The limit counts bytes from the start of the file, and a write that would cross it is refused
// whole, with nothing written. For example, with limit 10: 4 passes, 4+7=11 is refused, and 4+6=10
// still passes. Truncating restores the full limit, and -1 sets no limit.
TEST(CappedFileLimit, WritesPassUpToTheLimitFromTheStart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char *name;
        qint64 limit;
        QList<Step> steps;
        qint64 finalSize;
    };
    const Case cases[] = {
        {"limit 0 takes nothing", 0, {write(0, true), write(1, false)}, 0},
        {"exactly the limit", 10, {write(10, true)}, 10},
        {"one byte more fails whole", 10, {write(11, false)}, 0},
        {"in pieces up to the limit", 10, {write(4, true), write(6, true), write(1, false)}, 10},
        {"a piece crossing the limit", 10, {write(4, true), write(7, false), write(6, true)}, 10},
        {"truncated, the whole limit again", 10, {write(10, true), truncate(), write(10, true), write(1, false)}, 10},
        {"no limit", -1, {write(4 * 1024 * 1024, true), write(1, true)}, 4 * 1024 * 1024 + 1},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own file, numbered by its index.
        const QString path = dir.filePath(QStringLiteral("capped-%1").arg(index++));
        CappedFile file(path, c.limit);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (const Step &step : c.steps) {
            if (step.kind == Step::Truncate) {
                // resize(0) alone leaves the write position where it was. reset() moves it back to
                // 0, so the next write starts at the beginning and counts against the full limit
                // again.
                ASSERT_TRUE(file.resize(0));
                ASSERT_TRUE(file.reset());
                continue;
            }
            // The largest case, 4 MiB, fits in int.
            const QByteArray bytes(int(step.bytes), 'x');
            const qint64 written = file.write(bytes);
            // A refused write never returns a partial count.
            EXPECT_EQ(written, step.passes ? step.bytes : qint64(-1));
            if (!step.passes) {
                // The refusal's error text mentions the limit.
                EXPECT_TRUE(file.errorString().contains(QStringLiteral("limit"))) << file.errorString().toStdString();
            }
        }
        file.close();
        // Measured after close, so buffered bytes have reached the file.
        EXPECT_EQ(QFileInfo(path).size(), c.finalSize);
    }
}

// QFile gathers small writes in its own buffer; the count must still be of
// bytes handed over, not bytes flushed.
TEST(CappedFileLimit, ByteByByteWritesStopAtTheLimit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A limit far above a handful of bytes, so most accepted bytes sit in QFile's buffer between
    // flushes.
    constexpr qint64 limit = 40000;
    const QString path = dir.filePath(QStringLiteral("capped"));
    CappedFile file(path, limit);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    qint64 accepted = 0;
    // Runs limit + 1 times, one byte past the limit.
    for (qint64 i = 0; i <= limit; ++i) {
        // Stops at the first refusal, so accepted counts only bytes that passed.
        if (!file.putChar('y'))
            break;
        ++accepted;
    }
    EXPECT_EQ(accepted, limit);
    file.close();
    EXPECT_EQ(QFileInfo(path).size(), limit);
}

} // namespace
