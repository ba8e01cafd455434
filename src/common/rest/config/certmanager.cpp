#include "common/rest/config/certmanager.h"

#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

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
const QString kCertsPath = QStringLiteral("/admin/config/certs");

// As the certificate list's check: anything larger is not a certificate or
// a key.
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;

// The files may have changed since the list was checked, so they are
// checked again as they are read: an absolute path to a regular file,
// tested on the opened descriptor (O_NONBLOCK keeps a FIFO swapped in from
// holding the open), and no larger than the limit.
std::optional<QByteArray> readSmallFile(const QString &path)
{
    if (!QFileInfo(path).isAbsolute())
        return std::nullopt;
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte over the limit tells a file that grew since fstat.
    QByteArray content(int(kMaxFileSize + 1), Qt::Uninitialized);
    qint64 filled = 0;
    bool failed = false;
    // Each pass reads at least a byte or ends the loop, so the buffer bounds it.
    while (filled < content.size()) {
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        filled += n;
    }
    ::close(fd);
    if (failed || filled > kMaxFileSize)
        return std::nullopt;
    content.truncate(int(filled));
    return content;
}

// Answers no pass phrase: an encrypted key fails at once instead of
// prompting on the terminal.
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
    // Stale entries would greet the next user of libcrypto on this thread.
    ERR_clear_error();
    if (!key)
        return false;
    EVP_PKEY_free(key);
    return true;
}
} // namespace

CertManager::CertManager(QObject *parent) : QObject(parent) {}

CertManager::~CertManager() = default;

void CertManager::init(BaseConfig *parameters)
{
    m_parameters = parameters;
}

void CertManager::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kCertsPath)
        return;
    // Built outside the lock; readers wait only for the swap.
    QMap<QString, Files> certificates;
    const QVariantList entries = document.value(QStringLiteral("certs")).toList();
    for (const QVariant &value : entries) {
        const QVariantMap entry = value.toMap();
        certificates.insert(entry.value(QStringLiteral("name")).toString(),
                            {entry.value(QStringLiteral("cert")).toString(),
                             entry.value(QStringLiteral("key")).toString()});
    }
    QWriteLocker lock(&m_lock);
    m_certificates.swap(certificates);
}

QStringList CertManager::watchedPaths()
{
    return {kCertsPath};
}

QStringList CertManager::certificateNames() const
{
    QReadLocker lock(&m_lock);
    return m_certificates.keys();
}

CertManager::Files CertManager::files(const QString &name) const
{
    QReadLocker lock(&m_lock);
    return m_certificates.value(name);
}

std::optional<CertManager::Certificate> CertManager::findCertificate(const QString &name) const
{
    Files paths;
    {
        QReadLocker lock(&m_lock);
        const auto found = m_certificates.constFind(name);
        if (found == m_certificates.constEnd())
            return std::nullopt;
        paths = *found;
    }
    const std::optional<QByteArray> chainText = readSmallFile(paths.cert);
    const std::optional<QByteArray> key = readSmallFile(paths.key);
    if (!chainText || !key || !isPemPrivateKey(*key))
        return std::nullopt;
    Certificate entry;
    const QList<QSslCertificate> blocks = QSslCertificate::fromData(*chainText, QSsl::Pem);
    ERR_clear_error();
    for (const QSslCertificate &certificate : blocks) {
        if (!certificate.isNull())
            entry.chain.append(certificate);
    }
    if (entry.chain.isEmpty())
        return std::nullopt;
    entry.key = *key;
    return entry;
}

} // namespace vrk::rest
