#pragma once
// A stand-in for the core's component set: every wiring operation is
// recorded by name, in call order, with the names of the threads running at
// that moment and the core mode; plain QThreads (each running an event loop) take the places
// of the front end, the module threads, I, M, N, R, O and the hand-off.
//
//   auto owned = std::make_unique<test::RecordingCoreParts>();
//   test::RecordingCoreParts &parts = *owned;
//   parts.failAt(QStringLiteral("initStorages"));       // throws vrk::Exception there
//   vrk::core::Core core(std::move(owned));
//   EXPECT_THROW(core.startComponents(), vrk::Exception);
//   EXPECT_EQ(parts.names().last(), QStringLiteral("initStorages"));
//   core.stop();
//   EXPECT_TRUE(parts.running().isEmpty());
//
// Thread names: "frontEnd", "module1", "module2", "I", "M", "N", "R", "O",
// "handOff". The hand-off and O delete themselves when they finish, as the
// Core arranges; the record keeps their names.
//
// Thread safety: operations on the Core's thread; requestStop and the
// queries may come from any thread.

#include "common/base/assetregistry.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "core/config/coreconfigloader.h"
#include "core/startup/coreparts.h"

#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace test {

struct RecordedOperation
{
    QString name;
    QSet<QString> running; // threads running when it was called
    int coreMode = -1;      // the core mode then
};

class RecordingCoreParts : public vrk::core::CoreParts
{
public:
    // The waits of steps 18 and 21 answer at once unless told to block;
    // a blocking wait ends on a stop or after this long.
    static constexpr int kBlockingWaitMs = 30000;

    RecordingCoreParts() : m_frontEnd(*this)
    {
        vrk::registerAsset(m_assets, &m_globalAsset);
        for (const char *name : {"frontEnd", "module1", "module2", "I", "M", "N", "R"}) {
            auto thread = std::make_unique<QThread>();
            watchStarts(QLatin1String(name), thread.get());
            m_owned.insert(QLatin1String(name), thread.get());
            m_threads.push_back(std::move(thread));
        }
    }

    ~RecordingCoreParts() override
    {
        stop();
        // O or a hand-off the Core never took over (a start that failed
        // before their steps).
        for (const auto &watched : m_watched) {
            if (QThread *thread = watched.second.data()) {
                thread->quit();
                thread->wait(10000);
                delete thread;
            }
        }
    }

    // Files the settings object as the real set does.
    void setSettings(vrk::core::CoreConfigLoader *settings) { vrk::registerAsset(m_assets, settings); }

    // The next call of this operation records itself, then throws.
    void failAt(const QString &operation) { m_failAt = operation; }
    // These of "componentI", "componentM", "componentN", "componentR",
    // "componentO", "newHandOffThread" answer null.
    void leaveOut(const QStringList &operations) { m_leftOut = operations; }
    // The wait ("waitForUpdatePool" or "waitForConfiguration") blocks until
    // a stop; waitEntered() tells when it does.
    void blockIn(const QString &wait) { m_blockIn = wait; }
    bool waitEntered() const { return m_waitEntered.load(); }

    // Component O is made now (and started when running is true), with its
    // stop flag set to stopFlag.
    QThread *makeComponentO(bool running, bool stopFlag)
    {
        m_componentO = newSelfDeletingThread(QStringLiteral("O"));
        m_oStop.store(stopFlag);
        if (running)
            m_componentO->start();
        return m_componentO;
    }
    bool componentOStopFlag() const { return m_oStop.load(); }
    int componentOStarts() const { return m_oStarts.load(); }

    // Names of the operations, in call order.
    QStringList names() const
    {
        QMutexLocker lock(&m_mutex);
        QStringList all;
        for (const RecordedOperation &op : m_operations)
            all << op.name;
        return all;
    }
    QVector<RecordedOperation> operations() const
    {
        QMutexLocker lock(&m_mutex);
        return m_operations;
    }
    int count(const QString &name) const { return names().count(name); }
    // The first record of name; an empty one when there is none.
    RecordedOperation operation(const QString &name) const
    {
        QMutexLocker lock(&m_mutex);
        for (const RecordedOperation &op : m_operations)
            if (op.name == name)
                return op;
        return {};
    }
    // Threads that were started at some time, and those running now.
    QSet<QString> everStarted() const
    {
        QMutexLocker lock(&m_mutex);
        return m_started;
    }
    QSet<QString> running() const
    {
        QMutexLocker lock(&m_mutex);
        return runningLocked();
    }

