#pragma once
// The line of the service event log: "[ERROR  ]: (common.sql) Query failed, rc='-307' [msgid: 950]".
// No time (the event log adds its own); line feeds stay.

#include "common/log/logformatter.h"

namespace Log {

class WinEventFormatter : public LogFormatter
{
public:
    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;
};

} // namespace Log
