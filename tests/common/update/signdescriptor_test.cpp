// quorvex-sign-descriptor: what it writes is what the reader verifies, it
// signs with the key's own scheme, and it refuses input it cannot sign so
// that the reader would verify it.
#include "common/update/packagedescriptor.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/descriptor_signing.h"
#include "support/program_run.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::update::PackageDescriptor;

// Path of the signing program, fixed at build time; each test runs it as a separate process and
// checks only its exit code, streams and output file.
const QString kProgram = QStringLiteral(VRK_SIGN_DESCRIPTOR_PROGRAM);

// An unreadable or missing file comes back empty, so a run that wrote nothing fails the later
// prefix and match assertions instead of the test stopping here.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether hex signs bytes under the public half of the private key at keyPath.
bool verifiesWith(const QString &keyPath, const QByteArray &bytes, const QByteArray &hex)
{
    // The PEM private key also carries the public half, so the test can verify without a separate
    // public key file. A missing file, a key that does not parse, a failed context or a failed
    // init makes the chain of && false before EVP_DigestVerify runs. The digest is SHA-256 and the
    // scheme is the key's own type.
    const QByteArray pem = readAll(keyPath);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const QByteArray signature = QByteArray::fromHex(hex);
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(bytes.constData()),
                            size_t(bytes.size()))
        == 1;
}

// Every test gets a fresh temporary folder; document.yml, out.yml and any keys it makes live there
// and vanish with the fixture.
class SignDescriptor : public ::testing::Test
{
protected:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The program is called as --key key input output, with the temporary folder as its working
    // directory. EXPECT_TRUE is used here because gtest's ASSERT macros need a void function and
    // this one returns the run's result.
    test::RunResult sign(const QString &key, const QByteArray &document)
    {
        EXPECT_TRUE(test::writeBytes(path("document.yml"), document));
        return test::runProgram(kProgram, {QStringLiteral("--key"), key, path("document.yml"), path("out.yml")},
                                m_dir.path());
    }

    QTemporaryDir m_dir;
};

// \A and \z anchor to the whole remainder: after the signed bytes there must be exactly a "---"
// line and one "signature:" line of lowercase hex ending in a line end, with nothing after it.
const QRegularExpression kSignatureLine(QStringLiteral("\\A---\nsignature: ([0-9a-f]+)\n\\z"));

