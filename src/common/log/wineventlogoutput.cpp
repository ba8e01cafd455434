/*
 * Passes each line to the running service's event log, choosing the message type and event id from
 * the level.
 */
#include "common/log/wineventlogoutput.h"

#include "platform/log/servicelog.h"

namespace Log {

WinEventLogOutput::WinEventLogOutput(LogFormatter *formatter)
    : LogOutput(formatter)
{
}

void WinEventLogOutput::write(int level, const QString &line)
{
    using vrk::platform::ServiceLog;
    ServiceLog *service = ServiceLog::instance();
    if (!service)
        return;
    // These defaults hold for level 1 and any level outside 1 to 4: level 1 becomes Success with
    // id 3, and a level of 0 or 5 stays Warning with id 3.
    ServiceLog::MessageType type = ServiceLog::Warning;
    quint32 eventId = 3;
    switch (level) {
    case 1: type = ServiceLog::Success; break;
    case 2: type = ServiceLog::Information; eventId = 0x40000000u; break;
    case 3: type = ServiceLog::Warning; eventId = 0x80000001u; break;
    case 4: type = ServiceLog::Error; eventId = 0xC0000002u; break;
    default: break;
    }
    service->logMessage(line, type, eventId, 0, QByteArray());
}

} // namespace Log
