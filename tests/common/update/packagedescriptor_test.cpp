// Package descriptors: which files verify against the built-in certificate,
// how reading fails, and what parsing refuses or reads.
#include "common/update/packagedescriptor.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/packagestate.h"
#include "common/update/descriptor_signing.h"
#include "support/log_capture.h"

#include <QTemporaryDir>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using vrk::update::FileInfo;
using vrk::update::PackageDescriptor;

// Only a prefix of the error: ParseRefusals compares with startsWith, so the text after the quote
// may be anything.
const QString kYamlError = QStringLiteral("PackageDescriptor is invalid. reason='");

// Holds either a parsed descriptor or the message of the vrk::Exception that stopped it. Any other
// exception type escapes readDescriptor and fails the test.
struct ReadResult
{
    std::unique_ptr<PackageDescriptor> descriptor;
    QString error;
};

// Errors can come from either the constructor or parse(). Both are caught together, so a case
// can't tell which step refused the file.
ReadResult readDescriptor(const QString &path, bool skipSignature)
{
    ReadResult result;
    try {
        auto descriptor = std::make_unique<PackageDescriptor>(path, skipSignature);
        descriptor->parse();
        // The descriptor is moved out only after parse() returns, so on any error
        // result.descriptor stays null and only the error is set.
        result.descriptor = std::move(descriptor);
    } catch (const vrk::Exception &e) {
        result.error = e.message();
    }
    return result;
}

class Descriptor : public ::testing::Test
{
protected:
    // Files live in the fixture's temporary directory, which gtest creates fresh for each TEST_F
    // and which is removed with it.
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // Every call writes to the same packagedescriptor.yml, overwriting the previous case's bytes.
    // The write is checked with EXPECT because ASSERT cannot return from a function that yields a
    // value.
    ReadResult read(const QByteArray &bytes, bool skipSignature)
    {
        const QString file = path("packagedescriptor.yml");
        EXPECT_TRUE(test::writeBytes(file, bytes));
        return readDescriptor(file, skipSignature);
    }

    QTemporaryDir m_dir;
};

