#include "common/update/acceptedoffer.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace vrk::update {

namespace {

constexpr qint64 kMaxRecordSize = 4096;

} // namespace

AcceptedOffer::AcceptedOffer(const QString &path) : m_path(path) {}

QString AcceptedOffer::pathBeside(const QString &metadescriptorPath)
{
    return QFileInfo(metadescriptorPath).absoluteDir().filePath(QStringLiteral("metadescriptor.serial"));
}

bool AcceptedOffer::load(QString *error)
{
    m_serial = -1;
    m_contentHash.clear();
    QFile file(m_path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return false;
    }
    const QByteArray record = file.read(kMaxRecordSize + 1);
    static const QRegularExpression format(QStringLiteral("^serial=([0-9]{1,18})\\nsha256=([0-9a-f]{64})\\n$"));
    const QRegularExpressionMatch match = format.match(QString::fromLatin1(record));
    if (record.size() > kMaxRecordSize || !match.hasMatch()) {
        *error = QStringLiteral("%1 does not hold an accepted serial").arg(m_path);
        return false;
    }
    m_serial = match.captured(1).toLongLong();
    m_contentHash = match.captured(2).toLatin1();
    return true;
}

bool AcceptedOffer::store(qint64 serial, const QByteArray &contentHash, QString *error)
{
    const QByteArray record = "serial=" + QByteArray::number(serial) + "\nsha256=" + contentHash + "\n";
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    m_serial = serial;
    m_contentHash = contentHash;
    return true;
}

} // namespace vrk::update
