#include "common/update/descriptorparser.h"

#include "common/base/exception.h"
#include "common/log/logger.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstring>
#include <string>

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

[[noreturn]] void throwInvalid(const QByteArray &content, const QString &reason)
{
    throw Exception(QStringLiteral("Descriptor is invalid. data=%1, reason='%2'").arg(quoted(content), reason));
}

std::string stdString(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Only the signed document is given to YAML, and only once its signature
// holds: an unsigned file of many small nodes would otherwise cost far more
// memory and time than its size before it is refused. The signature document
// is found and read line by line, so a hostile file costs a scan and at most
// one SHA-256 pass.
constexpr int maxSignatureDocumentSize = 16 * 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One line of content, end past its newline.
struct Line
{
    const char *begin;
    const char *end;

    bool startsWith(const char *prefix) const
    {
        const size_t length = std::strlen(prefix);
        return size_t(end - begin) >= length && std::memcmp(begin, prefix, length) == 0;
    }
    // The line from offset on, without the surrounding white space.
    QByteArray trimmedFrom(int offset) const
    {
        const char *b = begin + offset;
        const char *e = end;
        while (b < e && isSpace(*b))
            ++b;
        while (e > b && isSpace(e[-1]))
            --e;
        return QByteArray(b, int(e - b));
    }
    // Without copying: a lead of comments may be most of the file.
    bool isBlankOrComment() const
    {
        const char *b = begin;
        while (b < end && isSpace(*b))
            ++b;
        return b == end || *b == '#';
    }
};

Line lineAt(const QByteArray &content, int at)
{
    const int newline = content.indexOf('\n', at);
    const int end = newline < 0 ? content.size() : newline + 1;
    return {content.constData() + at, content.constData() + end};
}

// Offset of the first line starting with prefix at or after from (which
// starts a line); -1 when there is none.
int lineStarting(const QByteArray &content, int from, const char *prefix)
{
    const Line first{content.constData() + from, content.constData() + content.size()};
    if (from < content.size() && first.startsWith(prefix))
        return from;
    // memmem rather than QByteArray::indexOf: several times faster over a
    // file of short lines.
    const QByteArray needle = QByteArray("\n") + prefix;
    const void *found = ::memmem(content.constData() + from, size_t(content.size() - from), needle.constData(),
                                 size_t(needle.size()));
    return found ? int(static_cast<const char *>(found) - content.constData()) + 1 : -1;
}

// YAML would take a directive or a stray document from before the first
// "---" into account, yet those bytes are not signed: only blank and
// comment lines may come first. Without a "---" line nothing is signed and
// the signature fails anyway.
bool hasOnlyCommentsBeforeDocument(const QByteArray &content)
{
    const int documentStart = lineStarting(content, 0, "---");
    for (int at = 0; at < documentStart;) {
        const Line line = lineAt(content, at);
        if (!line.isBlankOrComment())
            return false;
        at = int(line.end - content.constData());
    }
    return true;
}

// "---" alone on its line, a comment at most after it.
bool isDocumentStart(const Line &line)
{
    if (!line.startsWith("---"))
        return false;
    const QByteArray rest = line.trimmedFrom(3);
    return (rest.isEmpty() || rest.startsWith('#')) && (line.end - line.begin == 3 || isSpace(line.begin[3]));
}

// The layout of a signed descriptor: the signed bytes run from the first
// "---" line through the first "..." line; after them only the signature
// document, "---" and a "signature: <hex>" line, with blank and "#" lines
// around and an optional closing "..." line.
struct SignedLayout
{
    int begin = -1;
    int end = -1; // -1: no "..." line, so the signed bytes would hold the signature
    QByteArray signature;
    QString problem; // why the file cannot be a signed descriptor at all
};

// The signature's value: plain or quoted hex; a null QByteArray otherwise.
QByteArray signatureValue(QByteArray value)
{
    if (!value.startsWith('"') && !value.startsWith('\'')) {
        const int comment = value.indexOf(" #");
        if (comment >= 0)
            value = value.left(comment).trimmed();
    } else {
        const int closing = value.indexOf(value.at(0), 1);
        if (closing < 0)
            return QByteArray();
        const QByteArray rest = value.mid(closing + 1).trimmed();
        if (!rest.isEmpty() && !rest.startsWith('#'))
            return QByteArray();
        value = value.mid(1, closing - 1);
    }
    for (const char c : value) {
        if (!std::isxdigit(uchar(c)))
            return QByteArray();
    }
    return value.isNull() ? QByteArray("") : value;
}

SignedLayout signedLayout(const QByteArray &content)
{
    SignedLayout layout;
    layout.begin = lineStarting(content, 0, "---");
    if (layout.begin < 0) {
        layout.problem = QStringLiteral("no signature document");
        return layout;
    }
    // The "---" line itself cannot start with "...".
    const int last = lineStarting(content, layout.begin, "...");
    if (last < 0)
        return layout;
    layout.end = int(lineAt(content, last).end - content.constData());
    if (content.size() - layout.end > maxSignatureDocumentSize) {
        layout.problem = QStringLiteral("the signature document is larger than %1 bytes").arg(maxSignatureDocumentSize);
        return layout;
    }

    enum { Before, Inside, After } where = Before;
    bool found = false;
    for (int at = layout.end; at < content.size();) {
        const Line line = lineAt(content, at);
        at = int(line.end - content.constData());
        if (where == After) {
            if (!line.trimmedFrom(0).isEmpty()) {
                layout.problem = QStringLiteral("bytes after the signature document");
                return layout;
            }
        } else if (line.isBlankOrComment()) {
            continue;
        } else if (where == Before) {
            if (!isDocumentStart(line)) {
                layout.problem = QStringLiteral("no signature document");
                return layout;
            }
            where = Inside;
        } else if (line.startsWith("...")) {
            where = After;
        } else if (line.startsWith("---")) {
            layout.problem = QStringLiteral("bytes after the signature document");
            return layout;
        } else if (!found && line.startsWith("signature:")
                   && (line.end - line.begin == 10 || isSpace(line.begin[10]))) {
            layout.signature = signatureValue(line.trimmedFrom(10));
            if (layout.signature.isNull()) {
                layout.problem = QStringLiteral("the signature is not hex text");
                return layout;
            }
            found = true;
        } else {
            layout.problem = QStringLiteral("the signature document holds more than its signature");
            return layout;
        }
    }
    if (where == Before)
        layout.problem = QStringLiteral("no signature document");
    else if (!found)
        layout.problem = QStringLiteral("no signature in the signature document");
    return layout;
}

// The signed bytes, not copied: content outlives them.
QByteArray signedPart(const QByteArray &content, const SignedLayout &layout)
{
    return QByteArray::fromRawData(content.constData() + layout.begin, layout.end - layout.begin);
}

QByteArray signatureBytes(const SignedLayout &layout)
{
    return QByteArray::fromHex(layout.signature);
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
    // Read straight into content: a chunk copied over would double the
    // memory touched for the largest files.
    const qint64 limit = maxContentSize + 1;
    qint64 used = 0;
    content.resize(int(qBound(qint64(1), file.size() + 1, limit)));
    for (;;) {
        if (used == content.size()) {
            if (used == limit)
                break;
            content.resize(int(qMin(used + readChunk, limit)));
        }
        const qint64 n = file.read(content.data() + used, content.size() - used);
        if (n <= 0)
            break;
        used += n;
    }
    content.resize(int(used));
    if (file.error() != QFileDevice::NoError)
        throw Exception(QStringLiteral("Parsing descriptor error: %1 (%2)").arg(path, file.errorString()));
    file.close();
    if (content.isEmpty() || content.size() > maxContentSize)
        throw Exception(QStringLiteral("Descriptor content is invalid") + path);

    if (!skipSignature) {
        // An unsigned lead is a bad signature, whatever it holds.
        if (!hasOnlyCommentsBeforeDocument(content))
            throwBadSignature(content);
        const SignedLayout layout = signedLayout(content);
        if (!layout.problem.isEmpty())
            throwInvalid(content, layout.problem);
        if (layout.end < 0 || !verifyDigest(loadCertificateKey(), signedPart(content, layout), signatureBytes(layout)))
        {
            // A failed check leaves its reasons queued on this thread.
            ERR_clear_error();
            throwBadSignature(content);
        }
        // What is parsed is exactly what is signed.
        load(signedPart(content, layout));
        return;
    }
    load(content);
}

void DescriptorParser::load(const QByteArray &document)
{
    try {
        m_root = std::make_unique<YAML::Node>(YAML::Load(stdString(document)));
    } catch (const YAML::Exception &e) {
        throwInvalid(content, QString::fromStdString(e.what()));
    }
}

DescriptorParser::~DescriptorParser() = default;

void DescriptorParser::parse()
{
}

QByteArray DescriptorParser::signedBytes() const
{
    const SignedLayout layout = signedLayout(content);
    if (layout.end < 0)
        return content;
    // A copy: the caller may keep it longer than content.
    return QByteArray(content.constData() + layout.begin, int(layout.end - layout.begin));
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

} // namespace vrk::update
