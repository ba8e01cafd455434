#include "common/crypto/passwordkey.h"

#include "common/base/exception.h"
#include "common/crypto/deskey_p.h"
#include "platform/files/files.h"

#include <QFile>
#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace vrk {

namespace {

const char generateFailed[] = "Failed to generate password key";
const char readFailed[] = "Failed to read password key";
const char notLoaded[] = "Password key is not loaded";
const char cipherFailed[] = "Password cipher failed";

std::uint8_t *bytes(QByteArray &key)
{
    return reinterpret_cast<std::uint8_t *>(key.data());
}

const unsigned char *ubytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

void wipe(QByteArray &key)
{
    if (!key.isEmpty())
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
    key.clear();
}

struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

PasswordKey::PasswordKey() = default;

PasswordKey::PasswordKey(const PasswordKey &other) = default;
PasswordKey &PasswordKey::operator=(const PasswordKey &other) = default;

PasswordKey::~PasswordKey()
{
    clearKeys();
}

void PasswordKey::clearKeys()
{
    for (QByteArray &key : m_keys)
        wipe(key);
}

void PasswordKey::setKeyFile(const QString &path)
{
    loadKeyFile(path);
}

bool PasswordKey::isLoaded() const
{
    for (const QByteArray &key : m_keys) {
        if (key.size() != KeyLength)
            return false;
    }
    return true;
}

void PasswordKey::loadKeyFile(const QString &path)
{
    clearKeys();
    // The name itself: a link there is refused as the key file, never
    // replaced, whatever it points to.
    const platform::FileEntry entry = platform::entryAt(path, platform::Links::Refuse);
    if (entry.type == platform::EntryType::SymbolicLink || entry.size >= KeyFileLength)
        readKeys(path);
    else
        generateKeys(path);
}

void PasswordKey::readKeys(const QString &path)
{
    // Silently using zero keys here would let the caller overwrite the stored
    // connection file with one sealed under a known key, so refuse instead.
    platform::FileHandle handle = platform::openRegularFile(path, platform::Links::Refuse);
    platform::FileEntry entry;
    // What was opened is what is judged; a name that could not be opened
    // (a link, another account's file) is judged as it stands.
    if (!handle.status(&entry))
        entry = platform::entryAt(path, platform::Links::Refuse);
    QString reason;
    // Keys other accounts could read are no secret, and keys they could
    // have written may be theirs: the file is refused rather than
    // tightened, since they may hold it open already.
    const platform::SecretFile standing = platform::judgeSecretFile(entry, &reason);
    if (standing == platform::SecretFile::Readable || standing == platform::SecretFile::Foreign)
        throw Exception(QStringLiteral("%1: %2: %3").arg(QLatin1String(readFailed), path, reason));
    QFile file;
    if (!handle.adoptInto(file, QIODevice::ReadOnly))
        throw Exception(QString::fromLatin1(readFailed));
    QByteArray content = file.read(KeyFileLength);
    file.close();
    const bool loaded = setKeys(content);
    wipe(content);
    if (!loaded)
        throw Exception(QString::fromLatin1(readFailed));
}

bool PasswordKey::setKeys(const QByteArray &keys)
{
    clearKeys();
    if (keys.size() != KeyFileLength)
        return false;
    for (int i = 0; i < KeyCount; ++i) {
        m_keys[i] = keys.mid(i * KeyLength, KeyLength);
        // Only the IV sees the parity bits; the cipher itself drops them.
        deskey::setOddParity(bytes(m_keys[i]));
    }
    return true;
}

QByteArray PasswordKey::randomKeys()
{
    const QByteArray seed = QUuid::createUuid().toByteArray();
    RAND_seed(seed.constData(), seed.size());

    QByteArray keys;
    keys.reserve(KeyFileLength);
    for (int i = 0; i < KeyCount; ++i) {
        QByteArray key(KeyLength, '\0');
        deskey::makeRandom(bytes(key));
        const bool usable = key.count('\0') != KeyLength && deskey::hasOddParity(bytes(key))
            && !deskey::isWeak(bytes(key));
        if (usable)
            keys += key;
        wipe(key);
        if (!usable) {
            wipe(keys);
            throw Exception(QString::fromLatin1(generateFailed));
        }
    }
    return keys;
}

void PasswordKey::generateKeys(const QString &path)
{
    QByteArray keys = randomKeys();
    // A fresh owner-only file renamed over the path: whoever holds the old
    // one open (it may have been open to others) never sees a key byte. An
    // unwritable file leaves the keys in memory only; data sealed with them
    // cannot be read after a restart.
    platform::replaceFile(path, keys, 0600, platform::Durability::Synced);
    setKeys(keys);
    wipe(keys);
}

QByteArray PasswordKey::encryptData(const QByteArray &data) const
{
    if (data.isEmpty())
        return QByteArray();
    QByteArray output(data.size(), '\0');
    crypt(data, output, Encipher);
    return output;
}

QByteArray PasswordKey::encrypt(const QString &text) const
{
    return encryptData(text.toUtf8());
}

QString PasswordKey::decrypt(const QByteArray &data) const
{
    if (data.isEmpty())
        return QString();
    QByteArray output(data.size(), '\0');
    crypt(data, output, Decipher);
    const QString text = QString::fromUtf8(output);
    OPENSSL_cleanse(output.data(), static_cast<size_t>(output.size()));
    return text;
}

void PasswordKey::crypt(const QByteArray &input, QByteArray &output, Direction direction) const
{
    if (!isLoaded())
        throw Exception(QString::fromLatin1(notLoaded));
    output.resize(input.size());
    if (input.isEmpty())
        return;

    // Same bytes as DES_ede3_cfb_encrypt with 8 feedback bits: the EVP
    // cipher runs exactly that routine, one byte per step.
    unsigned char key[KeyFileLength];
    unsigned char iv[KeyLength];
    for (int i = 0; i < KeyCount; ++i)
        std::memcpy(key + i * KeyLength, m_keys[i].constData(), KeyLength);
    std::memcpy(iv, m_keys[0].constData(), KeyLength);

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const bool ok = ctx
        && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cfb8(), nullptr, key, iv,
                             direction == Encipher ? 1 : 0) == 1
        && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(output.data()),
                            &written, ubytes(input), input.size()) == 1
        && EVP_CipherFinal_ex(ctx.get(),
                              reinterpret_cast<unsigned char *>(output.data()) + written,
                              &finalWritten) == 1
        && written + finalWritten == input.size();
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ok)
        throw Exception(QString::fromLatin1(cipherFailed));
}

} // namespace vrk