TEST_F(Descriptor, OnlyTheSignedDocumentAsSignedVerifies)
{
    VRK_REQUIRE_SIGNING_KEY();
    // The signed bytes are the first document, from its "---" line through its "..." line. The
    // signature document is appended after them.
    const QByteArray body = "---\n" + test::DescriptorText().document() + "...\n";
    const QByteArray signature = test::signatureHex(body, test::signingKeyPath());
    ASSERT_FALSE(signature.isEmpty());
    // A second, freshly generated key gives a signature that is well formed but made by the wrong
    // signer.
    ASSERT_TRUE(test::writeNewKey(path("other-key.pem")));
    QByteArray tampered = body;
    // Only the version text changes while the old signature is kept, so the bytes no longer match
    // what was signed.
    tampered.replace("1.0.0", "1.0.1");
    // Signed as it is, yet the reader's signed bytes then run to the end.
    const QByteArray unterminated = body.left(body.size() - 4);
    const QByteArray unterminatedSignature = test::signatureHex(unterminated, test::signingKeyPath());

    // A bad signature is reported with the whole file text after this prefix. A file that can't be
    // split into body and signature gets the unreadable prefix instead.
    const QString badSignature = QStringLiteral("Descriptor signature invalid: ");
    const QString unreadable = QStringLiteral("Descriptor is invalid. data=");
    struct Case
    {
        const char *name;
        QByteArray file;
        QString error; // empty: reads
    };
    // Comment lines ahead of the first "---" still verify, while a %YAML directive or plain text
    // there is expected to fail the signature check. Missing or malformed signature documents
    // count as unreadable rather than as bad signatures.
    const Case cases[] = {
        {"as signed", body + "---\nsignature: " + signature + "\n", {}},
        {"upper-case hex", body + "---\nsignature: " + signature.toUpper() + "\n", {}},
        {"comment added before the document", "# copied from the mirror\n\n" + body + "---\nsignature: " + signature + "\n", {}},
        {"tampered byte", tampered + "---\nsignature: " + signature + "\n", badSignature},
        {"wrong signer", body + "---\nsignature: " + test::signatureHex(body, path("other-key.pem")) + "\n", badSignature},
        {"no \"...\" line", unterminated + "---\nsignature: " + unterminatedSignature + "\n", badSignature},
        {"directive before the document", "%YAML 1.2\n" + body + "---\nsignature: " + signature + "\n", badSignature},
        {"text before the document", "note\n" + body + "---\nsignature: " + signature + "\n", badSignature},
        {"empty signature", body + "---\nsignature: \"\"\n", badSignature},
        {"no signature document", body, unreadable},
        {"one document without markers", test::DescriptorText().document(), unreadable},
        {"no signature key", body + "---\nsig: " + signature + "\n", unreadable},
        {"signature not a scalar", body + "---\nsignature: [" + signature + "]\n", unreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case here runs with the signature check on, so both verification and splitting are
        // exercised.
        const ReadResult r = read(c.file, false);
        // A stale error would be taken for the next OpenSSL call's on this thread.
        EXPECT_EQ(ERR_peek_error(), 0ul);
        // An empty expected error means the file must read. The actual error is printed if it
        // doesn't.
        if (c.error.isEmpty()) {
            EXPECT_TRUE(r.descriptor) << r.error.toStdString();
        } else if (c.error == badSignature) {
            // Exact match: the message quotes the entire file, read as Latin-1.
            EXPECT_EQ(r.error, badSignature + QString::fromLatin1(c.file));
        } else {
            // Only the prefix up to ", reason='" is checked, since the reason text comes from the
            // YAML parser.
            EXPECT_TRUE(r.error.startsWith(unreadable + QString::fromLatin1(c.file) + QStringLiteral(", reason='")))
                << r.error.toStdString();
        }
    }
}

TEST_F(Descriptor, HashesTheBytesItVerified)
{
    VRK_REQUIRE_SIGNING_KEY();
    const QByteArray file = test::signedDescriptor(test::DescriptorText().document());
    const ReadResult verified = read(file, false);
    ASSERT_TRUE(verified.descriptor) << verified.error.toStdString();
    // The hash is the SHA-256 hex of the exact bytes handed to read, not of a re-serialised
    // document.
    EXPECT_EQ(verified.descriptor->descriptorHash, test::sha256Hex(file));
    EXPECT_FALSE(verified.descriptor->skipSignature);

    // The same file read with the check skipped yields no hash at all, and the descriptor records
    // that it was not verified.
    const ReadResult unverified = read(file, true);
    ASSERT_TRUE(unverified.descriptor) << unverified.error.toStdString();
    EXPECT_TRUE(unverified.descriptor->descriptorHash.isEmpty());
    EXPECT_TRUE(unverified.descriptor->skipSignature);
}

TEST_F(Descriptor, UnreadableFilesFail)
{
    // The capture collects log records written during the test, so the record logged for the
    // missing file can be looked up by its id.
    test::LogCapture capture;
    const ReadResult missing = readDescriptor(path("missing.yml"), false);
    // The message names the path and then opens a parenthesis whose contents are not checked.
    EXPECT_TRUE(missing.error.startsWith(QStringLiteral("Parsing descriptor error: %1 (").arg(path("missing.yml"))))
        << missing.error.toStdString();
    const auto logged = capture.find(851);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->field(QStringLiteral("path")), path("missing.yml"));

    // The expected text is the message followed directly by the path. The same message covers both
    // an empty file and an oversized one.
    const QString invalid = QStringLiteral("Descriptor content is invalid") + path("packagedescriptor.yml");
    EXPECT_EQ(read(QByteArray(), true).error, invalid);

    // At the limit the file is read; one byte more and it is refused unread.
    const QByteArray document = "---\n" + test::DescriptorText().document() + "...\n";
    // The "#" turns the padding into a YAML comment after the "..." line, so the file still
    // parses. For a 300-byte document, atLimit is 301 bytes, the padding is maxContentSize − 302
    // bytes, and the newline brings it to exactly maxContentSize.
    QByteArray atLimit = document + "#";
    atLimit += QByteArray(int(PackageDescriptor::maxContentSize) - atLimit.size() - 1, 'x') + "\n";
    ASSERT_EQ(atLimit.size(), PackageDescriptor::maxContentSize);
    EXPECT_TRUE(read(atLimit, true).descriptor);
    // One extra byte over the limit gives the same error as an empty file, not a YAML parse error.
    EXPECT_EQ(read(atLimit + "\n", true).error, invalid);
}

TEST_F(Descriptor, ErrorsQuoteAtMost4096CharactersOfTheFile)
{
    // The file has no signature document, so with checking on it fails as unreadable. The
    // 8000-character comment pushes it well past 4096 bytes.
    QByteArray file = "---\n" + test::DescriptorText().document() + "...\n";
    file += "# " + QByteArray(8000, 'x') + "\n";
    const QString error = read(file, false).error;
    // The file is all ASCII, so 4096 bytes are 4096 characters. The quote must stop there, with
    // the reason following.
    EXPECT_TRUE(error.startsWith(QStringLiteral("Descriptor is invalid. data=") + QString::fromLatin1(file.left(4096))
                                 + QStringLiteral(", reason='")))
        << error.left(200).toStdString();
}

