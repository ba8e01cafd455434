// Feeds arbitrary bytes as a package descriptor ("packagedescriptor.yml")
// and as a metadescriptor through the real readers: the signature check
// that runs before any YAML is read, the YAML reading of the signed
// document and the fields' parsing.
//
// Input: one byte that picks the reader, then the file's bytes.
//   byte % 5 == 0  PackageDescriptor(path, false): a downloaded package's
//                  descriptor, signature checked first
//   byte % 5 == 1  descriptorFor(path, true): a generated package's
//                  descriptor, which the system wrote itself and reads
//                  without a signature, straight into YAML (through the
//                  process-wide cache, as the pool reads it)
//   byte % 5 == 2  MetaDescriptorParser(path): the update source's offer
//   byte % 5 == 3  as 0, but the bytes are first framed and signed with the
//                  build's signing key (as tests/common/update/
//                  descriptor_signing.h does), so the YAML behind the
//                  signature is reached
//   byte % 5 == 4  as 2, framed and signed likewise
// Without the build's key (a build given a certificate alone), 3 and 4 read
// the framed bytes unsigned.
//
// Besides crashes, sanitizer reports and hangs, these abort:
//  - anything but vrk::Exception leaving a reader (parse() included);
//  - a signed reading accepted whose signature, taken from the file and
//    checked here with the built-in certificate over the bytes the reader
//    says it parsed, does not hold, or whose signed bytes are not where the
//    file's first "---" line starts;
//  - a signed package descriptor that reads differently from the same
//    signed bytes read as a generated (unsigned) descriptor: what is parsed
//    must be exactly what is signed;
//  - a document this target signed whole refused for its signature;
//  - a descriptor or an offer accepted with fields its parser promises to
//    refuse (a folder in the archive name, a negative size, an invalid
//    engine id, a file package hash that is no SHA-256, a serial beyond 18
//    digits, an expiry not in UTC, a content hash not over the signed bytes).
#include "support/null_log_output.h"
#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/update/descriptorparser.h"
#include "common/update/metadescriptorparser.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagerecord.h"
#include "common/update/packagestate.h"
#include "common/update/updatevocabulary.h"
#include "platform/system/cryptoatexit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifndef VRK_UPDATE_SIGNING_KEY
#define VRK_UPDATE_SIGNING_KEY ""
#endif

namespace {

using vrk::update::DescriptorParser;
using vrk::update::FileInfo;
using vrk::update::MetaDescriptorParser;
using vrk::update::PackageDescriptor;

[[noreturn]] void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "descriptor_fuzz: %s %s\n", what, detail.left(2000).toLocal8Bit().constData());
    std::abort();
}

using fuzz::NullOutput;

const bool s_logging = [] {
    QWriteLocker lock(&Log::loggerLock);
    Log::Logger::instance().addOutput(lock, new NullOutput, Log::LevelDump, {});
    return true;
}();

struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};

// The build's signing key, read once; null without one.
EVP_PKEY *signingKey()
{
    static const std::unique_ptr<EVP_PKEY, PkeyFree> key = []() -> std::unique_ptr<EVP_PKEY, PkeyFree> {
        QFile file(QStringLiteral(VRK_UPDATE_SIGNING_KEY));
        if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
            return nullptr;
        const QByteArray pem = file.readAll();
        BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
        EVP_PKEY *k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        ERR_clear_error();
        return std::unique_ptr<EVP_PKEY, PkeyFree>(k);
    }();
    return key.get();
}

// Lower-case hex signature of bytes with the build's key; empty on failure.
QByteArray signatureHex(const QByteArray &bytes)
{
    EVP_PKEY *key = signingKey();
    EVP_MD_CTX *context = key ? EVP_MD_CTX_new() : nullptr;
    QByteArray signature;
    size_t length = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    if (context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestSign(context, nullptr, &length, data, size_t(bytes.size())) == 1) {
        signature.resize(int(length));
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length, data,
                           size_t(bytes.size()))
            == 1)
            signature.resize(int(length));
        else
            signature.clear();
    }
    EVP_MD_CTX_free(context);
    ERR_clear_error();
    return signature.toHex();
}

// The document framed by a first "---" and a last "..." line, as the tests
// frame what they sign.
QByteArray framed(QByteArray document)
{
    if (!document.startsWith("---"))
        document.prepend("---\n");
    if (!document.endsWith('\n'))
        document.append('\n');
    if (!document.endsWith("\n...\n"))
        document.append("...\n");
    return document;
}

