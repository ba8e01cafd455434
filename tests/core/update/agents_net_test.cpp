// Engines that agents report as not recoverable, as they reach the testing
// cycle: fake_agent processes report over loopback TCP to the real core
// communication manager, which keeps their statuses in the pool's agent
// registry and drops them when the agents go.

#include "core_pool_fixture.h"

#include "common/log/qstring_printer.h"
#include "core/communication/corecommunicationmanager.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace {

using vrk::core::communication::CoreCommunicationManager;

const QString S3 = QStringLiteral("scanner_3_linux");

using test::waitUntil;

class AgentsTest : public test::CorePoolFixture
{
protected:
    AgentsTest() : CorePoolFixture(QStringLiteral("agents")) {}

    void SetUp() override
    {
        CorePoolFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        CoreCommunicationManager::Options options;
        options.localServerName = QStringLiteral("vrk-cycle-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
        options.localServerFolder = runtimeFolder.path();
        manager = std::make_unique<CoreCommunicationManager>(&agents, options);
        manager->start();
        ASSERT_TRUE(manager->waitForListening(10000));
    }

    void TearDown() override
    {
        for (auto &process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        if (manager) {
            manager->stop();
            manager.reset();
        }
        CorePoolFixture::TearDown();
    }

    QProcess *startAgent(const QStringList &args)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(FAKE_AGENT_PATH),
                       QStringList{"--tcp", QString::number(manager->tcpServerPort()), "--lifetime", "60000"} + args);
        EXPECT_TRUE(process->waitForStarted(10000));
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // Agents whose status names the engine as not recoverable.
    int reporting(const QString &engineId) const
    {
        int n = 0;
        const auto all = agents.getAgents();
        for (const auto &status : all) {
            for (const std::string &id : status.not_recoverable_engines())
                n += QString::fromStdString(id) == engineId;
        }
        return n;
    }

    void cycle()
    {
        onPool([this] { pool->broadcastProductionEngines_slot(); });
        events.take();
        pool->testLock.release();
    }

    int count(quint64 id) const
    {
        int n = 0;
        for (const auto &e : capture.entries())
            n += e.id == id;
        return n;
    }

    QTemporaryDir runtimeFolder; // owner-only, as the manager requires
    test::LogCapture capture;
    std::unique_ptr<CoreCommunicationManager> manager;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(AgentsTest, EngineNotRecoverableOnTwoAgentsIsTrackedUntilTheyGo)
{
    QProcess *first = startAgent({"--engine", S3 + ":1.0:1", "--not-recoverable", S3});
    QProcess *second = startAgent({"--engine", S3 + ":1.0:1", "--not-recoverable", S3});
    ASSERT_TRUE(waitUntil([&] { return reporting(S3) == 2; }, 15000)) << agents.agentCount() << " agents";

    cycle();
    EXPECT_EQ(count(1837), 2);
    EXPECT_EQ(count(1839), 1);
    EXPECT_EQ(count(1838), 0);
    QStringList agentKeys;
    for (const auto &e : capture.entries()) {
        if (e.id == 1837) {
            EXPECT_EQ(e.field("engineId"), S3);
            agentKeys << e.field("agent");
        }
    }
    agentKeys.sort();
    QStringList registered = agents.getAgents().keys();
    registered.sort();
    EXPECT_EQ(agentKeys, registered);

    first->terminate();
    second->terminate();
    ASSERT_TRUE(first->waitForFinished(10000));
    ASSERT_TRUE(second->waitForFinished(10000));
    ASSERT_TRUE(waitUntil([&] { return agents.agentCount() == 0; }, 15000)) << "the manager kept the agents";

    cycle();
    cycle();
    EXPECT_EQ(count(1838), 1);
    EXPECT_EQ(count(1837), 2);
    EXPECT_EQ(count(1839), 1);
    const auto recovered = capture.find(1838);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->field("engine"), S3);
}

} // namespace
