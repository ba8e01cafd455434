// A descriptor's signature is checked before any YAML is read: a hostile
// file is refused on its signature or its layout, never by the YAML parser,
// and nothing may follow the signature document.
#include "common/update/packagedescriptor.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/descriptor_signing.h"

#include <QTemporaryDir>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::update::PackageDescriptor;

const QString kBadSignature = QStringLiteral("Descriptor signature invalid: ");
const QString kInvalid = QStringLiteral("Descriptor is invalid. data=");
// Marks a case the YAML parser itself refuses, after the signature held.
const char kYamlReason[] = "<yaml>";

// A signed part of many one-line nodes, as a flood of small nodes is the
// costly input for the YAML parser.
QByteArray smallNodes(int count)
{
    QByteArray nodes = "---\nitems:\n";
    for (int i = 0; i < count; ++i)
        nodes += "  - a\n";
    return nodes;
}

class DescriptorVerification : public ::testing::Test
{
protected:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The refusal's text; empty when the file was read and parsed.
    QString refusal(const QByteArray &bytes, std::unique_ptr<PackageDescriptor> *read = nullptr)
    {
        const QString file = path("packagedescriptor.yml");
        EXPECT_TRUE(test::writeBytes(file, bytes));
        try {
            auto descriptor = std::make_unique<PackageDescriptor>(file, false);
            descriptor->parse();
            if (read)
                *read = std::move(descriptor);
        } catch (const vrk::Exception &e) {
            return e.message();
        }
        return QString();
    }

    QTemporaryDir m_dir;
};

TEST_F(DescriptorVerification, RefusesBeforeParsing)
{
    VRK_REQUIRE_SIGNING_KEY();
    const QByteArray body = "---\n" + test::DescriptorText().document() + "...\n";
    const QByteArray signature = test::signatureHex(body, test::signingKeyPath());
    ASSERT_FALSE(signature.isEmpty());
    const QByteArray signatureDocument = "---\nsignature: " + signature + "\n";
    // The build's key over other bytes: well formed, and wrong for any file here.
    const QByteArray otherSignature = "---\nsignature: " + test::signatureHex("---\na: 1\n...\n", test::signingKeyPath()) + "\n";
    // Text YAML refuses, placed where only the signed bytes may be.
    const QByteArray brokenYaml = "broken: [a, b\n  : : ]]\n";
    const QByteArray deepNesting = QByteArray(100000, '[') + "\n";
    const QByteArray signedBrokenYaml = "---\n" + brokenYaml + "...\n";

    struct Case
    {
        const char *name;
        QByteArray file;
        const char *reason; // nullptr: refused for its signature; "": read
    };
    const Case cases[] = {
        {"small nodes, no signature document", smallNodes(20000) + "...\n", "no signature document"},
        {"small nodes, no \"...\" line", smallNodes(20000) + otherSignature, nullptr},
        {"small nodes then broken YAML, signed over other bytes",
         smallNodes(20000) + brokenYaml + "...\n" + otherSignature, nullptr},
        {"deep nesting, signature of no key", "---\n" + deepNesting + "...\n---\nsignature: 00ff\n", nullptr},
        {"broken YAML, empty signature", signedBrokenYaml + "---\nsignature: ''\n", nullptr},
        {"broken YAML, no signature document", signedBrokenYaml, "no signature document"},
        {"broken YAML, text instead of a signature document", signedBrokenYaml + brokenYaml,
         "no signature document"},
        {"signature line missing", body + "---\n# signed elsewhere\n", "no signature in the signature document"},
        {"signature under another key", body + "---\nsig: " + signature + "\n",
         "the signature document holds more than its signature"},
        {"signature not hex", body + "---\nsignature: [" + signature + "]\n", "the signature is not hex text"},
        {"quoted signature with text after the quote", body + "---\nsignature: '" + signature + "' x\n",
         "the signature is not hex text"},
        {"document after the signature document", body + signatureDocument + "---\nextra: 1\n",
         "bytes after the signature document"},
        {"broken YAML after the signature document", body + signatureDocument + brokenYaml,
         "the signature document holds more than its signature"},
        {"second signature line", body + signatureDocument + "signature: " + signature + "\n",
         "the signature document holds more than its signature"},
        {"text after the closing \"...\"", body + signatureDocument + "...\n# trailing\n",
         "bytes after the signature document"},
        {"signature document too large",
         body + "---\n# " + QByteArray(20000, 'x') + "\nsignature: " + signature + "\n",
         "the signature document is larger than 16384 bytes"},
        {"signed, yet not YAML",
         signedBrokenYaml + "---\nsignature: " + test::signatureHex(signedBrokenYaml, test::signingKeyPath()) + "\n", kYamlReason},
        {"as signed", body + signatureDocument, ""},
        {"comments, quotes, closing \"...\" and blank lines around the signature",
         body + "\n# mirrored\n--- # signature\n\nsignature: \"" + signature + "\"  # hex\n...\n\n \n", ""},
        {"single-quoted upper-case signature without a final newline",
         body + "---\nsignature: '" + signature.toUpper() + "'", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PackageDescriptor> read;
        const QString error = refusal(c.file, &read);
        // A stale error would be taken for the next OpenSSL call's on this thread.
        EXPECT_EQ(ERR_peek_error(), 0ul);
        const QString quoted = QString::fromLatin1(c.file.left(4096));
        if (!c.reason) {
            EXPECT_EQ(error, kBadSignature + quoted);
        } else if (QByteArray(c.reason) == kYamlReason) {
            EXPECT_TRUE(error.startsWith(kInvalid + quoted + QStringLiteral(", reason='"))) << error.toStdString();
            EXPECT_TRUE(error.contains(QStringLiteral("yaml-cpp"))) << error.toStdString();
        } else if (*c.reason) {
            EXPECT_EQ(error, kInvalid + quoted + QStringLiteral(", reason='%1'").arg(QLatin1String(c.reason)));
        } else {
            ASSERT_TRUE(read) << error.toStdString();
            EXPECT_EQ(read->engine.id, QStringLiteral("testengine_1_linux"));
            EXPECT_EQ(read->packageVersion, QStringLiteral("1.0.0"));
            EXPECT_EQ(read->descriptorHash, test::sha256Hex(c.file));
        }
    }
}

} // namespace
