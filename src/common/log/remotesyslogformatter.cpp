/*
 * Builds the plain remote syslog line. appendHeader writes the priority, the time from the given
 * clock and the local host name. format() adds the application name, the process id and the
 * message text, and leaves the category out.
 */
#include "common/log/remotesyslogformatter.h"

#include <QCoreApplication>
#include <QHostInfo>

namespace Log {

RemoteSyslogFormatter::RemoteSyslogFormatter(TimeFunction time)
    : m_time(time)
{
}

QString RemoteSyslogFormatter::timestamp() const
{
    QDateTime now = m_time();
    // Setting the offset to the value it already has turns the time into one with a fixed offset.
    // The ISO text then carries that offset, or "Z" when it is zero.
    now.setOffsetFromUtc(now.offsetFromUtc());
    return now.toString(Qt::ISODate);
}

void RemoteSyslogFormatter::appendHeader(QString &line, int level) const
{
    line += QLatin1Char('<');
    line += QString::number(syslogPriority(level));
    line += QLatin1String("> ");
    line += timestamp();
    line += QLatin1Char(' ');
    line += QHostInfo::localHostName();
    line += QLatin1Char(' ');
}

QString RemoteSyslogFormatter::format(int level, quint64 id, const QString &category,
                                      const QString &message, const LogFields &fields) const
{
    // "<%1> %2 %3 %4[%5] %7%8 [msgid: %6]"
    QString line;
    appendHeader(line, level);
    line += QCoreApplication::applicationName();
    line += QLatin1Char('[');
    // The process id is printed as a 32-bit number.
    line += QString::number(qint32(QCoreApplication::applicationPid()));
    line += QLatin1String("] ");
    appendMessageText(line, id, message, fields);
    replaceLineFeeds(line);
    return line;
}

} // namespace Log
