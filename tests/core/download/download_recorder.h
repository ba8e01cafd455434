#pragma once
// A download thread that records which tasks have ended, so a test can
// wait for one, and whose time-limit unit a test may shorten.
//
//   test::RecordingDownloader downloader;
//   downloader.start();
//   emit downloader.startDownload_signal(&task);
//   ASSERT_TRUE(downloader.waitFinished(&task));

#include "core/download/basedownloader.h"

#include <QDateTime>
#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <atomic>

namespace test {

constexpr int kDownloadWaitMs = 20000;

class RecordingDownloader : public vrk::core::BaseDownloader
{
public:
    ~RecordingDownloader() override { stop(); }

    bool waitFinished(const vrk::core::DownloadTask *task, int ms = kDownloadWaitMs)
    {
        QMutexLocker lock(&m_mutex);
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + ms;
        while (!m_finished.contains(task)) {
            const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
            if (left <= 0)
                return false;
            m_changed.wait(&m_mutex, ulong(left));
        }
        // Taken, so a later task at the same address is waited for anew.
        m_finished.removeOne(task);
        return true;
    }
    int finishedCount(const vrk::core::DownloadTask *task)
    {
        QMutexLocker lock(&m_mutex);
        return m_finished.count(task);
    }

    std::atomic<qint64> unitMs{60000};

protected:
    void taskFinished(vrk::core::DownloadTask *task) override
    {
        BaseDownloader::taskFinished(task);
        QMutexLocker lock(&m_mutex);
        m_finished << task;
        m_changed.wakeAll();
    }
    qint64 timeLimitUnitMs() const override { return unitMs; }

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    QVector<const vrk::core::DownloadTask *> m_finished;
};

} // namespace test
