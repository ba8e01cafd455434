#pragma once
// The line of standard output and log files:
//   [INFO   ] 2022.03.14 14:05:09.027: (common.rest) Request handled, user='admin' [msgid: 4163]
// The time is the local time of the call. Control characters of the entry
// are escaped (see appendEscaped), so one entry is always one line.

#include "common/log/logformatter.h"

namespace Log {

class StreamFormatter : public LogFormatter
{
public:
    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;
};

} // namespace Log
