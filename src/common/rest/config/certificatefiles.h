#pragma once
// Reading the certificate and private-key files that the certificate list
// names, with the checks both its validation and the look-up for HTTPS make.
//
//   QByteArray content;
//   if (readCertificateFile(path, content) == CertificateFileRead::Read
//       && !pemCertificates(content).isEmpty())
//       ...
//
// Thread safety: pure functions; libcrypto's error queue of the calling
// thread is left empty.

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

namespace vrk::rest {

enum class CertificateFileRead { Read, CannotOpen, TooLarge };

// Only a regular file no larger than a certificate or a key could be is
// read; anything else is not opened, or is refused on the opened descriptor.
CertificateFileRead readCertificateFile(const QString &path, QByteArray &content);

// The certificates that parse among the PEM blocks of content, in order.
QList<QSslCertificate> pemCertificates(const QByteArray &content);

// True when content holds an unencrypted PEM private key.
bool isPemPrivateKey(const QByteArray &content);

} // namespace vrk::rest