TEST_F(SignDescriptor, WritesWhatTheReaderVerifies)
{
    VRK_REQUIRE_SIGNING_KEY();
    const QByteArray document = test::DescriptorText().document();
    // The signed part is the document between a "---" start line and a "..." end line. Every
    // accepted input below must come out starting with this form.
    const QByteArray framed = "---\n" + document + "...\n";
    struct Case
    {
        const char *name;
        QByteArray input;
        QByteArray signedPart; // what the output starts with
    };
    // Each input is normalised to framed before signing. For example, "no final line end" drops
    // only the '\n' after "...", and "blank lines after the end line" adds "\n  \n"; both must
    // come out as framed. Comment lines before the start line stay in the signed part unchanged.
    const Case cases[] = {
        {"bare document", document, framed},
        {"already framed", framed, framed},
        {"comment lead kept outside", "# mirror copy\n\n" + framed, "# mirror copy\n\n" + framed},
        {"no final line end", framed.chopped(1), framed},
        {"end line without its line end", "---\n" + document + "...", framed},
        {"blank lines after the end line", framed + "\n  \n", framed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = sign(test::signingKeyPath(), c.input);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QByteArray output = readAll(path("out.yml"));
        // The signature section must follow the signed bytes directly, so the regular expression
        // is applied to what comes right after signedPart.
        ASSERT_TRUE(output.startsWith(c.signedPart)) << output.toStdString();
        EXPECT_TRUE(kSignatureLine.match(QString::fromLatin1(output.mid(c.signedPart.size()))).hasMatch())
            << output.toStdString();
        try {
            // The false argument is the one the transfer fixture passes for a descriptor that is
            // not generated, so the reader checks the signature. A vrk::Exception here becomes a
            // failure for this case only, and the loop goes on to the next case.
            PackageDescriptor descriptor(path("out.yml"), false);
            descriptor.parse();
            EXPECT_EQ(descriptor.packageVersion, QStringLiteral("1.0.0"));
        } catch (const vrk::Exception &e) {
            ADD_FAILURE() << e.message().toStdString();
        }
    }
}

TEST_F(SignDescriptor, SignsWithTheKeysScheme)
{
    // An EC key forces a scheme other than the default key's, and verifiesWith confirms the
    // signature with OpenSSL alone.
    ASSERT_TRUE(test::writeNewKey(path("ec.pem"), "EC"));
    const test::RunResult r = sign(path("ec.pem"), test::DescriptorText().document());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray output = readAll(path("out.yml"));
    // The last "---" line starts the signature section, so everything before it is the signed
    // bytes that verifiesWith is given.
    const int signatureStart = output.lastIndexOf("---\n");
    const auto match = kSignatureLine.match(QString::fromLatin1(output.mid(signatureStart)));
    ASSERT_TRUE(match.hasMatch()) << output.toStdString();
    EXPECT_TRUE(verifiesWith(path("ec.pem"), output.left(signatureStart), match.captured(1).toLatin1()));

    // Not the certificate's key: the reader refuses it.
    EXPECT_THROW(PackageDescriptor(path("out.yml"), false), vrk::Exception);
}

TEST_F(SignDescriptor, RefusesWhatItCannotSign)
{
    // An Ed25519 key has no separate digest step, so the SHA-256 signing the program does must
    // fail with it. The key without a type argument is the one the document cases use, so those
    // cases fail on the document and not on the key.
    ASSERT_TRUE(test::writeNewKey(path("ed25519.pem"), "ED25519"));
    ASSERT_TRUE(test::writeNewKey(path("rsa.pem")));
    // A PEM-style header with no body and no footer, which cannot be read as a private key.
    ASSERT_TRUE(test::writeBytes(path("not-a-key.pem"), "-----BEGIN NOTHING-----\n"));
    const QByteArray document = test::DescriptorText().document();
    struct Case
    {
        const char *name;
        QString key;
        QByteArray document;
        const char *message;
    };
    // Examples of how each document is refused: "\n \n" is whitespace only; "..." followed by more
    // content ends the document too early; a "---" in the middle starts a second document; a
    // sequence is not a map; an unclosed flow sequence is not valid YAML. A document with
    // "packages" must have both "serial" and "expires", and an empty "serial:" counts as absent.
    const Case cases[] = {
        {"missing key", path("missing.pem"), document, "cannot read"},
        {"key not PEM", path("not-a-key.pem"), document, "not a PEM private key"},
        {"key without SHA-256 signing", path("ed25519.pem"), document, "cannot sign with SHA-256"},
        {"empty document", path("rsa.pem"), "\n \n", "the document is empty"},
        {"end line inside", path("rsa.pem"), "a: 1\n...\nb: 2\n", "before its end"},
        {"two documents", path("rsa.pem"), "a: 1\n---\nb: 2\n", "more than one YAML document"},
        {"not a map", path("rsa.pem"), "- a\n- b\n", "not a YAML map"},
        {"malformed", path("rsa.pem"), "a: [1, 2\n", "not valid YAML"},
        {"metadescriptor without serial", path("rsa.pem"), "expires: 2100-01-01T00:00:00Z\npackages: []\n",
         "has no \"serial\""},
        {"metadescriptor without expires", path("rsa.pem"), "serial: 3\npackages: []\n", "has no \"expires\""},
        {"metadescriptor with a null serial", path("rsa.pem"), "serial:\nexpires: 2100-01-01T00:00:00Z\npackages: []\n",
         "has no \"serial\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The output file is removed first, so the existence check at the end of the loop only
        // sees what this run wrote.
        QFile::remove(path("out.yml"));
        const test::RunResult r = sign(c.key, c.document);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.startsWith(QLatin1String("ERROR: "))) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
        // Exactly one line end means the refusal is a single "ERROR: " line and no other text.
        EXPECT_EQ(r.err.count(QLatin1Char('\n')), 1) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(path("out.yml")));
    }

    // The same metadescriptor shape with both fields present is accepted, which shows the refusals
    // above come from the missing field and not from the shape.
    const test::RunResult metadescriptor
        = sign(path("rsa.pem"), "serial: 3\nexpires: 2100-01-01T00:00:00Z\npackages: []\n");
    EXPECT_EQ(metadescriptor.exitCode, 0) << metadescriptor.err.toStdString();
    QFile::remove(path("out.yml"));
}

// Asked for, the usage is an answer (exit 0, standard output); a command
// line it cannot use gets it on standard error with 2. Nothing is written.
TEST_F(SignDescriptor, UsageIsAnAnswerWhenAskedAndARefusalOtherwise)
{
    ASSERT_TRUE(test::writeNewKey(path("rsa.pem")));
    ASSERT_TRUE(test::writeBytes(path("document.yml"), test::DescriptorText().document()));
    // Help alone exits 0 with the usage on standard output. Help with an extra argument, a key
    // path where --key is expected, or no arguments at all exits 2 with the usage on standard
    // error.
    const struct
    {
        const char *name;
        QStringList arguments;
        int exitCode;
        bool onStandardOutput;
    } rows[] = {
        {"--help", {"--help"}, 0, true},
        {"-h", {"-h"}, 0, true},
        {"help and more", {"--help", path("document.yml")}, 2, false},
        {"no --key", {path("rsa.pem"), path("document.yml"), path("out.yml")}, 2, false},
        {"nothing", {}, 2, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // runProgram is called directly instead of through sign(), so the arguments reach the
        // program exactly as listed and the document file prepared above is left as it is.
        const test::RunResult r = test::runProgram(kProgram, row.arguments, m_dir.path());
        EXPECT_EQ(r.exitCode, row.exitCode);
        // The stream that should carry the usage depends on the row, and the other stream must
        // stay empty.
        const QString &usage = row.onStandardOutput ? r.out : r.err;
        const QString &other = row.onStandardOutput ? r.err : r.out;
        EXPECT_TRUE(usage.startsWith(QLatin1String("Usage: quorvex-sign-descriptor --key"))) << usage.toStdString();
        EXPECT_TRUE(usage.contains(QLatin1String("serial"))) << usage.toStdString();
        EXPECT_TRUE(usage.contains(QLatin1String("docs/update-packages.md"))) << usage.toStdString();
        EXPECT_TRUE(other.isEmpty()) << other.toStdString();
        EXPECT_FALSE(QFile::exists(path("out.yml")));
    }
}

} // namespace
