#pragma once
// Writes every line to the local system log (syslog(3)), with the priority
// of its level under the daemon facility.
//
//   auto *out = new Log::SyslogOutput(new Log::SyslogFormatter);

#include "common/log/logoutput.h"

namespace Log {

class SyslogOutput : public LogOutput
{
public:
    // Takes ownership of the formatter (a SyslogFormatter or a SyslogCEFFormatter).
    explicit SyslogOutput(LogFormatter *formatter);

    void write(int level, const QString &line) override;
};

} // namespace Log
