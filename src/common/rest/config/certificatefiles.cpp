#include "common/rest/config/certificatefiles.h"

#include "platform/files/files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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
// devices acts on them.
CertificateFileRead readCertificateFile(const QString &path, QByteArray &content)
{
    switch (platform::readRegularFile(path, platform::Links::Follow, kMaxFileSize, &content)) {
    case platform::FileRead::Read:
        return CertificateFileRead::Read;
    case platform::FileRead::TooLarge:
        return CertificateFileRead::TooLarge;
    case platform::FileRead::CannotOpen:
    case platform::FileRead::NotRegular:
    case platform::FileRead::ReadFailed:
        break;
    }
    return CertificateFileRead::CannotOpen;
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
