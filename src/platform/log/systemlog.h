#pragma once
// The local system log (syslog(3) on this platform).
//
//   vrk::platform::SystemLog::write(LOG_DAEMON | LOG_WARNING, line);
//
// Tests replace the writer with a sink of their own:
//
//   auto previous = vrk::platform::SystemLog::setSink([&](int priority, const QString &line) { ... });
//   ...
//   vrk::platform::SystemLog::setSink(previous);
//
// Thread safety: write may be called from any thread; setSink is meant for
// tests and must not race with writers.

#include <QString>

#include <functional>

namespace vrk::platform {

class SystemLog
{
public:
    // priority is a syslog priority: facility times 8 plus severity.
    using Sink = std::function<void(int priority, const QString &line)>;

    static void write(int priority, const QString &line);

    // An empty sink restores syslog(3). Returns the sink that was installed.
    static Sink setSink(Sink sink);
};

} // namespace vrk::platform
