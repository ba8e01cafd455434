#pragma once
// Writes every line to the event log of the running service. A process that
// does not run as a service has no event log: its lines are dropped.
//
//   auto *out = new Log::WinEventLogOutput(new Log::WinEventFormatter);

#include "common/log/logoutput.h"

namespace Log {

class WinEventLogOutput : public LogOutput
{
public:
    // Takes ownership of the formatter (a WinEventFormatter or an ArcSightCEFFormatter).
    explicit WinEventLogOutput(LogFormatter *formatter);

    void write(int level, const QString &line) override;
};

} // namespace Log
