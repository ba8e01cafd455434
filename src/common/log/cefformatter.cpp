/*
 * Turns a log record into one CEF line: pipe-separated header fields from the application name and
 * version (read once, at construction), category, message and numeric level, then an extension
 * built from the fields. Header values lose line breaks and get a backslash before each backslash
 * and pipe. Extension keys lose backslashes, equals signs and whitespace, and values get a
 * backslash before backslashes and equals signs, all through expressions compiled in the
 * constructor.
 */
#include "common/log/cefformatter.h"

#include <QCoreApplication>

namespace Log {

namespace {
// A backslash, then the back reference (Qt reads only "\\N" as special).
const QString backslashBefore = QStringLiteral("\\\\1");

QRegularExpression compiled(const QString &pattern)
{
    QRegularExpression expression(pattern);
    // optimize() compiles the pattern at once, so the first formatted line does not pay for it.
    expression.optimize();
    return expression;
}
} // namespace

CEFFormatter::CEFFormatter(TimeFunction time)
    : m_applicationName(QCoreApplication::applicationName())
    , m_applicationVersion(QCoreApplication::applicationVersion())
    , m_extensionKey(compiled(QStringLiteral("([\\\\= \t\r\n])")))
    , m_extensionValue(compiled(QStringLiteral("([\\\\=])")))
    , m_headerValue(compiled(QStringLiteral("([\\\\|])")))
    , m_headerLineBreak(compiled(QStringLiteral("([\r\n])")))
    , m_time(time)
{
}

QString CEFFormatter::headerValue(const QString &value) const
{
    QString text = value;
    text.remove(m_headerLineBreak);
    text.replace(m_headerValue, backslashBefore);
    return text;
}

QString CEFFormatter::format(int level, quint64 id, const QString &category, const QString &message,
                             const LogFields &fields) const
{
    QString extension;
    for (const LogField &f : fields) {
        // A field whose value is empty or only whitespace is left out, key and all.
        if (f.second.trimmed().isEmpty())
            continue;
        QString key = f.first;
        key.remove(m_extensionKey);
        QString value = f.second;
        value.replace(m_extensionValue, backslashBefore);
        extension += QLatin1String("ZEL");
        extension += key;
        extension += QLatin1Char('=');
        extension += value;
        extension += QLatin1Char(' ');
    }
    // msgid always comes last, so each field entry before it ends with the separating space.
    extension += QLatin1String("ZELmsgid=");
    extension += QString::number(id);

    // "CEF:%1|Korvan|%2|%3|%4|%5|%6|%7"
    QString line = QStringLiteral("CEF:0|Korvan|");
    line += headerValue(m_applicationName);
    line += QLatin1Char('|');
    line += headerValue(m_applicationVersion);
    line += QLatin1Char('|');
    line += headerValue(category);
    line += QLatin1Char('|');
    line += headerValue(message);
    line += QLatin1Char('|');
    line += QString::number(level);
    line += QLatin1Char('|');
    line += extension;
    return line;
}

} // namespace Log
