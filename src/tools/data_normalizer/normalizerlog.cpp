/*
 * open adopts the file handle from the platform helper, and every message goes through write,
 * which converts it to UTF-8 and writes it unbuffered; the first short write is reported once on
 * err and remembered in m_writeFailed, while later ones stay silent.
 */
#include "tools/data_normalizer/normalizerlog.h"

#include "platform/files/filehandle.h"
#include "platform/log/logfile.h"

#include <QDate>
#include <QDateTime>

namespace vrk::tools {

NormalizerLog::NormalizerLog(FILE *err)
    : m_err(err)
{
}

QString NormalizerLog::pathFor(const QString &logsDirectory, const QDate &date)
{
    // The date becomes eight digits, year then month then day, so files of different days sort by
    // name.
    return logsDirectory + QStringLiteral("/data_normalizer-%1.log").arg(date.toString(QStringLiteral("yyyyMMdd")));
}

bool NormalizerLog::open(const QString &path, QString *error)
{
    m_path = path;
    platform::FileHandle file(platform::openLogFile(path, platform::LogFileCreation::OpenOrCreate, error));
    // Unbuffered: a write that fails does so here, line by line, not at close.
    return file.isOpen()
        && file.adoptInto(m_file, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, error);
}

void NormalizerLog::close()
{
    m_file.close();
}

void NormalizerLog::plain(const QString &message)
{
    write(message + QLatin1Char('\n'));
}

void NormalizerLog::line(const QString &tag, const QString &message)
{
    write(tag + QLatin1Char(' ')
          + QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"))
          + QStringLiteral(": ") + message + QLatin1Char('\n'));
}

void NormalizerLog::write(const QString &text)
{
    // Before a successful open, or after close, a message is dropped without counting as a
    // failure.
    if (!m_file.isOpen())
        return;
    const QByteArray bytes = text.toUtf8();
    if (m_file.write(bytes) == bytes.size() || m_writeFailed)
        return;
    m_writeFailed = true;
    const QByteArray report = QStringLiteral("ERROR: Cannot write file log: %1\n").arg(m_path).toUtf8();
    std::fwrite(report.constData(), 1, size_t(report.size()), m_err);
    std::fflush(m_err);
}

} // namespace vrk::tools
