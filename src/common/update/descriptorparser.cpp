#include "common/update/descriptorparser.h"

#include "common/base/exception.h"
#include "common/base/fileutils.h"
#include "common/log/logger.h"

#include <QBuffer>
#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

// Resources of a static library are linked in only when asked for by name.
static void initUpdateCertificateResource()
{
    Q_INIT_RESOURCE(updatecertificate);
}

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
const char kCertificatePath[] = ":/update/certificate.pem";
// Error texts quote the descriptor; a hostile one must not make them huge.
constexpr int quotedContentLimit = 4096;
constexpr qint64 readChunk = 1024 * 1024;

QString quoted(const QByteArray &content)
{
    return QString::fromLatin1(content.left(quotedContentLimit));
}

[[noreturn]] void throwBadSignature(const QByteArray &content)
{
    throw Exception(QStringLiteral("Descriptor signature invalid: ") + quoted(content));
}

std::string stdString(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// YAML would take a directive or a stray document from before the first
// "---" into account, yet those bytes are not signed: only blank and
// comment lines may come first. Without a "---" line nothing is signed and
// the signature fails anyway.
bool hasOnlyCommentsBeforeDocument(const QByteArray &content)
{
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);
    bool onlyComments = true;
    while (!buffer.atEnd()) {
        const QByteArray line = buffer.readLine();
        if (line.startsWith("---"))
            return onlyComments;
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith('#'))
            onlyComments = false;
    }
    return true;
}

QByteArray signedDocument(const QByteArray &content)
{
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);
    return readYamlDocument(buffer);
}

struct OpenSslFree
{
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};

bool verifyDigest(const QByteArray &certificate, const QByteArray &signedBytes, const QByteArray &signature)
{
    // Declared in this order so that they are freed key, certificate, BIO,
    // context.
    std::unique_ptr<EVP_MD_CTX, OpenSslFree> context(EVP_MD_CTX_new());
    std::unique_ptr<BIO, OpenSslFree> bio(BIO_new_mem_buf(certificate.constData(), certificate.size()));
    std::unique_ptr<X509, OpenSslFree> x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    std::unique_ptr<EVP_PKEY, OpenSslFree> key(x509 ? X509_get_pubkey(x509.get()) : nullptr);
    if (!context || !key)
        return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    if (EVP_DigestVerifyUpdate(context.get(), signedBytes.constData(), size_t(signedBytes.size())) != 1)
        return false;
    // Anything but 1, a malformed signature's -1 included, is a failure.
    return EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                 size_t(signature.size()))
        == 1;
}

} // namespace

DescriptorParser::DescriptorParser(const QString &path, bool skip)
    : skipSignature(skip)
    , m_root(std::make_unique<YAML::Node>())
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        VRK_LOG(Log::LevelInfo, 851, kCategory, "Error opening descriptor file", logField("path", path),
                logField("file.errorString()", file.errorString()));
        throw Exception(QStringLiteral("Parsing descriptor error: %1 (%2)").arg(path, file.errorString()));
    }
    // One byte past the limit tells an oversized file from one at the limit.
    while (content.size() <= maxContentSize) {
        const QByteArray chunk = file.read(qMin(readChunk, maxContentSize + 1 - content.size()));
        if (chunk.isEmpty())
            break;
        content.append(chunk);
    }
    if (file.error() != QFileDevice::NoError)
        throw Exception(QStringLiteral("Parsing descriptor error: %1 (%2)").arg(path, file.errorString()));
    file.close();
    if (content.isEmpty() || content.size() > maxContentSize)
        throw Exception(QStringLiteral("Descriptor content is invalid") + path);

    // Checked before YAML reads them, since it would: an unsigned lead
    // is a bad signature, whatever it holds.
    if (!skipSignature && !hasOnlyCommentsBeforeDocument(content))
        throwBadSignature(content);

    QByteArray signature;
    try {
        if (skipSignature) {
            m_root = std::make_unique<YAML::Node>(YAML::Load(stdString(content)));
        } else {
            // What is parsed is exactly what is signed.
            m_root = std::make_unique<YAML::Node>(YAML::Load(stdString(signedDocument(content))));
            const std::vector<YAML::Node> documents = YAML::LoadAll(stdString(content));
            const YAML::Node signatureDocument = documents.size() > 1 ? documents[1] : YAML::Node();
            const std::string hex = signatureDocument["signature"].as<std::string>();
            signature = QByteArray::fromHex(QByteArray::fromStdString(hex).toLower());
        }
    } catch (const YAML::Exception &e) {
        throw Exception(QStringLiteral("Descriptor is invalid. data=%1, reason='%2'")
                            .arg(quoted(content), QString::fromStdString(e.what())));
    }
    if (skipSignature)
        return;
    verifySignature(loadCertificateKey(), signature);
}

DescriptorParser::~DescriptorParser() = default;

void DescriptorParser::parse()
{
}

QByteArray DescriptorParser::signedBytes() const
{
    return signedDocument(content);
}

void DescriptorParser::releaseTree()
{
    // Assigning to a YAML::Node would write through to the shared tree.
    m_root = std::make_unique<YAML::Node>();
}

const YAML::Node &DescriptorParser::root() const
{
    return *m_root;
}

QByteArray DescriptorParser::loadCertificateKey()
{
    static const bool resourceReady = (initUpdateCertificateResource(), true);
    Q_UNUSED(resourceReady);
    QFile file(QString::fromLatin1(kCertificatePath));
    if (!file.open(QIODevice::ReadOnly)) {
        VRK_LOG(Log::LevelError, 852, kCategory, "Could not open cert file", logField("key", kCertificatePath));
        throw Exception(QStringLiteral("Error opening cert key"));
    }
    return file.readAll();
}

void DescriptorParser::verifySignature(const QByteArray &certificate, const QByteArray &signature) const
{
    bool valid = false;
    if (hasOnlyCommentsBeforeDocument(content)) {
        const QByteArray signedBytes = signedDocument(content);
        valid = !signedBytes.isEmpty() && verifyDigest(certificate, signedBytes, signature);
    }
    if (!valid) {
        // A failed check leaves its reasons queued on this thread.
        ERR_clear_error();
        throwBadSignature(content);
    }
}

} // namespace vrk::update
