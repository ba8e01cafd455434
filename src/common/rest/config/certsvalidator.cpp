#include "common/rest/config/certsvalidator.h"

#include "common/base/exception.h"
#include "common/rest/config/baseconfig.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSslCertificate>
#include <QVariantList>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::rest {

namespace {

const QString kInvalidParameters = QStringLiteral("INVALID_PARAMETERS");
const QString kUsedByHttps = QStringLiteral("CANNOT_REMOVE_USED_BY_HTTPS");
const QString kSslPath = QStringLiteral("/admin/config/ssl");
const QString kNone = QStringLiteral("None");
const QString kSecretKey = QStringLiteral("secret_key");

// Certificates and keys are small; anything larger is not one, and reading
// it whole would let a posted path pin memory.
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;

enum class ReadResult { Read, CannotOpen, TooLarge };

// Only a regular file is read. Anything else is refused before the open,
// since opening some devices acts on them. A file swapped in after that test
// is caught on the opened descriptor; O_NONBLOCK keeps a FIFO swapped in from
// holding the open.
ReadResult readSmallFile(const QString &path, QByteArray &content)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return ReadResult::CannotOpen;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return ReadResult::CannotOpen;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return ReadResult::CannotOpen;
    }
    if (status.st_size > kMaxFileSize) {
        ::close(fd);
        return ReadResult::TooLarge;
    }
    // One byte over the limit tells a file that grew since fstat.
    content.resize(int(status.st_size) + 1);
    qint64 filled = 0;
    ReadResult result = ReadResult::Read;
    while (filled <= kMaxFileSize) {
        if (filled == content.size())
            content.resize(int(qMin<qint64>(2 * filled, kMaxFileSize + 1)));
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = ReadResult::CannotOpen;
            break;
        }
        if (n == 0)
            break;
        filled += n;
    }
    ::close(fd);
    if (result == ReadResult::Read && filled > kMaxFileSize)
        result = ReadResult::TooLarge;
    content.truncate(int(filled));
    return result;
}

[[noreturn]] void refuse(const QString &message)
{
    throw RestException(500, message);
}

void checkPathExists(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.exists())
        refuse(QStringLiteral("The given path is not absolute or the file does not exist"));
}

// The content of the file at path, refused with cannotOpen when it cannot be
// read and with invalid when it is too large to be what it should.
QByteArray readCheckedFile(const QString &path, const QString &cannotOpen, const QString &invalid)
{
    checkPathExists(path);
    QByteArray content;
    switch (readSmallFile(path, content)) {
    case ReadResult::CannotOpen:
        refuse(cannotOpen);
    case ReadResult::TooLarge:
        refuse(invalid);
    case ReadResult::Read:
        break;
    }
    return content;
}

void checkCertificateFile(const QString &path)
{
    const QByteArray content = readCheckedFile(path, QStringLiteral("Could not open cert file for reading"),
                                               QStringLiteral("The cert file is not valid"));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(content, QSsl::Pem);
    // Qt's parse goes through libcrypto and leaves the errors of any block it
    // skipped behind, even when another block parsed. The queue is per
    // thread; stale entries would greet the next user of libcrypto on this
    // thread (Qt's TLS code among them).
    ERR_clear_error();
    for (const QSslCertificate &certificate : certificates) {
        if (!certificate.isNull())
            return;
    }
    refuse(QStringLiteral("The cert file is not valid"));
}

// Answers no pass phrase: an encrypted key fails at once instead of
// prompting on the terminal, as libcrypto's own callback would.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

bool isPemPrivateKey(const QByteArray &content)
{
    BIO *bio = BIO_new_mem_buf(content.constData(), content.size());
    if (!bio)
        return false;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
    BIO_free(bio);
    // A parse may queue errors whether or not it gives a key.
    ERR_clear_error();
    if (!key)
        return false;
    EVP_PKEY_free(key);
    return true;
}

void checkKeyFile(const QString &path)
{
    const QString invalid = QStringLiteral("The private key file is not valid");
    const QByteArray content =
        readCheckedFile(path, QStringLiteral("Could not open private key file for reading"), invalid);
    if (!isPemPrivateKey(content))
        refuse(invalid);
}

bool isText(const QVariantMap &entry, const QString &key)
{
    const auto value = entry.constFind(key);
    return value != entry.constEnd() && value->canConvert<QString>();
}

// False on a structural fault; throws on a bad file.
bool checkEntry(const QVariantMap &entry, QSet<QString> &names)
{
    if (!isText(entry, QStringLiteral("name")))
        return false;
    const QString name = entry.value(QStringLiteral("name")).toString();
    if (names.contains(name) || name == kNone)
        return false;
    names.insert(name);

    const bool secret = entry.contains(kSecretKey);
    if (!isText(entry, QStringLiteral("cert")))
        return false;
    if (!secret)
        checkCertificateFile(entry.value(QStringLiteral("cert")).toString());
    if (!isText(entry, QStringLiteral("key")))
        return false;
    if (!secret)
        checkKeyFile(entry.value(QStringLiteral("key")).toString());
    return true;
}

} // namespace

CertsValidator::CertsValidator(BaseConfig *parameters) : m_parameters(parameters) {}

QString CertsValidator::validate(const QVariantMap &document) const
{
    const auto certs = document.constFind(QStringLiteral("certs"));
    if (certs == document.constEnd() || !certs->canConvert<QVariantList>())
        return kInvalidParameters;

    QSet<QString> names;
    const QVariantList entries = certs->toList();
    for (const QVariant &entry : entries) {
        if (!entry.canConvert<QVariantMap>() || !checkEntry(entry.toMap(), names))
            return kInvalidParameters;
    }

    bool failed = false;
    const QString stored = m_parameters ? m_parameters->fetchParameter(kSslPath, &failed) : QString();
    // Unread, HTTPS may use any certificate: refuse rather than let the one
    // it serves with be removed. Storing the list would need the same
    // database anyway.
    if (failed)
        return kUsedByHttps;
    if (!stored.isEmpty()) {
        const QVariantMap ssl = QJsonDocument::fromJson(stored.toUtf8()).object().toVariantMap();
        if (ssl.value(QStringLiteral("enabled")).toBool()
            && !names.contains(ssl.value(QStringLiteral("cert")).toString()))
            return kUsedByHttps;
    }
    return QString();
}

} // namespace vrk::rest
