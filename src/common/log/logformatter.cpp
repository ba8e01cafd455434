#include "common/log/logformatter.h"

#include "common/log/logtime_p.h"

#include <QDate>
#include <QTime>

#include <cstring>
#include <limits>

namespace Log {

LogFormatter::~LogFormatter() = default;

QString fieldsText(const LogField &field)
{
    QString text;
    appendFieldsText(text, LogFields{field});
    return text;
}

void appendFieldsText(QString &line, const LogFields &fields)
{
    for (const LogField &f : fields) {
        line += QLatin1String(", ");
        line += f.first;
        line += QLatin1String("='");
        line += f.second;
        line += QLatin1Char('\'');
    }
}

void appendMessageText(QString &line, quint64 id, const QString &message, const LogFields &fields)
{
    line += message;
    appendFieldsText(line, fields);
    line += QLatin1String(" [msgid: ");
    line += QString::number(id);
    line += QLatin1Char(']');
}

void appendEntryText(QString &line, quint64 id, const QString &category, const QString &message,
                     const LogFields &fields)
{
    line += QLatin1Char('(');
    line += category;
    line += QLatin1String(") ");
    appendMessageText(line, id, message, fields);
}

int syslogPriority(int level)
{
    constexpr int daemonFacility = 3 * 8;
    switch (level) {
    case 0:
    case 1: return daemonFacility + 7;
    case 2: return daemonFacility + 6;
    case 3: return daemonFacility + 4;
    default: return daemonFacility + 3;
    }
}

void replaceLineFeeds(QString &line)
{
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

namespace {

void putDigits(char *out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
}

// "yyyy.MM.dd hh:mm:ss" of one second, kept per thread: turning a time into
// local time is the dearest step of a line, and it changes once a second.
struct SecondCache
{
    qint64 second = std::numeric_limits<qint64>::min();
    char text[19];
};

} // namespace

void appendLocalTimeText(QString &line, qint64 msecsSinceEpoch)
{
    thread_local SecondCache cache;
    const qint64 second = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000;
    const int msec = int(msecsSinceEpoch - second * 1000);
    if (cache.second != second) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(second, Qt::LocalTime);
        const QDate d = local.date();
        const QTime t = local.time();
        char *p = cache.text;
        putDigits(p, d.year(), 4);
        p[4] = '.';
        putDigits(p + 5, d.month(), 2);
        p[7] = '.';
        putDigits(p + 8, d.day(), 2);
        p[10] = ' ';
        putDigits(p + 11, t.hour(), 2);
        p[13] = ':';
        putDigits(p + 14, t.minute(), 2);
        p[16] = ':';
        putDigits(p + 17, t.second(), 2);
        cache.second = second;
    }
    char text[23];
    std::memcpy(text, cache.text, sizeof cache.text);
    text[19] = '.';
    putDigits(text + 20, msec, 3);
    line += QLatin1String(text, int(sizeof text));
}

QString currentLocalTimeText()
{
    QString text;
    appendLocalTimeText(text, QDateTime::currentMSecsSinceEpoch());
    return text;
}

} // namespace Log
