// quorvex-sign-descriptor: signs a package descriptor document.
//
//   quorvex-sign-descriptor --key <key.pem> <document> <output>
//
// Frames the document with a first "---" and a last "..." line where they
// are missing (blank and "#" lines before a first "---" stay outside the
// signature, as the reader allows), signs exactly the framed bytes with SHA-256 and the key's own
// scheme (RSA, EC), and writes them followed by the signature document:
//
//   ---
//   signature: <lower-case hex>
//
// The certificate built into the program must carry the key's public half.
//
// A metadescriptor (a document with a top-level "packages") must carry the
// keys its author sets for each publication, or the downloader refuses it:
//
//   serial: 43                        # above every serial published before
//   expires: 2026-12-31T00:00:00Z     # RFC 3339, with its offset

#include "common/base/fileutils.h"
#include "platform/system/cryptoatexit.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// The reader refuses larger descriptors.
constexpr qint64 maxDocumentSize = 16 * 1024 * 1024;

int fail(const QString &message)
{
    std::fprintf(stderr, "ERROR: %s\n", message.simplified().toLocal8Bit().constData());
    return 1;
}

QString openSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

bool readFile(const QString &path, qint64 limit, QByteArray &bytes, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (bytes.size() > limit) {
        error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit);
        return false;
    }
    return true;
}

bool isDocumentStart(const QByteArray &line)
{
    return line.startsWith("---") && (line.size() == 3 || QChar::isSpace(uchar(line.at(3))));
}

// Splits the document into the unsigned lead (blank and "#" lines before a
// first "---" line) and the bytes to sign, framed by "---" and "..." lines.
// False, with the reason, when the reader could not verify the result.
bool frameDocument(const QByteArray &document, QByteArray &lead, QByteArray &framed, QString &error)
{
    if (document.trimmed().isEmpty()) {
        error = QStringLiteral("the document is empty");
        return false;
    }
    int bodyStart = 0;
    while (bodyStart < document.size()) {
        const int end = document.indexOf('\n', bodyStart);
        const int next = end < 0 ? document.size() : end + 1;
        const QByteArray trimmed = document.mid(bodyStart, next - bodyStart).trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith('#'))
            break;
        bodyStart = next;
    }
    if (document.mid(bodyStart).startsWith("---")) {
        lead = document.left(bodyStart);
        framed = document.mid(bodyStart);
    } else {
        lead.clear();
        framed = "---\n" + document;
    }
    if (!framed.endsWith('\n'))
        framed.append('\n');
    // Blank lines at the end carry nothing and would hide a final "..." line.
    for (;;) {
        const int start = framed.lastIndexOf('\n', framed.size() - 2) + 1;
        if (start == 0 || !framed.mid(start).trimmed().isEmpty())
            break;
        framed.truncate(start);
    }
    const int lastLine = framed.lastIndexOf('\n', framed.size() - 2) + 1;
    if (!framed.mid(lastLine).startsWith("..."))
        framed.append("...\n");

    // The reader verifies the bytes from the first "---" line through the
    // first "..." line and reads the signature from the second document; an
    // earlier "..." line or a second document would break either.
    QBuffer buffer(&framed);
    buffer.open(QIODevice::ReadOnly);
    if (vrk::readYamlDocument(buffer) != framed) {
        error = QStringLiteral("the document holds a line starting with \"...\" before its end");
        return false;
    }
    buffer.seek(0);
    buffer.readLine();
    while (!buffer.atEnd()) {
        if (isDocumentStart(buffer.readLine())) {
            error = QStringLiteral("the document holds more than one YAML document");
            return false;
        }
    }
    try {
        const YAML::Node root = YAML::Load(std::string(framed.constData(), size_t(framed.size())));
        if (!root.IsMap()) {
            error = QStringLiteral("the document is not a YAML map");
            return false;
        }
        if (root["packages"].IsDefined()) {
            for (const char *key : {"serial", "expires"}) {
                if (!root[key].IsDefined() || !root[key].IsScalar()) {
                    error = QStringLiteral("the metadescriptor has no \"%1\"").arg(QLatin1String(key));
                    return false;
                }
            }
        }
    } catch (const YAML::Exception &e) {
        error = QStringLiteral("the document is not valid YAML: %1").arg(QString::fromStdString(e.what()));
        return false;
    }
    return true;
}

bool sign(const QByteArray &keyPem, const QByteArray &bytes, QByteArray &signature, QString &error)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.constData(), keyPem.size()), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key) {
        error = QStringLiteral("the key is not a PEM private key (%1)").arg(openSslError());
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, data, size_t(bytes.size())) != 1) {
        error = QStringLiteral("the key cannot sign with SHA-256 (%1)").arg(openSslError());
        return false;
    }
    signature.resize(int(length));
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, data,
                       size_t(bytes.size()))
        != 1) {
        error = QStringLiteral("signing failed (%1)").arg(openSslError());
        return false;
    }
    signature.resize(int(length));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    const char usage[] = "Usage: quorvex-sign-descriptor --key <key.pem> <document> <output>\n"
                         "       quorvex-sign-descriptor -h | --help\n"
                         "A metadescriptor (a document with \"packages\") must also hold\n"
                         "\"serial: <a number above every one published before>\" and\n"
                         "\"expires: <RFC 3339 time, e.g. 2026-12-31T00:00:00Z>\".\n"
                         "Exit codes: 0 signed, or --help; 1 refused, with one \"ERROR: \" line;\n"
                         "2 a command line it cannot use. More: docs/update-packages.md,\n"
                         "\"Signing package descriptors\".\n";
    // Asked for, the usage is an answer like every other program's.
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 5 || std::string(argv[1]) != "--key") {
        std::fputs(usage, stderr);
        return 2;
    }
    const QString keyPath = QFile::decodeName(argv[2]);
    const QString documentPath = QFile::decodeName(argv[3]);
    const QString outputPath = QFile::decodeName(argv[4]);

    QString error;
    QByteArray keyPem;
    QByteArray document;
    if (!readFile(keyPath, 1024 * 1024, keyPem, error) || !readFile(documentPath, maxDocumentSize, document, error))
        return fail(error);

    QByteArray lead;
    QByteArray framed;
    if (!frameDocument(document, lead, framed, error))
        return fail(error);
    QByteArray signature;
    if (!sign(keyPem, framed, signature, error))
        return fail(error);

    const QByteArray signedDescriptor = lead + framed + "---\nsignature: " + signature.toHex() + "\n";
    if (signedDescriptor.size() > maxDocumentSize)
        return fail(QStringLiteral("the signed descriptor would be larger than %1 bytes").arg(maxDocumentSize));
    QSaveFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly) || output.write(signedDescriptor) != signedDescriptor.size()
        || !output.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(outputPath, output.errorString()));
    return 0;
}
