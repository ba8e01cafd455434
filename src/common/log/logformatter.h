#pragma once
// Turns one log entry into one line (without a line terminator).

#include "common/log/logfield.h"

#include <QString>

namespace Log {

class LogFormatter
{
public:
    virtual ~LogFormatter();
    virtual QString format(int level, quint64 id, const QString &category, const QString &message,
                           const LogFields &fields) const = 0;
};

} // namespace Log
