#pragma once
// For parts that only hand the update pool requests: a pool never started,
// over package stores in a scratch folder, whose calls answer empty; and a
// call run on the thread of the part under test, after what is queued there.
//
//   class QueueTest : public test::IdlePoolTest
//   {
//   protected:
//       void SetUp() override { ASSERT_NO_FATAL_FAILURE(IdlePoolTest::SetUp()); ... }
//   };
//   ASSERT_TRUE(test::onThreadOf(queue.get(), [] {}));
//
// A fixture whose part holds the pool resets that part before the pool.

#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QMetaObject>
#include <QSemaphore>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace test {

// False when that thread did not get to fn in time.
inline bool onThreadOf(QObject *obj, const std::function<void()> &fn)
{
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        obj,
        [fn, done] {
            fn();
            done->release();
        },
        Qt::QueuedConnection);
    return done->tryAcquire(1, 10000);
}

class IdlePoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        const QDir folder(scratch.path());
        engineStore = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Engine, folder);
        databaseStore = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Database, folder);
        pool = std::make_unique<vrk::update::UpdatePool>(folder, folder, engineStore.get(), databaseStore.get(),
                                                         nullptr);
    }

    QTemporaryDir scratch;
    std::unique_ptr<vrk::update::PackageDatabase> engineStore;
    std::unique_ptr<vrk::update::PackageDatabase> databaseStore;
    std::unique_ptr<vrk::update::UpdatePool> pool;
};

} // namespace test
