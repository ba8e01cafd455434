#pragma once
// Starts idle_process.cpp's process of many threads and descriptors beside
// a benchmark, and ends it with the object.
//
//   vrk::bench::IdleProcess idle;
//   if (!idle.start(1000, 1000)) state.SkipWithError("no idle process");

#include <QProcess>
#include <QString>
#include <QStringList>

namespace vrk::bench {

class IdleProcess
{
public:
    IdleProcess() = default;
    ~IdleProcess() { stop(); }
    IdleProcess(const IdleProcess &) = delete;
    IdleProcess &operator=(const IdleProcess &) = delete;

    // Once it says all its threads run.
    bool start(int threads, int descriptors)
    {
        m_process.start(QStringLiteral(VRK_BENCH_IDLE_PROCESS),
                        {QString::number(threads), QString::number(descriptors)});
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(30000))
                return false;
        }
        return m_process.readLine().trimmed() == "ready";
    }

    qint64 pid() const { return m_process.processId(); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

private:
    QProcess m_process;
};

} // namespace vrk::bench
