/*
 * Base class of the outputs. It owns its formatter, deleting it on destruction or replacement.
 * log() formats and writes each entry while holding m_mutex.
 */
#include "common/log/logoutput.h"

#include "common/log/logformatter.h"

namespace Log {

LogOutput::LogOutput(LogFormatter *formatter)
    : m_formatter(formatter)
{
}

LogOutput::~LogOutput()
{
    delete m_formatter;
}

void LogOutput::log(int level, quint64 id, const QString &category, const QString &message,
                    const LogFields &fields)
{
    QMutexLocker lock(&m_mutex);
    if (!m_formatter)
        return;
    write(level, m_formatter->format(level, id, category, message, fields));
}

void LogOutput::setFormatter(LogFormatter *formatter)
{
    // Setting the same pointer again must not delete the formatter that is still in use.
    if (formatter == m_formatter)
        return;
    delete m_formatter;
    m_formatter = formatter;
}

} // namespace Log
