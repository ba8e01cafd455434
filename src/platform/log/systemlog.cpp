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
    // syslog(3) takes a C string: a NUL would cut the rest of the line,
    // message id included.
    QString text = line;
    if (text.contains(QChar(0)))
        text.replace(QChar(0), QStringLiteral("\\u0000"));
    const Sink &sink = currentSink();
    if (sink) {
        sink(priority, text);
        return;
    }
    // The line is data, never a format.
    syslog(priority, "%s", text.toUtf8().constData());
}

SystemLog::Sink SystemLog::setSink(Sink sink)
{
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

} // namespace vrk::platform
