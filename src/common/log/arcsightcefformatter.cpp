#include "common/log/arcsightcefformatter.h"

#include <QHostInfo>

namespace Log {

ArcSightCEFFormatter::ArcSightCEFFormatter(std::unique_ptr<CEFFormatter> inner, TimeFunction time)
    : m_inner(std::move(inner))
    , m_locale(QStringLiteral("en_US"))
    , m_hostName(QHostInfo::localHostName())
    , m_time(time)
{
}

QString ArcSightCEFFormatter::format(int level, quint64 id, const QString &category,
                                     const QString &message, const LogFields &fields) const
{
    const QString cef = m_inner->format(level, id, category, message, fields);
    // "%1 %2 %3"
    QString line = m_locale.toString(m_time(), QStringLiteral("MMM dd hh:mm:ss t"));
    line += QLatin1Char(' ');
    line += m_hostName;
    line += QLatin1Char(' ');
    // Unlike the syslog framings, nothing downstream flattens the line: a
    // line feed left in a field value would start a line of its own.
    appendEscaped(line, cef);
    return line;
}

} // namespace Log
