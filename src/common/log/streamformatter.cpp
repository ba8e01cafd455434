/*
 * Builds the line for standard output and log files: the bracketed level, the local time of the
 * call, then the entry text with its control characters escaped.
 */
#include "common/log/streamformatter.h"

#include "common/log/logger.h"
#include "common/log/logtime_p.h"

namespace Log {

QString StreamFormatter::format(int level, quint64 id, const QString &category, const QString &message,
                                const LogFields &fields) const
{
    // "[%1] %2: (%3) %5%6 [msgid: %4]"
    QString line;
    // Only a size guess to spare regrowth; a longer line still grows the string.
    line.reserve(64 + category.size() + message.size() + fields.size() * 24);
    line += QLatin1Char('[');
    line += levelName(level);
    line += QLatin1String("] ");
    appendLocalTimeText(line, QDateTime::currentMSecsSinceEpoch());
    line += QLatin1String(": ");
    appendEscapedEntryText(line, id, category, message, fields);
    return line;
}

} // namespace Log