TEST_F(Descriptor, DeepNestingFailsAsInvalidYaml)
{
    // Nesting 100000 brackets deep must end in the ordinary unreadable-data error on both paths,
    // with and without verification.
    for (const bool skipSignature : {true, false}) {
        SCOPED_TRACE(skipSignature ? "unsigned" : "signed");
        const QByteArray file = "---\n" + QByteArray(100000, '[') + "\n...\n";
        EXPECT_TRUE(read(file, skipSignature).error.startsWith(QStringLiteral("Descriptor is invalid. data=")));
    }
}

// The document of the default test descriptor after an edit.
QByteArray documentWith(const std::function<void(test::DescriptorText &)> &edit, const QByteArray &from = {},
                        const QByteArray &to = {})
{
    // There is one default file entry with a 64-character hash, a url and size 10. edit runs
    // afterwards, so it can change or remove that entry.
    test::DescriptorText d;
    d.files = {{QStringLiteral("engine.bin"), QString(64, QLatin1Char('a')), QStringLiteral("https://u.invalid/1"), 10,
                QString()}};
    edit(d);
    // The text replacement acts on the rendered document after edit. It is skipped when from is
    // empty and replaces every occurrence otherwise.
    QByteArray document = d.document();
    if (!from.isEmpty())
        document.replace(from, to);
    return "---\n" + document + "...\n";
}

