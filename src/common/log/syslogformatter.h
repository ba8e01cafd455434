#pragma once
// The line of the local syslog: "[WARNING]: (core.postgres) Cannot connect, port='5432' [msgid: 4170]".
// No time (syslog adds its own); every line feed becomes a blank.

#include "common/log/logformatter.h"

namespace Log {

class SyslogFormatter : public LogFormatter
{
public:
    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;
};

} // namespace Log
