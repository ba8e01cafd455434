#include "core/communication/taskwaiter.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>
#include <thread>

namespace {

using vrk::core::communication::TaskWaiter;
using vrk::protocol::AgentMsg_TaskResult;

AgentMsg_TaskResult *resultFor(const char *id)
{
    auto *r = new AgentMsg_TaskResult;
    r->set_task_id(id);
    return r;
}

TEST(TaskWaiter, TakeResultSleepsOnTheConditionWhenEmpty)
{
    TaskWaiter waiter("agent");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(waiter.takeResult(), nullptr);
    // It slept instead of returning at once, so a polling caller cannot spin.
    EXPECT_GE(timer.elapsed(), TaskWaiter::kTakeWaitMs - 10);
}

TEST(TaskWaiter, ResultsComeOutOldestFirst)
{
    TaskWaiter waiter("agent");
    waiter.addResult(resultFor("first"));
    waiter.addResult(resultFor("second"));
    std::unique_ptr<AgentMsg_TaskResult> a(waiter.takeResult());
    std::unique_ptr<AgentMsg_TaskResult> b(waiter.takeResult());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->task_id(), "first");
    EXPECT_EQ(b->task_id(), "second");
    // A result left in the waiter is deleted with it (checked by sanitizers).
    waiter.addResult(resultFor("left"));
}

// A sleeper is woken by a result or by the agent being lost, from another thread.
TEST(TaskWaiter, WokenFromAnotherThread)
{
    for (const bool lose : {false, true}) {
        TaskWaiter waiter("agent");
        std::unique_ptr<AgentMsg_TaskResult> got;
        bool lost = false;
        std::thread caller([&] {
            QElapsedTimer limit;
            limit.start();
            while (!got && !waiter.isAgentDisconnected() && !limit.hasExpired(10000))
                got.reset(waiter.takeResult());
            lost = waiter.isAgentDisconnected();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (lose)
            waiter.setAgentDisconnected();
        else
            waiter.addResult(resultFor("late"));
        caller.join();
        EXPECT_EQ(lost, lose);
        EXPECT_EQ(bool(got), !lose);
    }
}

} // namespace
