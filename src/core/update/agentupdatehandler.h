#pragma once
// The agents' side of the core's update pool: takes the pool's events and
// has the connected agents test, drop or report on engine packages.
//
//   AgentUpdateHandler handler(&pool, &agents, &manager, options);  // becomes the pool's receiver
//   configDb.addListener(&handler);   // "/admin/config/statistic"
//   handler.start();
//   handler.startTimers();            // once the pool runs
//
// A package test sends every agent that has reported a status one engine
// task per staged package (TEST for an engine, TEST_DATABASE for a
// database) and waits for all answers. A package that every agent passed
// goes to production; a permanent failure or invalid content fails it
// permanently, a temporary failure fails it for now, and no answer (agent
// lost, answer without a verdict, time-out) rolls it back to downloaded for
// the next cycle. An engine and its database staged together go live only
// together: when one of them does not pass, the other is rolled back.
//
// The first testing cycle runs one interval after startTimers() and once
// an agent has reported its status: before that the pool would read "no
// agent runs the engine" as a reason to test production engines again.
//
// Thread safety: the handler runs on its own thread and blocks there while
// agents test; the pool's transitions are called from it and run on the
// pool's thread. configurationChanged may come from any thread. Stop the
// handler before the pool and the communication manager.

#include "common/base/basethread.h"
#include "common/rest/config/configdb.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vrk {
class VRKEvent;
} // namespace vrk

namespace vrk::core {

class AgentPool;
class UpdatePool;

namespace communication {
class CoreCommunicationManager;
} // namespace communication

class AgentUpdateHandler : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    struct Options
    {
        // Between the end of one testing cycle and the next.
        int testingIntervalMs = 60000;
        // How long the agents have to answer one package test.
        int testTimeoutMs = 10 * 60 * 1000;
    };

    // Nothing is owned; all must outlive the handler. Sets itself as the
    // pool's event receiver and has the manager's engine crashes counted by
    // the pool.
    AgentUpdateHandler(UpdatePool *pool, AgentPool *agents, communication::CoreCommunicationManager *manager,
                       Options options);
    ~AgentUpdateHandler() override;

    // Starts the testing timer and sets the report time from the last
    // statistic settings; later settings changes reach the pool at once.
    void startTimers();

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

protected:
    bool event(QEvent *event) override;

private:
    struct PackageTest;
    // Worse verdicts come later: one agent's failure outweighs another's pass.
    enum class Verdict { Passed, Unanswered, FailedTemporarily, FailedPermanently };

    void handleEvent(const VRKEvent &event);
    void testPackages(const QStringList &engines, const QStringList &databases);
    // One verdict per test, in order; every agent's answer counts.
    QList<Verdict> runTests(const QList<PackageTest> &tests, const QStringList &agents);
    void settle(const QString &engineId, const Verdict *engine, const Verdict *database);
    void removeEngine(const QString &engineId);
    void reportStatistics();
    // The pool's gate is free again and its timer runs towards the next cycle.
    void finishCycle();
    void applyReportSettings(const QVariantMap &document);

    UpdatePool *m_pool;
    AgentPool *m_agents;
    communication::CoreCommunicationManager *m_manager;
    const Options m_options;

    QMutex m_settingsLock; // guards the two below
    QVariantMap m_statistic;
    bool m_timersStarted = false;
};

} // namespace vrk::core
