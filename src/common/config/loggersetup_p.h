#pragma once
// The logger's outputs as the settings ask for them.
//
// Building a LoggerSetup opens every output (log file, syslog targets,
// standard output, event log) and gives it its formatter, without touching
// the logger; any failure throws and deletes what was built, so the logger
// keeps its previous outputs. install() then swaps the whole set in under the
// logger's write lock, in the fixed order log file, syslog targets in their
// order, console, event log, each with the same overrides. Nothing in it can
// fail halfway, so a failed set-up never leaves a partial configuration.
//
// Not part of the public API: CommonConfigLoader::reload() uses it, and
// tests read the outputs in order through handOver().

#include "common/log/logformatter.h"
#include "common/log/logger.h"

#include <functional>
#include <memory>
#include <vector>

namespace Log {
class LogOutput;
}

namespace vrk::config {

class CommonConfigLoader;

class LoggerSetup
{
public:
    using AddOutput = std::function<void(Log::LogOutput *output, int level, const Log::LogOverrides &overrides)>;

    explicit LoggerSetup(const CommonConfigLoader &config);
    ~LoggerSetup();

    LoggerSetup(const LoggerSetup &) = delete;
    LoggerSetup &operator=(const LoggerSetup &) = delete;

    // Replaces every output of the process-wide logger with the ones built.
    void install();

    // Hands each output in logger order to add, which takes ownership.
    void handOver(const AddOutput &add);

private:
    int m_fileLevel = Log::LevelError;
    int m_consoleLevel = Log::LevelError;
    int m_syslogLevel = Log::LevelError;
    int m_eventLogLevel = Log::LevelError;
    std::unique_ptr<Log::LogOutput> m_file;
    std::vector<std::unique_ptr<Log::LogOutput>> m_syslog;
    std::unique_ptr<Log::LogOutput> m_console;
    std::unique_ptr<Log::LogOutput> m_eventLog;
    Log::LogOverrides m_overrides;
};

} // namespace vrk::config
