/*
 * Runs the process-wide Logger. It keeps the outputs with their minimum levels, the lowest of
 * those levels as the threshold, and the level overrides per message id. Every change publishes a
 * new immutable Gate through s_gate, so passes() can test a statement without a lock. log() maps
 * the level through the overrides and hands the entry to each output whose level the result
 * reaches. Level names and override entries from the settings are parsed here too.
 */
#include "common/log/logger.h"

#include "common/log/logoutput.h"

#include <QHash>

namespace Log {

QReadWriteLock loggerLock(QReadWriteLock::NonRecursive);

// Null until the constructor publishes the first gate. passes() then calls instance(), which
// constructs the logger.
std::atomic<const Logger::Gate *> Logger::s_gate{nullptr};

LoggerException::LoggerException(const QString &message)
    : m_message(message)
    , m_local8Bit(message.toLocal8Bit())
{
}

LoggerException::LoggerException(const QString &message, const QString &hint)
    : m_message(message)
    , m_hint(hint)
    , m_local8Bit(message.toLocal8Bit())
{
}

// The known names are padded to seven characters so that the columns line up; any other level is
// printed as its number.
QString levelName(int level)
{
    switch (level) {
    case LevelDump: return QStringLiteral("DUMP   ");
    case LevelDebug: return QStringLiteral("DEBUG  ");
    case LevelInfo: return QStringLiteral("INFO   ");
    case LevelWarning: return QStringLiteral("WARNING");
    case LevelError: return QStringLiteral("ERROR  ");
    default: return QString::number(level);
    }
}

// The lookup is case-sensitive, and the dump level is named "dump_internal".
int logLevelFromName(const QString &name)
{
    static const QHash<QString, int> levels{
        {QStringLiteral("dump_internal"), LevelDump}, {QStringLiteral("debug"), LevelDebug},
        {QStringLiteral("info"), LevelInfo},          {QStringLiteral("warning"), LevelWarning},
        {QStringLiteral("error"), LevelError},
    };
    const auto it = levels.constFind(name);
    if (it == levels.constEnd())
        throw LoggerException(QStringLiteral("Trying to use invalid log level '%1'").arg(name));
    return it.value();
}

// "4170" alone raises id 4170 to error, and "4170:debug" sets it to debug. Empty entries are
// skipped. A later entry for the same id replaces an earlier one.
LogOverrides parseLogOverrides(const QStringList &entries)
{
    LogOverrides overrides;
    for (const QString &entry : entries) {
        if (entry.isEmpty())
            continue;
        bool ok = false;
        const quint64 bare = entry.toULongLong(&ok, 10);
        if (ok) {
            overrides.set(bare, LevelError);
            continue;
        }
        // "4170:" gives two parts, the second one empty, which logLevelFromName rejects. "1:2:3"
        // gives three parts and is rejected here.
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() != 2)
            throw LoggerException(QStringLiteral("Invalid log override config present: %1").arg(entry));
        const quint64 id = parts.at(0).toULongLong(&ok, 10);
        if (!ok)
            throw LoggerException(QStringLiteral("Invalid log override config present: %1").arg(entry));
        overrides.set(id, logLevelFromName(parts.at(1)));
    }
    return overrides;
}

Logger &Logger::instance()
{
    static Logger logger;
    return logger;
}

Logger::Logger()
{
    publishGate();
}

Logger::~Logger()
{
    for (Entry &e : m_outputs)
        delete e.output;
}

// The overrides are copied into the gate's own hash. Gates that are replaced stay in m_gates until
// the logger is destroyed.
void Logger::publishGate()
{
    auto gate = std::make_unique<Gate>();
    gate->threshold = m_threshold;
    for (auto it = m_overrides.levels.constBegin(); it != m_overrides.levels.constEnd(); ++it)
        gate->overridden.insert(it.key(), it.value());
    // The release store pairs with the acquire load in passes(), so a reader sees the gate fully
    // built.
    s_gate.store(gate.get(), std::memory_order_release);
    m_gates.push_back(std::move(gate));
}

int Logger::effectiveLevel(quint64 id, int level) const
{
    if (m_overrides.ids.contains(id))
        return m_overrides.levels.value(id);
    return level;
}

// The override only decides which outputs get the entry; each output still receives the original
// level. For example, an error overridden to debug reaches outputs set to debug or dump but not
// those set to info, and it is still formatted as an error.
void Logger::log(int level, quint64 id, const QString &category, const QString &message, LogFields fields)
{
    const int effective = effectiveLevel(id, level);
    for (const Entry &e : m_outputs) {
        if (effective >= e.level)
            e.output->log(level, id, category, message, fields);
    }
}

void Logger::clearOutputs(QWriteLocker &)
{
    for (Entry &e : m_outputs)
        delete e.output;
    m_outputs.clear();
    // With no outputs, the gate passes only error statements, and log() then reaches no one.
    // m_overrides is kept.
    m_threshold = LevelError;
    publishGate();
}

void Logger::addOutput(QWriteLocker &, LogOutput *output, int level, LogOverrides overrides)
{
    // The threshold is the lowest level of all outputs added since the last clear.
    if (level < m_threshold)
        m_threshold = level;
    m_outputs.push_back({output, level});
    // Each call replaces the whole override set, so the overrides given with the last output
    // apply.
    m_overrides = std::move(overrides);
    publishGate();
}

} // namespace Log