TEST_F(Descriptor, ParseRefusals)
{
    const auto none = [](test::DescriptorText &) {};
    // Builds an edit that switches to a file package and sets the first entry's hash, since
    // file-hash validation only applies when update_method is "file".
    const auto filePackage = [](const QString &hash) {
        return [hash](test::DescriptorText &d) {
            d.updateMethod = QStringLiteral("file");
            d.files.first().hash = hash;
        };
    };
    struct Case
    {
        const char *name;
        QByteArray document;
        QString error; // kYamlError: the YAML library's reason follows
    };
    // Rule violations expect their exact message. Structural problems such as missing keys, wrong
    // node kinds or non-numeric sizes only need the YAML error prefix.
    const Case cases[] = {
        {"content type in capitals", documentWith([](auto &d) { d.contentType = QStringLiteral("Engine"); }),
         QStringLiteral("PackageDescriptor: Invalid content_type 'Engine'")},
        {"unknown update method", documentWith([](auto &d) { d.updateMethod = QStringLiteral("zip"); }),
         QStringLiteral("PackageDescriptor: Invalid update_method 'zip'")},
        {"engine id of two parts", documentWith([](auto &d) { d.engineId = QStringLiteral("scanner_linux"); }),
         QStringLiteral("PackageDescriptor: Invalid engine_id 'scanner_linux'")},
        {"engine id of four parts", documentWith([](auto &d) { d.engineId = QStringLiteral("scanner_1_linux_x"); }),
         QStringLiteral("PackageDescriptor: Invalid engine_id 'scanner_1_linux_x'")},
        {"letter in the version", documentWith([](auto &d) { d.engineId = QStringLiteral("scanner_1a_linux"); }),
         QStringLiteral("PackageDescriptor: Engine interface API version is not a number '1a'")},
        {"signed version", documentWith([](auto &d) { d.engineId = QStringLiteral("scanner_+1_linux"); }),
         QStringLiteral("PackageDescriptor: Engine interface API version is not a number '+1'")},
        {"platform in capitals", documentWith([](auto &d) { d.engineId = QStringLiteral("scanner_1_Linux"); }),
         QStringLiteral("PackageDescriptor: Invalid engine platform 'Linux'")},
        {"archive name with a folder", documentWith([](auto &d) { d.archive.name = QStringLiteral("sub/a.zip"); }),
         QStringLiteral("PackageDescriptor: Invalid archive name 'sub/a.zip'")},
        {"archive name \"..\"", documentWith([](auto &d) { d.archive.name = QStringLiteral(".."); }),
         QStringLiteral("PackageDescriptor: Invalid archive name '..'")},
        {"archive name with a backslash", documentWith([](auto &d) { d.archive.name = QStringLiteral("..\\a.zip"); }),
         QStringLiteral("PackageDescriptor: Invalid archive name '..\\a.zip'")},
        {"negative archive size", documentWith([](auto &d) { d.archive.size = -1; }),
         QStringLiteral("PackageDescriptor: Invalid archive size '-1'")},
        {"negative file size", documentWith([](auto &d) { d.files.first().size = -5; }),
         QStringLiteral("PackageDescriptor: Invalid file size '-5'")},
        {"file package hash that is a path", documentWith(filePackage(QStringLiteral("../../etc/passwd"))),
         QStringLiteral("PackageDescriptor: Invalid file hash '../../etc/passwd'")},
        {"file package hash one digit short", documentWith(filePackage(QString(63, QLatin1Char('a')))),
         QStringLiteral("PackageDescriptor: Invalid file hash '%1'").arg(QString(63, QLatin1Char('a')))},
        {"files missing", documentWith(none, "files:\n", "other:\n"), kYamlError},
        {"archive size not a number", documentWith(none, "  size: 0\n", "  size: 12abc\n"), kYamlError},
        {"archive without url", documentWith(none, "  url: \"https://updates.invalid/package.zip\"\n", ""),
         kYamlError},
        {"file package entry without url",
         documentWith(filePackage(QString(64, QLatin1Char('a'))), "    url: \"https://u.invalid/1\"\n", ""),
         kYamlError},
        {"db_api a map", documentWith(none, "db_api: 1\n", "db_api: {a: 1}\n"), kYamlError},
        {"engine without id", documentWith(none, "  id: \"testengine_1_linux\"\n", ""), kYamlError},
        {"document a list", "---\n- a\n...\n", kYamlError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The signature check is skipped, so only parsing decides each case.
        const ReadResult r = read(c.document, true);
        if (c.error == kYamlError)
            EXPECT_TRUE(r.error.startsWith(kYamlError)) << r.error.toStdString();
        else
            EXPECT_EQ(r.error, c.error);
    }
}

TEST_F(Descriptor, ParseReadsEveryField)
{
    using namespace vrk::update;
    test::DescriptorText d;
    d.archive = {QStringLiteral("db.zip"), QString(64, QLatin1Char('c')), QStringLiteral("https://u.invalid/db.zip"),
                 5000000000, QString()};
    d.contentType = QStringLiteral("database");
    d.dbApi = 7;
    d.packageVersion = QStringLiteral("2024.1");
    // Lower-case "yes" turns both options on. ParseVariantsThatRead shows that other spellings
    // leave them off.
    d.extra = "database_dir: rules\nignore-eicar-test: yes\nyvcom-only-engine: yes\n";
    // The first entry uses "link" in place of a hash and has no url. The second has a real hash
    // and a url.
    d.files = {{QStringLiteral("b.dat"), QStringLiteral("link"), QString(), 3, QStringLiteral("exec")},
               {QStringLiteral("a.dat"), QString(64, QLatin1Char('d')), QStringLiteral("https://u.invalid/a"), 4,
                QString()}};
    const ReadResult r = read("---\n" + d.document() + "...\n", true);
    ASSERT_TRUE(r.descriptor) << r.error.toStdString();
    const PackageDescriptor &p = *r.descriptor;
    EXPECT_EQ(p.archive.name, QStringLiteral("db.zip"));
    EXPECT_EQ(p.archive.hash, QString(64, QLatin1Char('c')));
    EXPECT_EQ(p.archive.url, QStringLiteral("https://u.invalid/db.zip"));
    EXPECT_EQ(p.archive.size, 5000000000);
    EXPECT_EQ(p.contentType, ContentType::Database);
    // updateMethod is left at the DescriptorText default, which reads as an archive package.
    EXPECT_EQ(p.updateMethod, UpdateMethod::Archive);
    EXPECT_EQ(p.dbApi, 7);
    EXPECT_EQ(p.packageVersion, QStringLiteral("2024.1"));
    EXPECT_EQ(p.engine.id, QStringLiteral("testengine_1_linux"));
    EXPECT_EQ(p.engine.name, QStringLiteral("Test engine"));
    EXPECT_EQ(p.engine.type, QStringLiteral("scanner"));
    EXPECT_EQ(p.engine.platform, EnginePlatform::Linux);
    EXPECT_EQ(p.engine.apiVersion, 1u);
    EXPECT_EQ(p.databaseDirectory, QStringLiteral("rules"));
    EXPECT_TRUE(p.ignoreEicarTest);
    EXPECT_TRUE(p.yvcomOnlyEngine);
    // path() returns the path the descriptor was constructed with.
    EXPECT_EQ(p.path(), path("packagedescriptor.yml"));
    ASSERT_EQ(p.files.size(), 2);
    // Entries keep their document order, b.dat before a.dat, rather than being sorted by name.
    EXPECT_EQ(p.files[0].name, QStringLiteral("b.dat"));
    EXPECT_EQ(p.files[0].hash, QStringLiteral("link"));
    EXPECT_EQ(p.files[0].size, 3);
    EXPECT_EQ(p.files[0].flags, QStringLiteral("exec"));
    // Archive packages take their files from the archive, never by url.
    EXPECT_TRUE(p.files[1].url.isEmpty());
    EXPECT_EQ(p.files[1].name, QStringLiteral("a.dat"));
}

TEST_F(Descriptor, ParseVariantsThatRead)
{
    using namespace vrk::update;
    const auto none = [](test::DescriptorText &) {};
    struct Case
    {
        const char *name;
        QByteArray document;
        std::function<void(const PackageDescriptor &)> check;
    };
    // Each case pairs an edited document with a lambda that checks the parsed result. Every
    // document must read successfully.
    const Case cases[] = {
        {"doubled underscores in the engine id",
         documentWith([](auto &d) { d.engineId = QStringLiteral("scanner__12__windows"); }),
         [](const PackageDescriptor &p) {
             // Doubled underscores still split into type, version 12 and platform, and the id is
             // kept exactly as written.
             EXPECT_EQ(p.engine.id, QStringLiteral("scanner__12__windows"));
             EXPECT_EQ(p.engine.apiVersion, 12u);
             EXPECT_EQ(p.engine.platform, EnginePlatform::Windows);
         }},
        {"empty and null archive values",
         documentWith(none, "archive:\n", "archive:\n  hash:\n  name: ~\n  url: null\n  size: 0\nold:\n"),
         [](const PackageDescriptor &p) {
             // The replacement adds blank, "~" and "null" values under archive and moves the
             // original archive fields under a new "old" key. All three values read as empty
             // strings.
             EXPECT_TRUE(p.archive.hash.isEmpty());
             EXPECT_TRUE(p.archive.name.isEmpty());
             EXPECT_TRUE(p.archive.url.isEmpty());
         }},
        {"options written in capitals",
         documentWith([](auto &d) { d.extra = "ignore-eicar-test: Yes\nyvcom-only-engine: YES\n"; }),
         [](const PackageDescriptor &p) {
             // Only lower-case "yes" enables these options, so "Yes" and "YES" read as false.
             // Without database_dir the directory defaults to "database".
             EXPECT_FALSE(p.ignoreEicarTest);
             EXPECT_FALSE(p.yvcomOnlyEngine);
             EXPECT_EQ(p.databaseDirectory, QStringLiteral("database"));
         }},
        {"no files", documentWith([](auto &d) { d.files.clear(); }),
         [](const PackageDescriptor &p) { EXPECT_TRUE(p.files.isEmpty()); }},
        {"flags not a scalar", documentWith([](auto &d) { d.extra.clear(); }, "    size: 10\n", "    size: 10\n    flags: {a: 1}\n"),
         [](const PackageDescriptor &p) {
             ASSERT_EQ(p.files.size(), 1);
             // A map where flags should be a scalar is not refused. It leaves the flags empty.
             EXPECT_TRUE(p.files[0].flags.isEmpty());
         }},
        {"file package with a link and an upper-case hash",
         documentWith([](auto &d) {
             d.updateMethod = QStringLiteral("file");
             d.files.append({QStringLiteral("l"), QStringLiteral("link"), QStringLiteral("https://u.invalid/l"), 0, {}});
             // An upper-case 64-digit hash is accepted in a file package. "link" is accepted
             // alongside it, even on an entry that has a url.
             d.files.first().hash = QString(64, QLatin1Char('A'));
         }),
         [](const PackageDescriptor &p) {
             EXPECT_EQ(p.updateMethod, UpdateMethod::File);
             ASSERT_EQ(p.files.size(), 2);
             EXPECT_EQ(p.files[0].hash, QString(64, QLatin1Char('A')));
             // Unlike archive packages, file packages keep each entry's url.
             EXPECT_EQ(p.files[0].url, QStringLiteral("https://u.invalid/1"));
             EXPECT_EQ(p.files[1].hash, QStringLiteral("link"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read(c.document, true);
        ASSERT_TRUE(r.descriptor) << r.error.toStdString();
        // An ASSERT inside a check lambda returns only from that lambda, so the loop goes on to
        // the next case.
        c.check(*r.descriptor);
    }
}

} // namespace
