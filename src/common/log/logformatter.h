#pragma once
// Turns one log entry into one line (without a line terminator).
//
//   Log::StreamFormatter formatter;
//   QString line = formatter.format(Log::LevelInfo, 4163, "common.rest", "Request handled",
//                                   {logField("user", "admin")});
//
// A line's template is filled in one pass: a message or field that itself
// holds "%1" is copied as it is, never scanned again.
//
// Thread safety: a formatter holds only constant data; each output calls its
// own formatter under its own mutex.

#include "common/log/logfield.h"

#include <QDateTime>
#include <QString>

namespace Log {

// The clock of the formatters that print a time of their own choosing:
// QDateTime::currentDateTime or QDateTime::currentDateTimeUtc.
using TimeFunction = QDateTime (*)();

class LogFormatter
{
public:
    virtual ~LogFormatter();
    virtual QString format(int level, quint64 id, const QString &category, const QString &message,
                           const LogFields &fields) const = 0;
};

// ", key='value'" for one field; key and value are inserted unchanged.
QString fieldsText(const LogField &field);
// The pieces of all fields, one directly after the other.
void appendFieldsText(QString &line, const LogFields &fields);

// "message, key='value' [msgid: id]": how every plain line ends.
void appendMessageText(QString &line, quint64 id, const QString &message, const LogFields &fields);
// "(category) " followed by the message text above.
void appendEntryText(QString &line, quint64 id, const QString &category, const QString &message,
                     const LogFields &fields);
// The same with category, message, keys and values escaped as below, so that
// no entry can end its line early or forge one of its own.
void appendEscapedEntryText(QString &line, quint64 id, const QString &category, const QString &message,
                            const LogFields &fields);

// Appends text with every control character (U+0000 to U+001F, U+007F)
// written as an escape: \n, \r, \t, else \u and four hexadecimal digits.
// Everything else, backslashes and non-ASCII text included, is kept as it is;
// text without a control character is appended without a copy of its own.
void appendEscaped(QString &line, const QString &text);

// Facility 3 (system daemons) times eight plus the level's severity.
int syslogPriority(int level);

// Every line feed becomes a blank.
void replaceLineFeeds(QString &line);

} // namespace Log
