#include "common/rest/config/certificatefiles.h"

#include <QFile>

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

// Certificates and keys are small; anything larger is not one, and reading
// it whole would let a posted path pin memory.
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;

// Answers no pass phrase: an encrypted key fails at once instead of
// prompting on the terminal, as libcrypto's own callback would.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

} // namespace

// Anything but a regular file is refused before the open, since opening some
// devices acts on them. A file swapped in after that test is caught on the
// opened descriptor; O_NONBLOCK keeps a FIFO swapped in from holding the
// open.
CertificateFileRead readCertificateFile(const QString &path, QByteArray &content)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return CertificateFileRead::CannotOpen;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return CertificateFileRead::CannotOpen;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return CertificateFileRead::CannotOpen;
    }
    if (status.st_size > kMaxFileSize) {
        ::close(fd);
        return CertificateFileRead::TooLarge;
    }
    // One byte over the limit tells a file that grew since fstat.
    content.resize(int(status.st_size) + 1);
    qint64 filled = 0;
    CertificateFileRead result = CertificateFileRead::Read;
    while (filled <= kMaxFileSize) {
        if (filled == content.size())
            content.resize(int(qMin<qint64>(2 * filled, kMaxFileSize + 1)));
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = CertificateFileRead::CannotOpen;
            break;
        }
        if (n == 0)
            break;
        filled += n;
    }
    ::close(fd);
    if (result == CertificateFileRead::Read && filled > kMaxFileSize)
        result = CertificateFileRead::TooLarge;
    content.truncate(int(filled));
    return result;
}

QList<QSslCertificate> pemCertificates(const QByteArray &content)
{
    const QList<QSslCertificate> blocks = QSslCertificate::fromData(content, QSsl::Pem);
    // Qt's parse goes through libcrypto and leaves the errors of any block it
    // skipped behind, even when another block parsed. The queue is per
    // thread; stale entries would greet the next user of libcrypto on this
    // thread (Qt's TLS code among them).
    ERR_clear_error();
    QList<QSslCertificate> certificates;
    for (const QSslCertificate &certificate : blocks) {
        if (!certificate.isNull())
            certificates.append(certificate);
    }
    return certificates;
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

} // namespace vrk::rest
