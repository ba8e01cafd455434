#pragma once
// A quarantine sender on the scripted module, started on its own thread over
// a quarantine, with a receiver that records its events; and the tests every
// sender passes (the switch, the timers and the update event). A sender's
// test file derives the fixture and instantiates the tests with it:
//
//   class SandboxTest : public test::QuarantineSenderFixture<vrk::core::Sandbox>
//   {
//   protected:
//       SandboxTest() : QuarantineSenderFixture(5, "sandbox", vrk::EVENT_SANDBOX_QUARANTINED_FILE,
//                                               vrk::EVENT_UPDATE_SANDBOX_PROCESSES) {}
//       std::unique_ptr<vrk::core::Sandbox> makeSender() override;
//       void scriptOneFile() override;   // the next check hands out one file
//   };
//   namespace test { INSTANTIATE_TYPED_TEST_SUITE_P(Sandbox, QuarantineSenderTest, SandboxTest); }

#include "common/base/assetregistry.h"
#include "common/config/config_test_support.h"
#include "core/config/coreconfigloader.h"
#include "core/event_recorder.h"
#include "core/quarantine/quarantine.h"
#include "support/fake_dbpg_fixture.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace test {

// The scripted module's answer carrying rows.
inline QVariantMap rowsAnswer(const QVariantList &rows)
{
    return {{"rc", 0}, {"output", QVariantMap{{"results", rows}}}};
}

// A quarantined file's row as the quarantine reads it.
inline QVariantList quarantinedFileRow(const QString &id, const QStringList &cloudIds, int instanceId)
{
    return {id, "", "", "", "", 0, "", 0, "", 0, -1, cloudIds.join(','), "test", instanceId};
}

template <class Sender>
class QuarantineSenderFixture : public FakeDbpgFixture
{
protected:
    // name gives the settings path and the prefix of its keys ("cloud").
    QuarantineSenderFixture(int instanceId, const char *name, QString fileEvent, QString updateEvent)
        : FakeDbpgFixture(instanceId)
        , fileEvent(std::move(fileEvent))
        , updateEvent(std::move(updateEvent))
        , m_name(QLatin1String(name))
    {
    }

    // The sender over the quarantine, made once both are set up.
    virtual std::unique_ptr<Sender> makeSender() = 0;
    // Scripts the module so that the next check hands out one file.
    virtual void scriptOneFile() = 0;

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        vrk::registerAsset(assets, &manager);
        vrk::registerAsset(assets, &settings);
        quarantine = std::make_unique<vrk::core::Quarantine>(assets);
        quarantine->database().setup(assets);
        sender = makeSender();
        sender->start();
    }

    // The sender goes first: the parts a derived fixture holds must outlive it.
    void TearDown() override
    {
        sender->stop();
        sender.reset();
    }

    // Runs f on the sender's thread and waits for it; slots queued before
    // have run by then.
    void onSenderThread(const std::function<void()> &f)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(sender.get(), f, Qt::BlockingQueuedConnection));
    }
    void configure(bool enabled, qint64 sendSeconds = 60, qint64 querySeconds = 60)
    {
        sender->configurationChanged(QStringLiteral("/admin/config/") + m_name,
                                     {{m_name + QStringLiteral("_quarantine_files"), enabled},
                                      {m_name + QStringLiteral("_quarantine_send_freq"), sendSeconds},
                                      {m_name + QStringLiteral("_query_freq"), querySeconds}});
        onSenderThread([] {});
    }
    void check()
    {
        onSenderThread([this] { sender->checkQuarantine_slot(); });
    }
    struct TimerState
    {
        bool active;
        int interval;
    };
    TimerState timer(const char *name)
    {
        TimerState state{false, -1};
        onSenderThread([&] {
            const auto *t = sender->template findChild<QTimer *>(QLatin1String(name));
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->thread(), sender.get());
            state = {t->isActive(), t->interval()};
        });
        return state;
    }
    // The file ids of the hand-out events.
    QStringList takeFiles() { return receiver.takeFileIds(fileEvent); }

    const QString fileEvent;
    const QString updateEvent;
    QTemporaryDir data;
    IniSource source{"[global]\ndbmode=1\n[internal]\ndata_directory=" + data.path().toUtf8() + "\n"};
    vrk::core::CoreConfigLoader settings{source.settings()};
    vrk::AssetMap assets;
    std::unique_ptr<vrk::core::Quarantine> quarantine;
    EventRecorder receiver;
    std::unique_ptr<Sender> sender;

private:
    const QString m_name;
};

template <class Fixture>
class QuarantineSenderTest : public Fixture
{
};

TYPED_TEST_SUITE_P(QuarantineSenderTest);

TYPED_TEST_P(QuarantineSenderTest, TheUpdateEventIsPostedWhateverTheSwitch)
{
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        this->configure(enabled);
        this->onSenderThread([this] { this->sender->startUpdate_slot(); });
        const auto got = this->receiver.take();
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].name, this->updateEvent);
        EXPECT_EQ(got[0].secondName, this->updateEvent);
        EXPECT_EQ(got[0].sender, this->sender.get());
        EXPECT_TRUE(got[0].payload.isEmpty());
    }
}

TYPED_TEST_P(QuarantineSenderTest, TimerIntervalsAreHeldBetweenOneSecondAndTheLargestATimerTakes)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    const struct
    {
        qint64 seconds;
        int ms;
    } rows[] = {{60, 60000}, {30, 30000}, {1, 1000}, {0, 1000}, {-5, 1000}, {2147483, 2147483000}, {2147484, kMax},
                {std::numeric_limits<qint64>::max(), kMax}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.seconds);
        this->configure(true, row.seconds, row.seconds);
        const auto check = this->timer("check");
        const auto update = this->timer("update");
        EXPECT_TRUE(check.active);
        EXPECT_EQ(check.interval, row.ms);
        EXPECT_TRUE(update.active);
        EXPECT_EQ(update.interval, row.ms);
    }
}

// The check timer repeats: a check that handed files out leaves it running,
// and switching sending off and on again restarts it whatever the last
// check handed out. Switched off, a check reads nothing while updates go on.
TYPED_TEST_P(QuarantineSenderTest, SwitchedOffChecksStopWhileUpdatesGoOn)
{
    this->scriptOneFile();
    this->configure(true);
    this->check();
    EXPECT_EQ(this->sender->handedOut(), 1u);
    EXPECT_EQ(this->takeFiles().size(), 1);
    EXPECT_TRUE(this->timer("check").active);
    this->configure(false);
    EXPECT_FALSE(this->timer("check").active);
    this->configure(true);
    EXPECT_TRUE(this->timer("check").active);

    this->configure(false);
    this->fake().reset();
    this->check();
    EXPECT_EQ(this->sender->handedOut(), 0u);
    EXPECT_TRUE(this->fake().calls().isEmpty());
    EXPECT_TRUE(this->receiver.take().isEmpty());
    EXPECT_FALSE(this->timer("check").active);
    EXPECT_TRUE(this->timer("update").active);
}

REGISTER_TYPED_TEST_SUITE_P(QuarantineSenderTest, TheUpdateEventIsPostedWhateverTheSwitch,
                            TimerIntervalsAreHeldBetweenOneSecondAndTheLargestATimerTakes,
                            SwitchedOffChecksStopWhileUpdatesGoOn);

} // namespace test
