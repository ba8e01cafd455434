#include "common/config/loggersetup_p.h"

#include "common/base/exception.h"
#include "common/config/commonconfigloader.h"
#include "common/log/arcsightcefformatter.h"
#include "common/log/cefformatter.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/remotesyslogformatter.h"
#include "common/log/remotesyslogoutput.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "common/log/syslogcefformatter.h"
#include "common/log/syslogformatter.h"
#include "common/log/syslogoutput.h"
#include "common/log/wineventformatter.h"
#include "common/log/wineventlogoutput.h"
#include "platform/log/logfile.h"

#include <QDateTime>

namespace vrk::config {

namespace {

// The CEF line itself always carries UTC; only the framing follows the
// configured clock.
std::unique_ptr<Log::CEFFormatter> innerCef()
{
    return std::make_unique<Log::CEFFormatter>(&QDateTime::currentDateTimeUtc);
}

// Several keys take a level name, and the error names only the value (so
// does a refused syslog target): the key goes with it as the hint, so
// whoever reads the error knows which to fix.
template <typename Step>
auto forKey(const char *key, Step step)
{
    try {
        return step();
    } catch (const Log::LoggerCantOpenFile &e) {
        throw Log::LoggerCantOpenFile(e.message(), QLatin1String(key));
    } catch (const Log::LoggerException &e) {
        throw Log::LoggerException(e.message(), QLatin1String(key));
    } catch (const InvalidValueException &e) {
        throw InvalidValueException(e.message(), QLatin1String(key));
    }
}

} // namespace

LoggerSetup::LoggerSetup(const CommonConfigLoader &config)
{
    // Members already built are deleted by their owners when this throws.
    const Log::TimeFunction time =
        config.isLocalTimezone() ? &QDateTime::currentDateTime : &QDateTime::currentDateTimeUtc;

    const bool hasFile = config.hasLogFile();
    if (hasFile) {
        m_fileLevel = forKey("logger/loglevel", [&] { return Log::logLevelFromName(config.logLevel()); });
        const QString logFile = config.logFile();
        // A fresh installation has no log folder yet.
        QString error;
        if (!platform::makeLogFolder(logFile, &error))
            throw Log::LoggerCantOpenFile(
                QStringLiteral("Can't open log file for writing: %1, error: %2").arg(logFile, error),
                QStringLiteral("logger/logfile"));
        m_file.reset(forKey("logger/logfile", [&] {
            return Log::StreamOutput::openFile(logFile, new Log::StreamFormatter, config.logRotation());
        }));
    }

    const bool hasConsole = config.hasConsoleLevel();
    if (hasConsole)
        m_consoleLevel =
            forKey("internal/console_level", [&] { return Log::logLevelFromName(config.consoleLevel()); });

    const bool hasSyslog = config.hasSyslog();
    if (hasSyslog) {
        m_syslogLevel = forKey("logger/syslog_level", [&] { return Log::logLevelFromName(config.syslogLevel()); });
        for (const QString &target : config.syslogTargets()) {
            if (target == QLatin1String("local"))
                m_syslog.emplace_back(new Log::SyslogOutput(new Log::SyslogFormatter));
            else
                m_syslog.emplace_back(forKey("logger/syslog", [&] {
                    return new Log::RemoteSyslogOutput(target, new Log::RemoteSyslogFormatter(time));
                }));
        }
    }

    const bool hasEventLog = config.hasWinEventLogLevel();
    if (hasEventLog) {
        m_eventLogLevel =
            forKey("logger/wineventlog_level", [&] { return Log::logLevelFromName(config.winEventLogLevel()); });
        m_eventLog.reset(new Log::WinEventLogOutput(new Log::WinEventFormatter));
    }

    if (config.hasLogOverride())
        m_overrides = forKey("logger/override", [&] { return Log::parseLogOverrides(config.logOverrides()); });

    // Standard output and the CEF switch are settled here as well, before
    // the logger is touched, so that no failure can strike once the old
    // outputs are gone.
    if (hasConsole)
        m_console.reset(Log::StreamOutput::openStdout(new Log::StreamFormatter));

    if ((hasFile || hasConsole || hasSyslog || hasEventLog) && config.isCef()) {
        if (m_file)
            m_file->setFormatter(new Log::ArcSightCEFFormatter(innerCef(), time));
        for (const auto &output : m_syslog) {
            if (dynamic_cast<Log::SyslogOutput *>(output.get()))
                output->setFormatter(new Log::SyslogCEFFormatter(innerCef()));
            else
                output->setFormatter(new Log::RemoteSyslogCEFFormatter(innerCef(), time));
        }
        if (m_console)
            m_console->setFormatter(new Log::ArcSightCEFFormatter(innerCef(), time));
        if (m_eventLog)
            m_eventLog->setFormatter(new Log::ArcSightCEFFormatter(innerCef(), time));
    }
}

LoggerSetup::~LoggerSetup() = default;

void LoggerSetup::handOver(const AddOutput &add)
{
    auto give = [&](std::unique_ptr<Log::LogOutput> &output, int level) {
        if (!output)
            return;
        add(output.get(), level, m_overrides);
        output.release();
    };
    give(m_file, m_fileLevel);
    for (auto &output : m_syslog)
        give(output, m_syslogLevel);
    give(m_console, m_consoleLevel);
    give(m_eventLog, m_eventLogLevel);
}

void LoggerSetup::install()
{
    QWriteLocker lock(&Log::loggerLock);
    Log::Logger &logger = Log::Logger::instance();
    logger.clearOutputs(lock);
    handOver([&](Log::LogOutput *output, int level, const Log::LogOverrides &overrides) {
        logger.addOutput(lock, output, level, overrides);
    });
}

} // namespace vrk::config
