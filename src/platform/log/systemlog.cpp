#include "platform/log/systemlog.h"

#include <syslog.h>

namespace vrk::platform {

namespace {
SystemLog::Sink &currentSink()
{
    static SystemLog::Sink sink;
    return sink;
}
} // namespace

void SystemLog::write(int priority, const QString &line)
{
    const Sink &sink = currentSink();
    if (sink) {
        sink(priority, line);
        return;
    }
    // The line is data, never a format.
    syslog(priority, "%s", line.toUtf8().constData());
}

SystemLog::Sink SystemLog::setSink(Sink sink)
{
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

} // namespace vrk::platform
