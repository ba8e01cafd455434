/*
 * Reuses a whole CEF line from the inner formatter and only replaces its line feeds, so one entry
 * stays one syslog line.
 */
#include "common/log/syslogcefformatter.h"

namespace Log {

SyslogCEFFormatter::SyslogCEFFormatter(std::unique_ptr<CEFFormatter> inner)
    : m_inner(std::move(inner))
{
}

QString SyslogCEFFormatter::format(int level, quint64 id, const QString &category, const QString &message,
                                   const LogFields &fields) const
{
    QString line = m_inner->format(level, id, category, message, fields);
    replaceLineFeeds(line);
    return line;
}

} // namespace Log
