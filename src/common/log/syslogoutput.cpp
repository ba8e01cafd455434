/*
 * Hands each formatted line straight to the system log, with its level mapped to a syslog
 * priority.
 */
#include "common/log/syslogoutput.h"

#include "common/log/logformatter.h"
#include "platform/log/systemlog.h"

namespace Log {

SyslogOutput::SyslogOutput(LogFormatter *formatter)
    : LogOutput(formatter)
{
}

void SyslogOutput::write(int level, const QString &line)
{
    vrk::platform::SystemLog::write(syslogPriority(level), line);
}

} // namespace Log