// Checked here, apart from the reader: the signature of the signature
// document's "signature:" line over signedBytes, with the built-in
// certificate.
bool signatureHolds(const QByteArray &content, int signedEnd, const QByteArray &signedBytes)
{
    const int line = content.indexOf("\nsignature:", signedEnd - 1);
    if (line < 0)
        return false;
    QByteArray value = content.mid(line + 11);
    value = value.left(value.indexOf('\n') < 0 ? value.size() : value.indexOf('\n')).trimmed();
    if (value.startsWith('"') || value.startsWith('\''))
        value = value.mid(1);
    int hexLength = 0;
    while (hexLength < value.size() && std::isxdigit(uchar(value.at(hexLength))))
        ++hexLength;
    const QByteArray signature = QByteArray::fromHex(value.left(hexLength));

    const QByteArray certificate = DescriptorParser::loadCertificateKey();
    BIO *bio = BIO_new_mem_buf(certificate.constData(), certificate.size());
    X509 *x509 = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = x509 ? X509_get_pubkey(x509) : nullptr;
    EVP_MD_CTX *context = key ? EVP_MD_CTX_new() : nullptr;
    const bool holds = context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(signedBytes.constData()),
                            size_t(signedBytes.size()))
            == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(x509);
    BIO_free(bio);
    ERR_clear_error();
    return holds;
}

// A reading with the signature checked was accepted: the signature must
// hold over the bytes it says it parsed, which start at the first line
// starting with "---".
void checkSignedReading(const DescriptorParser &parser)
{
    const QByteArray &content = parser.content;
    const QByteArray signedBytes = parser.signedBytes();
    const int begin = content.startsWith("---") ? 0 : content.indexOf("\n---") + 1;
    if (begin < 0 || signedBytes.isEmpty() || content.mid(begin, signedBytes.size()) != signedBytes)
        fail("the signed bytes are not where the first \"---\" line starts");
    if (!signatureHolds(content, begin + signedBytes.size(), signedBytes))
        fail("accepted without a signature that holds over the bytes parsed");
}

