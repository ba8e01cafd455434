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
    now.setOffsetFromUtc(now.offsetFromUtc());
    return now.toString(Qt::ISODate);
}

QString RemoteSyslogFormatter::format(int level, quint64 id, const QString &category,
                                      const QString &message, const LogFields &fields) const
{
    // "<%1> %2 %3 %4[%5] %7%8 [msgid: %6]"
    QString line;
    line += QLatin1Char('<');
    line += QString::number(syslogPriority(level));
    line += QLatin1String("> ");
    line += timestamp();
    line += QLatin1Char(' ');
    line += QHostInfo::localHostName();
    line += QLatin1Char(' ');
    line += QCoreApplication::applicationName();
    line += QLatin1Char('[');
    line += QString::number(qint32(QCoreApplication::applicationPid()));
    line += QLatin1String("] ");
    line += message;
    appendFieldsText(line, fields);
    line += QLatin1String(" [msgid: ");
    line += QString::number(id);
    line += QLatin1Char(']');
    replaceLineFeeds(line);
    return line;
}

} // namespace Log
