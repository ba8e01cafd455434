/*
 * Builds the plain text of log lines. One chain, appendEntry to appendMessage to appendFields,
 * writes "(category) message, key='value' [msgid: id]". That chain takes an AppendText function,
 * which copies each piece either unchanged (appendRaw) or with control characters escaped
 * (appendEscaped). The file also maps levels to syslog priorities and writes local time stamps.
 * The text of the current second is cached per thread, so most calls only write new milliseconds.
 */
#include "common/log/logformatter.h"

#include "common/log/logtime_p.h"

#include <QDate>
#include <QTime>

#include <cstring>
#include <limits>

namespace Log {

LogFormatter::~LogFormatter() = default;

// Wraps the single field in a list so that it gets the same ", key='value'" text as a whole field
// list.
QString fieldsText(const LogField &field)
{
    QString text;
    appendFieldsText(text, LogFields{field});
    return text;
}

namespace {

bool isControl(ushort c)
{
    return c < 0x20 || c == 0x7f;
}

void appendEscape(QString &line, ushort c)
{
    switch (c) {
    case '\n': line += QLatin1String("\\n"); return;
    case '\r': line += QLatin1String("\\r"); return;
    case '\t': line += QLatin1String("\\t"); return;
    default: break;
    }
    static const char hex[] = "0123456789abcdef";
    const char text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
    line += QLatin1String(text, int(sizeof text));
}

void appendRaw(QString &line, const QString &text)
{
    line += text;
}

using AppendText = void (*)(QString &, const QString &);

// Each field starts with ", ", so the fields follow the message directly; an empty list adds
// nothing.
void appendFields(QString &line, const LogFields &fields, AppendText append)
{
    for (const LogField &f : fields) {
        line += QLatin1String(", ");
        append(line, f.first);
        line += QLatin1String("='");
        append(line, f.second);
        line += QLatin1Char('\'');
    }
}

void appendMessage(QString &line, quint64 id, const QString &message, const LogFields &fields, AppendText append)
{
    append(line, message);
    appendFields(line, fields, append);
    line += QLatin1String(" [msgid: ");
    line += QString::number(id);
    line += QLatin1Char(']');
}

void appendEntry(QString &line, quint64 id, const QString &category, const QString &message,
                 const LogFields &fields, AppendText append)
{
    line += QLatin1Char('(');
    append(line, category);
    line += QLatin1String(") ");
    appendMessage(line, id, message, fields, append);
}

} // namespace

void appendFieldsText(QString &line, const LogFields &fields)
{
    appendFields(line, fields, appendRaw);
}

void appendMessageText(QString &line, quint64 id, const QString &message, const LogFields &fields)
{
    appendMessage(line, id, message, fields, appendRaw);
}

void appendEntryText(QString &line, quint64 id, const QString &category, const QString &message,
                     const LogFields &fields)
{
    appendEntry(line, id, category, message, fields, appendRaw);
}

void appendEscapedEntryText(QString &line, quint64 id, const QString &category, const QString &message,
                            const LogFields &fields)
{
    appendEntry(line, id, category, message, fields, appendEscaped);
}

void appendEscaped(QString &line, const QString &text)
{
    const QChar *const begin = text.constData();
    const QChar *const end = begin + text.size();
    // Nearly every text is clean: find out before copying anything.
    const QChar *p = begin;
    // Scans up to the first control character. If there is none, the text is appended whole and no
    // copy is built piece by piece.
    while (p != end && !isControl(p->unicode()))
        ++p;
    if (p == end) {
        line += text;
        return;
    }
    // The scan resumes at the first control character found above. The text before it is still
    // pending in run.
    const QChar *run = begin;
    for (; p != end; ++p) {
        const ushort c = p->unicode();
        if (!isControl(c))
            continue;
        // Flushes the clean run before this control character, then its escape. For example,
        // "a\nb" appends "a", then "\n" as two characters, and run moves to "b".
        line.append(run, int(p - run));
        appendEscape(line, c);
        run = p + 1;
    }
    // The tail after the last control character, which may be empty.
    line.append(run, int(end - run));
}

int syslogPriority(int level)
{
    // 3 * 8 = 24. Dump and debug give 31, info gives 30 and warning gives 28. Every other level,
    // error included, gives 27. These are the syslog severities debug 7, informational 6, warning
    // 4 and error 3.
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

// Writes exactly width digits, right to left and padded with zeros, for a non-negative value. For
// example, 7 with width 2 gives "07"; digits beyond width are dropped.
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
    // A sentinel no real second can match, so a thread's first call always formats the time.
    qint64 second = std::numeric_limits<qint64>::min();
    // Exactly the 19 characters of the time, with no terminator.
    char text[19];
};

} // namespace

void appendLocalTimeText(QString &line, qint64 msecsSinceEpoch)
{
    // One cache per thread, so two threads never share it and no lock is needed.
    thread_local SecondCache cache;
    // Rounds toward minus infinity for times before the epoch. For example, -1 ms gives second (-1
    // - 999) / 1000 = -1 and msec = -1 + 1000 = 999, so the result stays in 0 to 999.
    const qint64 second = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000;
    const int msec = int(msecsSinceEpoch - second * 1000);
    // The local-time conversion runs only when the second differs from the cached one.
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
    // 19 cached characters, ".", then three millisecond digits. The size is passed explicitly
    // because there is no terminator.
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
