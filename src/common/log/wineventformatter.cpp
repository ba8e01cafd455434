/*
 * Builds the service event log line from the bracketed level and the unescaped entry text, keeping
 * line feeds and adding no time.
 */
#include "common/log/wineventformatter.h"

#include "common/log/logger.h"

namespace Log {

QString WinEventFormatter::format(int level, quint64 id, const QString &category, const QString &message,
                                  const LogFields &fields) const
{
    // "[%1]: (%3) %4%5 [msgid: %2]"
    QString line;
    line += QLatin1Char('[');
    line += levelName(level);
    line += QLatin1String("]: ");
    appendEntryText(line, id, category, message, fields);
    return line;
}

} // namespace Log
