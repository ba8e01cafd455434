#include "common/log/remotesyslogcefformatter.h"

#include <QHostInfo>

namespace Log {

RemoteSyslogCEFFormatter::RemoteSyslogCEFFormatter(std::unique_ptr<CEFFormatter> inner, TimeFunction time)
    : RemoteSyslogFormatter(time)
    , m_inner(std::move(inner))
{
}

QString RemoteSyslogCEFFormatter::format(int level, quint64 id, const QString &category,
                                         const QString &message, const LogFields &fields) const
{
    // "<%1> %2 %3 %4"
    QString line;
    line += QLatin1Char('<');
    line += QString::number(syslogPriority(level));
    line += QLatin1String("> ");
    line += timestamp();
    line += QLatin1Char(' ');
    line += QHostInfo::localHostName();
    line += QLatin1Char(' ');
    line += m_inner->format(level, id, category, message, fields);
    replaceLineFeeds(line);
    return line;
}

} // namespace Log
