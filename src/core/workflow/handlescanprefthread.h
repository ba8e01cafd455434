#pragma once
// Once after each start of the core: for the DLP engine and then for the
// sanitization engine ("ds"), checks that the engine is in production,
// waits until a connected agent runs it, and has a HandleScanPrefBlock
// convert the stored scan preferences to that engine's current schema.
//
//   auto *thread = new vrk::core::HandleScanPrefThread(&assets);
//   QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
//   thread->start(QThread::InheritPriority);
//   ...
//   thread->requestInterruption(); thread->wait();   // at shutdown
//
// The agent search makes at most `attempts` tries with `pauseMs` between
// them; a pause waits on a condition that an interruption wakes, so a stop
// is not held up.
//
// Thread safety: all work runs on the thread itself; the update pool and
// the agent pool are called as their own rules allow.

#include "common/base/assetregistry.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

namespace vrk::core {

class HandleScanPrefThread : public QThread
{
    Q_OBJECT

public:
    static constexpr int kDefaultAttempts = 30;
    static constexpr int kDefaultPauseMs = 10000;

    explicit HandleScanPrefThread(AssetMap *assets, int attempts = kDefaultAttempts,
                                  int pauseMs = kDefaultPauseMs);
    ~HandleScanPrefThread() override;

    // Wakes a pause at once; the thread then ends.
    void requestStop();

    void loadDsEngineConfiguration();
    void handleDlpPreferences();
    void handleDsPreferences();

    // How long each block waits for one answer; tests lower it.
    int blockWaitMs;

protected:
    void run() override;
    // Sleeps pauseMs unless an interruption comes first; false then.
    bool pause();

    AssetMap *assets;
    QString dsEngineConfiguration;

private:
    int m_attempts;
    int m_pauseMs;
    QMutex m_pauseMutex;
    QWaitCondition m_pauseCondition;
};

} // namespace vrk::core
