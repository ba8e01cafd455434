/*
 * Replaces every logger output with one that appends each log call as a LogEntry to a
 * mutex-guarded list, and clears the outputs again on destruction. The output and every reader
 * take the same mutex, so logging from other threads can go on while a test reads; readers get
 * copies. The capture must outlive all logging that reaches it, since its output holds a plain
 * pointer back to it.
 */
#pragma once
// Captures what reaches the logger, for tests that check log statements.
//
//   test::LogCapture capture;              // installs itself at DUMP level
//   ... code under test ...
//   EXPECT_TRUE(capture.contains(4100));
//
// Restores an empty logger when destroyed.

#include "common/log/logger.h"
#include "common/log/logoutput.h"

#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include <optional>

namespace test {

struct LogEntry
{
    int level;
    quint64 id;
    QString category;
    QString message;
    Log::LogFields fields;

    // Returns the first field with that key, or an empty string when none has it; a field whose
    // value is empty looks the same.
    QString field(const QString &key) const
    {
        for (const auto &f : fields)
            if (f.first == key)
                return f.second;
        return QString();
    }
};

class LogCapture
{
public:
    explicit LogCapture(int level = Log::LevelDump, Log::LogOverrides overrides = {})
    {
        auto *output = new Output(this);
        QWriteLocker lock(&Log::loggerLock);
        // Clearing first makes this capture the only output, so no other output receives the
        // tests' log calls.
        Log::Logger::instance().clearOutputs(lock);
        Log::Logger::instance().addOutput(lock, output, level, std::move(overrides));
    }
    ~LogCapture()
    {
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().clearOutputs(lock);
    }

    QVector<LogEntry> entries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    // Forgets what was captured so far.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }
    bool contains(quint64 id) const { return find(id).has_value(); }
    std::optional<LogEntry> find(quint64 id) const
    {
        QMutexLocker lock(&m_mutex);
        for (const LogEntry &e : m_entries)
            if (e.id == id)
                return e;
        return std::nullopt;
    }
    QString joined() const
    {
        QString all;
        // Iterates the copy entries() returns, so the mutex is not held while the text is built;
        // each entry becomes one line such as "started, port='8080'".
        for (const LogEntry &e : entries()) {
            all += e.message;
            for (const auto &f : e.fields)
                all += QStringLiteral(", %1='%2'").arg(f.first, f.second);
            all += QLatin1Char('\n');
        }
        return all;
    }

private:
    class Output : public Log::LogOutput
    {
    public:
        explicit Output(LogCapture *owner) : Log::LogOutput(nullptr), m_owner(owner) {}
        void log(int level, quint64 id, const QString &category, const QString &message,
                 const Log::LogFields &fields) override
        {
            QMutexLocker lock(&m_owner->m_mutex);
            m_owner->m_entries.push_back({level, id, category, message, fields});
        }
        // Calls to write are dropped; only log() calls are recorded.
        void write(int, const QString &) override {}

    private:
        LogCapture *m_owner;
    };

    mutable QMutex m_mutex;
    QVector<LogEntry> m_entries;
};

} // namespace test
