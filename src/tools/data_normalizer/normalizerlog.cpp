#include "tools/data_normalizer/normalizerlog.h"

#include <QDate>
#include <QDateTime>

namespace vrk::tools {

QString NormalizerLog::pathFor(const QString &logsDirectory, const QDate &date)
{
    return logsDirectory + QStringLiteral("/data_normalizer-%1.log").arg(date.toString(QStringLiteral("yyyyMMdd")));
}

bool NormalizerLog::open(const QString &path)
{
    m_file.setFileName(path);
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append);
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
    if (!m_file.isOpen())
        return;
    m_file.write(text.toUtf8());
    m_file.flush();
}

} // namespace vrk::tools
