/*
 * Puts the syslog header of RemoteSyslogFormatter in front of the line of the owned CEF formatter,
 * then turns every line feed in the combined line into a blank.
 */
#include "common/log/remotesyslogcefformatter.h"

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
    appendHeader(line, level);
    line += m_inner->format(level, id, category, message, fields);
    replaceLineFeeds(line);
    return line;
}

} // namespace Log