bool isSha256Hex(const QString &hash)
{
    if (hash.size() != 64)
        return false;
    for (const QChar c : hash) {
        if (!std::isxdigit(c.unicode() < 128 ? int(c.unicode()) : 0))
            return false;
    }
    return true;
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

void checkPackage(const PackageDescriptor &d)
{
    using namespace vrk::update;
    if (!d.archive.name.isEmpty() && !isPlainFileName(d.archive.name))
        fail("archive name accepted that is not a plain file name:", d.archive.name);
    if (d.archive.size < 0)
        fail("negative archive size accepted");
    if (!ContentType::names().values().contains(d.contentType))
        fail("unknown content type code accepted");
    if (!UpdateMethod::names().values().contains(d.updateMethod))
        fail("unknown update method code accepted");
    if (!isValidEngineId(d.engine.id))
        fail("invalid engine id accepted:", d.engine.id);
    for (const FileInfo &file : d.files) {
        if (file.size < 0)
            fail("negative file size accepted");
        if (d.updateMethod == UpdateMethod::File && file.hash != QLatin1String("link") && !isSha256Hex(file.hash))
            fail("file package hash accepted that is no SHA-256:", file.hash);
    }
    const QString contentHash =
        QString::fromLatin1(QCryptographicHash::hash(d.content, QCryptographicHash::Sha256).toHex());
    if (d.descriptorHash != (d.skipSignature ? QString() : contentHash))
        fail("descriptor hash is not the hash of the bytes read");
}

bool sameFile(const FileInfo &a, const FileInfo &b)
{
    return a.name == b.name && a.hash == b.hash && a.url == b.url && a.size == b.size && a.flags == b.flags;
}

bool sameFields(const PackageDescriptor &a, const PackageDescriptor &b)
{
    if (a.files.size() != b.files.size())
        return false;
    for (int i = 0; i < a.files.size(); ++i) {
        if (!sameFile(a.files.at(i), b.files.at(i)))
            return false;
    }
    return a.contentType == b.contentType && sameFile(a.archive, b.archive) && a.dbApi == b.dbApi
        && a.engine.id == b.engine.id && a.engine.name == b.engine.name && a.engine.type == b.engine.type
        && a.engine.platform == b.engine.platform && a.engine.apiVersion == b.engine.apiVersion
        && a.packageVersion == b.packageVersion && a.updateMethod == b.updateMethod
        && a.databaseDirectory == b.databaseDirectory && a.ignoreEicarTest == b.ignoreEicarTest
        && a.yvcomOnlyEngine == b.yvcomOnlyEngine;
}

void checkOffer(const MetaDescriptorParser &parser)
{
    const vrk::update::MetaDescriptor &offer = parser.metaDescriptor;
    if (offer.serial < 0 || offer.serial > 999999999999999999LL)
        fail("serial accepted beyond 18 digits");
    if (!offer.expires.isValid() || offer.expires.timeSpec() != Qt::UTC)
        fail("expiry accepted that is not a valid time in UTC");
    if (offer.contentHash != QCryptographicHash::hash(parser.signedBytes(), QCryptographicHash::Sha256).toHex())
        fail("content hash is not the hash of the signed bytes");
}

// Why a document signed whole by this target may still be refused: never
// for its signature.
void checkNotRefusedForSignature(const vrk::Exception &e)
{
    const QString &message = e.message();
    static const char *const layoutProblems[] = {
        "reason='no signature document'",
        "reason='bytes after the signature document'",
        "reason='the signature is not hex text'",
        "reason='the signature document holds more than its signature'",
        "reason='no signature in the signature document'",
    };
    // Layout problems and YAML errors share their start; the fields' own
    // refusals, which quote values, start otherwise.
    const bool layoutOrYaml = message.startsWith(QLatin1String("Descriptor is invalid. data="));
    bool refused = message.startsWith(QLatin1String("Descriptor signature invalid"));
    for (const char *problem : layoutProblems)
        refused = refused || (layoutOrYaml && message.endsWith(QLatin1String(problem)));
    if (refused)
        fail("a document signed with the build's key was refused for its signature:", message.right(200));
}

struct Scratch
{
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/descriptor_fuzz-XXXXXX")};
    QString descriptor = dir.filePath(QStringLiteral("packagedescriptor.yml"));
    QString unsignedCopy = dir.filePath(QStringLiteral("signed-bytes.yml"));
    QString offer = dir.filePath(QStringLiteral("metadescriptor.yml"));
};

Scratch &scratch()
{
    static Scratch s;
    if (!s.dir.isValid())
        fail("no scratch folder");
    return s;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    if (!file.open(mode) || file.write(bytes) != bytes.size())
        fail("cannot write", path);
}

void readPackage(const QByteArray &bytes, bool signedWhole)
{
    Scratch &s = scratch();
    writeFile(s.descriptor, bytes);
    std::unique_ptr<PackageDescriptor> descriptor;
    try {
        descriptor = std::make_unique<PackageDescriptor>(s.descriptor, false);
        descriptor->parse();
    } catch (const vrk::Exception &e) {
        if (signedWhole)
            checkNotRefusedForSignature(e);
        return;
    }
    checkSignedReading(*descriptor);
    checkPackage(*descriptor);

    // The signed bytes alone, read as the system reads its own descriptors.
    writeFile(s.unsignedCopy, descriptor->signedBytes());
    try {
        PackageDescriptor copy(s.unsignedCopy, true);
        copy.parse();
        if (!sameFields(*descriptor, copy))
            fail("the signed document reads differently from its signed bytes");
    } catch (const vrk::Exception &e) {
        fail("the signed bytes alone cannot be read:", e.message().right(200));
    }
}

void readGenerated(const QByteArray &bytes)
{
    Scratch &s = scratch();
    writeFile(s.descriptor, bytes);
    try {
        const vrk::update::DescriptorPtr descriptor = vrk::update::descriptorFor(s.descriptor, true);
        checkPackage(*descriptor);
    } catch (const vrk::Exception &) {
    }
    vrk::update::forgetDescriptor(s.descriptor);
}

void readOffer(const QByteArray &bytes, bool signedWhole)
{
    Scratch &s = scratch();
    writeFile(s.offer, bytes);
    try {
        MetaDescriptorParser parser(s.offer);
        parser.parse();
        checkSignedReading(parser);
        checkOffer(parser);
    } catch (const vrk::Exception &e) {
        if (signedWhole)
            checkNotRefusedForSignature(e);
    }
}

} // namespace

// libFuzzer owns main(): this runs first of ours, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)s_logging;
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const int mode = data[0] % 5;
    if (mode == 1) {
        readGenerated(bytes);
        return 0;
    }
    if (mode == 0 || mode == 2) {
        mode == 0 ? readPackage(bytes, false) : readOffer(bytes, false);
        return 0;
    }
    // Signed here: the signed bytes run to the first "..." line, so only a
    // document whose one "..." line is the last is signed whole.
    const QByteArray document = framed(bytes);
    const QByteArray signature = signatureHex(document);
    const bool signedWhole = !signature.isEmpty() && document.indexOf("\n...") == document.size() - 5;
    const QByteArray file = document + "---\nsignature: " + signature + "\n";
    mode == 3 ? readPackage(file, signedWhole) : readOffer(file, signedWhole);
    return 0;
}
