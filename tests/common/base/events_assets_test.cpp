/*
 * Tests the class-keyed asset registry, GlobalAsset's defaults and setters, and the delivery of
 * VRKEvent. Lookup is expected to check the class of the stored object, not only its key. A
 * VRKEvent posted to a receiver living on an EventLoopThread is expected to reach that thread's
 * customEvent with its name, payload and sender intact. Receiver records these fields and then
 * releases a semaphore, so the test thread can wait for delivery with a timeout before reading
 * them.
 */
#include "common/base/assetregistry.h"
#include "common/base/basethread.h"
#include "common/base/globalasset.h"
#include "common/base/vrkevent.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

namespace {

class Receiver : public QObject
{
    Q_OBJECT
public:
    // Released after every field is written, so once the test acquires it the recorded fields are
    // complete.
    QSemaphore received;
    QString name, secondName;
    QVariantMap payload;
    QObject *sender = nullptr;
    QThread *deliveredOn = nullptr;

protected:
    void customEvent(QEvent *event) override
    {
        // Events of any other type are ignored and leave the semaphore untouched.
        if (event->type() != vrk::VRKEvent::EventType)
            return;
        auto *e = static_cast<vrk::VRKEvent *>(event);
        name = e->name();
        secondName = e->secondName();
        payload = e->payload();
        sender = e->sender();
        deliveredOn = QThread::currentThread();
        received.release();
    }
};

// A second QObject class, used both as a wrong-class asset and as the event's sender.
class Other : public QObject
{
    Q_OBJECT
};

TEST(AssetRegistryTest, LookupByClass)
{
    vrk::AssetMap assets;
    EXPECT_EQ(vrk::assetOf<vrk::GlobalAsset>(assets), nullptr);

    vrk::GlobalAsset global;
    Other other;
    vrk::registerAsset(assets, &global);
    EXPECT_EQ(vrk::assetOf<vrk::GlobalAsset>(assets), &global);
    EXPECT_EQ(vrk::assetOf<Other>(assets), nullptr);

    // An object of another class stored under a class's key is not handed out.
    assets.insert(vrk::assetKey<vrk::GlobalAsset>(), &other);
    EXPECT_EQ(vrk::assetOf<vrk::GlobalAsset>(assets), nullptr);

    vrk::GlobalAsset replacement;
    // Registering another object of the same class replaces the one stored before.
    vrk::registerAsset(assets, &replacement);
    EXPECT_EQ(vrk::assetOf<vrk::GlobalAsset>(assets), &replacement);
}

TEST(GlobalAssetTest, DefaultsAndWholeCopies)
{
    vrk::GlobalAsset g;
    const vrk::MigrationProgress d = g.migrationStatus();
    EXPECT_EQ(d.percentage, 0u);
    EXPECT_TRUE(d.dbName.isEmpty());
    EXPECT_TRUE(d.stage.isEmpty());
    EXPECT_EQ(d.startTime, 0);
    EXPECT_EQ(d.migratedRecords, 0);
    EXPECT_EQ(d.state, 0);
    // confirmed defaults to true, while every other field starts at zero or empty.
    EXPECT_TRUE(d.confirmed);
    EXPECT_EQ(g.coreMode(), 0);
    EXPECT_FALSE(g.isSizeOverThreshold());

    vrk::MigrationProgress p;
    p.percentage = 80;
    p.dbName = "ALL";
    p.state = vrk::MigrationProgress::Running;
    g.setMigrationStatus(p);
    EXPECT_EQ(g.migrationStatus().percentage, 80u);
    EXPECT_EQ(g.migrationStatus().dbName, "ALL");

    g.setUpgradeStatus(10, 0, vrk::UpgradeStatus::Running);
    // The Running state is expected to read back as 1.
    EXPECT_EQ(g.upgradeStatus().state, 1);
    g.setUpgradeStatus(10, 20, vrk::UpgradeStatus::Finished);
    EXPECT_EQ(g.upgradeStatus().endTime, 20);

    g.setSizeOverThreshold(true);
    EXPECT_TRUE(g.isSizeOverThreshold());
}

TEST(VRKEventTest, DeliveredInReceiversThread)
{
    vrk::EventLoopThread thread;
    thread.start();
    Receiver receiver;
    // Moved before posting, so the event is dispatched by the thread's loop; deliveredOn is then
    // compared with &thread.
    receiver.moveToThread(&thread);
    Other poster;

    vrk::VRKEvent::post(&poster, &receiver,
                        new vrk::VRKEvent(vrk::EVENT_UPDATE_AGENTS, {{"agent", "a1"}}));
    ASSERT_TRUE(receiver.received.tryAcquire(1, 10000));
    EXPECT_EQ(receiver.name, "EVENT_UPDATE_AGENTS");
    // Expected to equal the name after post(), although only one name was given. An event built
    // directly has an empty second name.
    EXPECT_EQ(receiver.secondName, "EVENT_UPDATE_AGENTS");
    EXPECT_EQ(receiver.payload.value("agent").toString(), "a1");
    EXPECT_EQ(receiver.sender, &poster);
    EXPECT_EQ(receiver.deliveredOn, &thread);
    EXPECT_TRUE(thread.stop());
}

TEST(VRKEventTest, BuiltWithoutSender)
{
    vrk::VRKEvent e("X", {});
    // 1000 is QEvent::User.
    EXPECT_EQ(int(e.type()), 1000);
    EXPECT_EQ(e.sender(), nullptr);
    EXPECT_TRUE(e.secondName().isEmpty());
}

} // namespace

#include "events_assets_test.moc"