    QVariantMap databaseInfo() const { return m_databaseInfo; }
    bool sharedMode() const { return m_sharedMode; }
    QStringList restrictedUrls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_restrictedUrls;
    }
    QThread *ownedThread(const QString &name) const { return m_owned.value(name); }

    // Records an event of the test's own (a signal, say) among the operations.
    void record(const QString &name)
    {
        QMutexLocker lock(&m_mutex);
        m_operations.push_back({name, runningLocked(), m_globalAsset.coreMode()});
    }

    vrk::AssetMap &assets() override { return m_assets; }
    vrk::GlobalAsset &globalAsset() override { return m_globalAsset; }
    vrk::core::CoreFrontEnd &frontEnd() override { return m_frontEnd; }
    QList<QThread *> moduleThreads() override
    {
        record(QStringLiteral("moduleThreads"));
        return {m_owned.value(QStringLiteral("module1")), m_owned.value(QStringLiteral("module2"))};
    }

    void setupDatabaseModules(const QVariantMap &databaseInfo) override
    {
        m_databaseInfo = databaseInfo;
        step(QStringLiteral("setupDatabaseModules"));
    }
    void setupAuditTrailDatabase() override { step(QStringLiteral("setupAuditTrailDatabase")); }
    void registerCoreConfiguration() override { step(QStringLiteral("registerCoreConfiguration")); }
    void setupComponentTDatabase() override { step(QStringLiteral("setupComponentTDatabase")); }
    void registerSchemaPlugins() override { step(QStringLiteral("registerSchemaPlugins")); }
    void setupYaraPackageGenerator() override { step(QStringLiteral("setupYaraPackageGenerator")); }
    void registerSettingsListeners() override { step(QStringLiteral("registerSettingsListeners")); }
    void giveAgentPoolRuleFeature() override { step(QStringLiteral("giveAgentPoolRuleFeature")); }
    void setupUserManager() override { step(QStringLiteral("setupUserManager")); }
    void setupAsymmetricKeysDatabase() override { step(QStringLiteral("setupAsymmetricKeysDatabase")); }
    void initScanCache(bool sharedMode) override
    {
        m_sharedMode = sharedMode;
        step(QStringLiteral("initScanCache"));
    }
    void initStorages() override { step(QStringLiteral("initStorages")); }
    void setupCloudDatabase() override { step(QStringLiteral("setupCloudDatabase")); }
    void initQuarantine() override { step(QStringLiteral("initQuarantine")); }
    void setupSandboxDatabase() override { step(QStringLiteral("setupSandboxDatabase")); }
    void setupComponentQ() override { step(QStringLiteral("setupComponentQ")); }
    void initSingleSignOn() override { step(QStringLiteral("initSingleSignOn")); }
    void startUpdatePool() override { step(QStringLiteral("startUpdatePool")); }
    bool waitForUpdatePool(const std::atomic<bool> &stop) override
    {
        return wait(QStringLiteral("waitForUpdatePool"), stop);
    }
    QThread *componentI() override { return ownedStep(QStringLiteral("componentI"), QStringLiteral("I")); }
    void setupSchemaDatabase() override { step(QStringLiteral("setupSchemaDatabase")); }
    bool waitForConfiguration(const std::atomic<bool> &stop) override
    {
        return wait(QStringLiteral("waitForConfiguration"), stop);
    }
    QThread *componentM() override { return ownedStep(QStringLiteral("componentM"), QStringLiteral("M")); }
    QThread *componentN() override { return ownedStep(QStringLiteral("componentN"), QStringLiteral("N")); }
    QThread *componentR() override { return ownedStep(QStringLiteral("componentR"), QStringLiteral("R")); }
    void processIgnitionFile() override { step(QStringLiteral("processIgnitionFile")); }
    QThread *newHandOffThread() override
    {
        step(QStringLiteral("newHandOffThread"));
        if (m_leftOut.contains(QStringLiteral("newHandOffThread")))
            return nullptr;
        return newSelfDeletingThread(QStringLiteral("handOff"));
    }
    void requestHandOffStop(QThread *handOff) override
    {
        record(QStringLiteral("requestHandOffStop"));
        handOff->requestInterruption();
        handOff->quit();
    }
    QThread *componentO(std::atomic<bool> **stopFlag) override
    {
        step(QStringLiteral("componentO"));
        if (m_leftOut.contains(QStringLiteral("componentO")))
            return nullptr;
        if (!m_componentO)
            makeComponentO(false, true);
        *stopFlag = &m_oStop;
        return m_componentO;
    }
    void endDatabaseStart() override { step(QStringLiteral("endDatabaseStart")); }

    void requestStop() override
    {
        record(QStringLiteral("requestStop"));
        QMutexLocker lock(&m_waitMutex);
        m_waitCondition.wakeAll();
    }

    // Stops the threads this set owns, as the real set stops its own.
    void stop() override
    {
        for (const auto &thread : m_threads) {
            thread->quit();
            thread->wait(10000);
        }
    }

