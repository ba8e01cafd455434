/*
 * Computes a digest through an OpenSSL context when OpenSSL offers the algorithm, and otherwise
 * through a QCryptographicHash. Each object uses exactly one of the two, and every method branches
 * on m_fallback.
 */
#include "common/base/digest.h"

#include "common/base/exception.h"

#include <openssl/evp.h>

#include <climits>

namespace vrk {

namespace {

const EVP_MD *openSslDigest(QCryptographicHash::Algorithm algorithm)
{
    switch (algorithm) {
    case QCryptographicHash::Md5:
        return EVP_md5();
    case QCryptographicHash::Sha1:
        return EVP_sha1();
    case QCryptographicHash::Sha224:
        return EVP_sha224();
    case QCryptographicHash::Sha256:
        return EVP_sha256();
    case QCryptographicHash::Sha384:
        return EVP_sha384();
    case QCryptographicHash::Sha512:
        return EVP_sha512();
    default:
        // Any other algorithm leaves m_context null, and the constructor uses QCryptographicHash
        // instead.
        return nullptr;
    }
}

} // namespace

Digest::Digest(QCryptographicHash::Algorithm algorithm)
{
    const EVP_MD *md = openSslDigest(algorithm);
    if (!md) {
        m_fallback = std::make_unique<QCryptographicHash>(algorithm);
        return;
    }
    m_context = EVP_MD_CTX_new();
    if (!m_context || EVP_DigestInit_ex(m_context, md, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(m_context);
        throw Exception(QStringLiteral("Digest could not be initialised"));
    }
}

Digest::~Digest()
{
    EVP_MD_CTX_free(m_context);
}

void Digest::addData(const char *data, std::size_t length)
{
    if (m_fallback) {
        // QCryptographicHash takes an int length.
        for (std::size_t offset = 0; offset < length; offset += INT_MAX)
            m_fallback->addData(data + offset, int(qMin<std::size_t>(INT_MAX, length - offset)));
        return;
    }
    if (EVP_DigestUpdate(m_context, data, length) != 1)
        throw Exception(QStringLiteral("Digest could not be updated"));
}

QByteArray Digest::result() const
{
    if (m_fallback)
        return m_fallback->result();
    // Finishing a copy leaves this digest open for more data, as
    // QCryptographicHash::result() does.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Each failure, including a failed allocation of the copy, becomes the same exception after
    // the copy is freed.
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, m_context) == 1
                    && EVP_DigestFinal_ex(copy, bytes, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok)
        throw Exception(QStringLiteral("Digest could not be finished"));
    return QByteArray(reinterpret_cast<const char *>(bytes), int(length));
}

} // namespace vrk
