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
//   thread->requestStop(); thread->wait();   // at shutdown
//
// The agent search makes at most `attempts` tries with `pauseMs` after
// each; a pause waits on a condition that requestStop wakes, so a stop is
// not held up. A stop also ends a block's wait for its answer and skips
// whatever hand-off has not begun.
//
// The registry must hold the update pool and the agent pool (else the
// constructor throws vrk::Exception).
//
// Thread safety: all work runs on the thread itself; the update pool and
// the agent pool are called as their own rules allow. requestStop may be
// called from any thread.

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

    // Requests an interruption and wakes a pause at once; the thread then
    // ends. Callable from any thread.
    void requestStop();

    void loadDsEngineConfiguration();
    void handleDlpPreferences();
    void handleDsPreferences();

    // How long each block waits for one answer; tests lower it.
    int blockWaitMs;

protected:
    void run() override;
    // Waits pauseMs unless a stop comes first; false then.
    virtual bool pause();

    AssetMap *assets;
    QString dsEngineConfiguration;

private:
    struct EngineHandOff;
    void handOff(const EngineHandOff &engine);
    // The last agent found whose status lists an engine of that type;
    // false after every attempt failed or on a stop.
    bool findAgent(quint32 engineType, QString &agentId, QString &engineId);

    int m_attempts;
    int m_pauseMs;
    QMutex m_pauseMutex;
    QWaitCondition m_pauseCondition;
};

} // namespace vrk::core
