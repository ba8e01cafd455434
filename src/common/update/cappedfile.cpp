#include "common/update/cappedfile.h"

namespace vrk::update {

CappedFile::CappedFile(const QString &path, qint64 limit) : QFile(path), m_limit(limit) {}
qint64 CappedFile::writeData(const char *data, qint64 length) { return QFile::writeData(data, length); }

} // namespace vrk::update
