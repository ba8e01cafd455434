#pragma once
// Several digests of the same input in one pass, returned by name.
//
//   vrk::FileHasher hasher({QCryptographicHash::Md5, QCryptographicHash::Sha256});
//   hasher.addData(chunk1);
//   hasher.addData(chunk2);
//   QString sha256 = hasher.result().value("sha256");   // lower-case hex
//
// Supported: Md5 ("md5"), Sha1 ("sha1"), Sha256 ("sha256"); any other
// algorithm makes the constructor throw vrk::Exception.
//
// Thread safety: none; one object serves one computation on one thread.
// The threads addData may start touch one digest each and end before it returns.

#include <QByteArray>
#include <QCryptographicHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <string>

namespace vrk {

class Digest;

class FileHasher
{
public:
    explicit FileHasher(const QSet<QCryptographicHash::Algorithm> &algorithms);
    virtual ~FileHasher();
    FileHasher(const FileHasher &) = delete;
    FileHasher &operator=(const FileHasher &) = delete;

    // Feeds the bytes to every digest. Large pieces are digested on one
    // thread per algorithm, joined before the call returns.
    void addData(const std::string &bytes);

    // Each name with its digest as lower-case hex.
    QMap<QString, QByteArray> result() const;

private:
    void addData(const char *data, qint64 length);

    QMap<QString, Digest *> m_digests;
};

} // namespace vrk
