#pragma once
// Hex digests of files and devices.
//
//   QString sha = vrk::hashFileAt("/path/file", QCryptographicHash::Sha256);
//
// The input is streamed through a vrk::Digest in 1 MiB reads, never held
// whole. The hash functions throw vrk::Exception when the input cannot be read.

#include <QCryptographicHash>
#include <QString>

class QFile;
class QIODevice;

namespace vrk {

QString hashDevice(QIODevice &device, const QString &name, QCryptographicHash::Algorithm algorithm);
// The file must not be open yet.
QString hashFile(QFile &file, QCryptographicHash::Algorithm algorithm);
QString hashFileAt(const QString &path, QCryptographicHash::Algorithm algorithm);

// True for a 32, 40 or 64 digit hex text, upper or lower case.
bool isHexDigest(const QString &text);

} // namespace vrk
