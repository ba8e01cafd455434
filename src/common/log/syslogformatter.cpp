/*
 * Builds the local syslog line: the bracketed level and the entry text, with no time stamp.
 */
#include "common/log/syslogformatter.h"

#include "common/log/logger.h"

namespace Log {

QString SyslogFormatter::format(int level, quint64 id, const QString &category, const QString &message,
                                const LogFields &fields) const
{
    // "[%1]: (%2) %4%5 [msgid: %3]"
    QString line;
    line += QLatin1Char('[');
    line += levelName(level);
    line += QLatin1String("]: ");
    appendEntryText(line, id, category, message, fields);
    // Runs on the finished line, so line feeds inside the message and field values are replaced as
    // well.
    replaceLineFeeds(line);
    return line;
}

} // namespace Log
