#pragma once
// Where the logger delivers entries: formats each with the output's own
// formatter and writes the line under the output's own mutex.

#include "common/log/logfield.h"

#include <QMutex>
#include <QString>

namespace Log {

class LogFormatter;

class LogOutput
{
public:
    // Takes ownership of the formatter (may be null for outputs that format nothing).
    explicit LogOutput(LogFormatter *formatter);
    virtual ~LogOutput();

    virtual void log(int level, quint64 id, const QString &category, const QString &message,
                     const LogFields &fields);
    virtual void write(int level, const QString &line) = 0;

    void setFormatter(LogFormatter *formatter);

protected:
    LogFormatter *m_formatter;
    QMutex m_mutex;
};

} // namespace Log
