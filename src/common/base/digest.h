#pragma once
// One running message digest over bytes fed in pieces.
//
//   vrk::Digest digest(QCryptographicHash::Sha256);
//   digest.addData(data, size);
//   QByteArray hex = digest.result().toHex();
//
// OpenSSL computes the digests it has (MD5, SHA-1 and the SHA-2 family),
// several times faster than QCryptographicHash where the processor has
// hash instructions; any other algorithm runs on QCryptographicHash.
//
// Thread safety: none; one object is fed by one thread at a time.

#include <QByteArray>
#include <QCryptographicHash>

#include <cstddef>
#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vrk {

class Digest
{
public:
    explicit Digest(QCryptographicHash::Algorithm algorithm);
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void addData(const char *data, std::size_t length);

    // The raw digest of everything fed so far; more data may follow.
    QByteArray result() const;

private:
    EVP_MD_CTX *m_context = nullptr;
    std::unique_ptr<QCryptographicHash> m_fallback;
};

} // namespace vrk
