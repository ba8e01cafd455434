#pragma once
// The process-wide structured logger.
//
// Every log statement goes through VRK_LOG, which tests the level before any
// field, category or message text is built:
//
//   VRK_LOG(Log::LevelWarning, 4170, "core.postgres", "Cannot connect",
//           logField("host", host), logField("port", port));
//
// The logging set-up replaces the outputs under the write lock:
//
//   QWriteLocker lock(&Log::loggerLock);
//   Log::Logger::instance().clearOutputs(lock);
//   Log::Logger::instance().addOutput(lock, output, level, overrides);
//
// Thread safety: any thread may log. Statements hold Log::loggerLock for
// reading while the outputs write; the lock is not recursive, so nothing may
// log while it holds the write lock or from inside an output. The level gate
// itself reads a published snapshot and takes no lock.

#include "common/log/logfield.h"

#include <QException>
#include <QHash>
#include <QMap>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWriteLocker>

#include <atomic>
#include <memory>
#include <vector>

namespace Log {

enum : int {
    LevelDump = 0,
    LevelDebug = 1,
    LevelInfo = 2,
    LevelWarning = 3,
    LevelError = 4,
};

class LogOutput;

class LoggerException : public QException
{
public:
    explicit LoggerException(const QString &message);
    // hint: the settings key whose value failed, for whoever fixes it.
    LoggerException(const QString &message, const QString &hint);
    const QString &message() const { return m_message; }
    // Empty when none was given.
    const QString &hint() const { return m_hint; }
    const char *what() const noexcept override { return m_local8Bit.constData(); }
    void raise() const override { throw *this; }
    LoggerException *clone() const override { return new LoggerException(*this); }

private:
    QString m_message;
    QString m_hint;
    QByteArray m_local8Bit;
};

class LoggerCantOpenFile : public LoggerException
{
public:
    using LoggerException::LoggerException;
    void raise() const override { throw *this; }
    LoggerCantOpenFile *clone() const override { return new LoggerCantOpenFile(*this); }
};

struct LogOverrides
{
    QSet<quint64> ids;
    QMap<quint64, int> levels;

    void set(quint64 id, int level)
    {
        ids.insert(id);
        levels.insert(id, level);
    }
};

extern QReadWriteLock loggerLock;

QString levelName(int level);
int logLevelFromName(const QString &name);
LogOverrides parseLogOverrides(const QStringList &entries);

class Logger
{
public:
    static Logger &instance();

    int threshold() const { return m_threshold; }
    int effectiveLevel(quint64 id, int level) const;

    void log(int level, quint64 id, const QString &category, const QString &message, LogFields fields);

    void clearOutputs(QWriteLocker &lock);
    void addOutput(QWriteLocker &lock, LogOutput *output, int level, LogOverrides overrides);

    // The lock-free test of the call gate: would a statement pass?
    static bool passes(quint64 id, int level)
    {
        const Gate *gate = s_gate.load(std::memory_order_acquire);
        if (Q_UNLIKELY(!gate))
            gate = instance().currentGate();
        if (gate->overridden.isEmpty())
            return level >= gate->threshold;
        return gate->effectiveLevel(id, level) >= gate->threshold;
    }

private:
    Logger();
    ~Logger();

    // An immutable copy of the threshold and overrides. Superseded gates
    // are kept alive, since a statement may still be reading one; there is
    // one per set-up, so they are few.
    struct Gate
    {
        int threshold = LevelError;
        QHash<quint64, int> overridden;

        int effectiveLevel(quint64 id, int level) const
        {
            const auto it = overridden.constFind(id);
            return it == overridden.constEnd() ? level : it.value();
        }
    };
    void publishGate();
    const Gate *currentGate() const { return s_gate.load(std::memory_order_acquire); }

    static std::atomic<const Gate *> s_gate;

    struct Entry
    {
        LogOutput *output;
        int level;
    };
    int m_threshold = LevelError;
    std::vector<Entry> m_outputs;
    LogOverrides m_overrides;
    std::vector<std::unique_ptr<Gate>> m_gates;
};

} // namespace Log

// Fields, category and message are evaluated only after the gate has passed,
// and before the read lock is taken.
#define VRK_LOG(level, id, category, message, ...)                                              \
    do {                                                                                        \
        if (::Log::Logger::passes((id), (level))) {                                             \
            ::Log::LogFields vrkLogFields_{__VA_ARGS__};                                        \
            const QString vrkLogCategory_(category);                                            \
            const QString vrkLogMessage_(message);                                              \
            QReadLocker vrkLogLock_(&::Log::loggerLock);                                        \
            ::Log::Logger::instance().log((level), (id), vrkLogCategory_, vrkLogMessage_,       \
                                          std::move(vrkLogFields_));                            \
        }                                                                                       \
    } while (0)