private:
    class FrontEnd : public vrk::core::CoreFrontEnd
    {
    public:
        explicit FrontEnd(RecordingCoreParts &parts) : m_parts(parts) {}
        QThread *thread() override { return m_parts.m_owned.value(QStringLiteral("frontEnd")); }
        void setRestrictedUrls(const QStringList &paths) override
        {
            {
                QMutexLocker lock(&m_parts.m_mutex);
                m_parts.m_restrictedUrls = paths;
            }
            m_parts.record(QStringLiteral("setRestrictedUrls"));
        }
        void reloadConfig() override { m_parts.record(QStringLiteral("reloadConfig")); }
        void reloadConfigAndResetRestrictedUrl() override
        {
            {
                QMutexLocker lock(&m_parts.m_mutex);
                m_parts.m_restrictedUrls.clear();
            }
            m_parts.record(QStringLiteral("reloadConfigAndResetRestrictedUrl"));
        }

    private:
        RecordingCoreParts &m_parts;
    };

    void step(const QString &name)
    {
        record(name);
        if (name == m_failAt)
            throw vrk::Exception(name + QStringLiteral(" failed"));
    }

    QThread *ownedStep(const QString &name, const QString &thread)
    {
        step(name);
        return m_leftOut.contains(name) ? nullptr : m_owned.value(thread);
    }

    bool wait(const QString &name, const std::atomic<bool> &stop)
    {
        step(name);
        if (name != m_blockIn)
            return true;
        QElapsedTimer timer;
        timer.start();
        QMutexLocker lock(&m_waitMutex);
        m_waitEntered = true;
        while (!stop.load() && !timer.hasExpired(kBlockingWaitMs))
            m_waitCondition.wait(&m_waitMutex, 100);
        return !stop.load();
    }

    // Watched while it exists; it deletes itself once finished when the
    // Core connected it so.
    QThread *newSelfDeletingThread(const QString &name)
    {
        auto *thread = new QThread;
        watchStarts(name, thread);
        QMutexLocker lock(&m_mutex);
        m_watched.push_back({name, thread});
        return thread;
    }

    void watchStarts(const QString &name, QThread *thread)
    {
        thread->setObjectName(name);
        QObject::connect(
            thread, &QThread::started, thread,
            [this, name] {
                if (name == QLatin1String("O"))
                    ++m_oStarts;
                QMutexLocker lock(&m_mutex);
                m_started.insert(name);
            },
            Qt::DirectConnection);
    }

    QSet<QString> runningLocked() const
    {
        QSet<QString> names;
        for (auto it = m_owned.begin(); it != m_owned.end(); ++it)
            if (it.value()->isRunning())
                names.insert(it.key());
        for (const auto &watched : m_watched)
            if (watched.second && watched.second->isRunning())
                names.insert(watched.first);
        return names;
    }

    mutable QMutex m_mutex;
    QVector<RecordedOperation> m_operations;
    QSet<QString> m_started;
    QStringList m_restrictedUrls;

    vrk::AssetMap m_assets;
    vrk::GlobalAsset m_globalAsset;
    FrontEnd m_frontEnd;
    std::vector<std::unique_ptr<QThread>> m_threads;
    QMap<QString, QThread *> m_owned;
    QVector<QPair<QString, QPointer<QThread>>> m_watched;
    QPointer<QThread> m_componentO;
    std::atomic<bool> m_oStop{true};
    std::atomic<int> m_oStarts{0};

    QString m_failAt;
    QStringList m_leftOut;
    QString m_blockIn;
    std::atomic<bool> m_waitEntered{false};
    QMutex m_waitMutex;
    QWaitCondition m_waitCondition;

    QVariantMap m_databaseInfo;
    bool m_sharedMode = false;
};

} // namespace test
