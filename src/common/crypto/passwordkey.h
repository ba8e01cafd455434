#pragma once
// Enciphers small byte strings with Triple-DES in cipher-feedback mode with
// 8-bit feedback. The three 8-byte keys come from a 24-byte key file that is
// created with fresh random keys when it is missing or too short. The output
// has the input's length: there is no header, padding or integrity check,
// and every call starts from the same initialisation vector (the first key),
// so stored files stay readable by every release that shares the key file.
//
//   vrk::PasswordKey key;
//   key.setKeyFile(keyFilePath);          // may throw vrk::Exception
//   QByteArray sealed = key.encrypt(text);
//   QString text2 = key.decrypt(sealed);  // wrong keys give garbage, not an error
//
// Thread safety: none. An object is used from one thread at a time; separate
// objects may be used from different threads.

#include <QByteArray>
#include <QString>

namespace vrk {

class PasswordKey
{
public:
    enum Direction {
        Decipher = 0,
        Encipher = 1,
    };

    static constexpr int KeyLength = 8;
    static constexpr int KeyCount = 3;
    static constexpr int KeyFileLength = KeyLength * KeyCount;

    PasswordKey();
    PasswordKey(const PasswordKey &other);
    PasswordKey &operator=(const PasswordKey &other);
    ~PasswordKey();

    // Loads the keys, creating the file (owner-only access) when it is missing
    // or shorter than 24 bytes. Throws vrk::Exception "Failed to generate
    // password key" when no usable key can be made, and "Failed to read
    // password key" when an existing key file cannot be read. A key file
    // that is not private (platform::judgeSecretFile), a link at the path
    // included, is refused as it stands, the reason after its path:
    // "Failed to read password key: <path>: it is a symbolic link".
    void setKeyFile(const QString &path);
    // Loads the keys from the 24 bytes a key file holds: the same bytes give
    // the same cipher as that file. False, with no keys loaded, for any other
    // length.
    bool setKeys(const QByteArray &keys);

    bool isLoaded() const;

    // 24 fresh random key bytes, as a new key file gets them. Throws
    // vrk::Exception "Failed to generate password key" when no usable key
    // can be made.
    static QByteArray randomKeys();

    QByteArray encryptData(const QByteArray &data) const;
    QByteArray encrypt(const QString &text) const;
    QString decrypt(const QByteArray &data) const;

    // Fills output (resized to the input's length). Throws vrk::Exception when
    // no keys are loaded or the cipher cannot run.
    void crypt(const QByteArray &input, QByteArray &output, Direction direction) const;

private:
    void loadKeyFile(const QString &path);
    void readKeys(const QString &path);
    void generateKeys(const QString &path);
    void clearKeys();

    QByteArray m_keys[KeyCount];
};

} // namespace vrk
