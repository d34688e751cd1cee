#include "velun/core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

TEST(Runtime, RunsTasksAndDoesNotWaitForOneThatNeverEnds) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> blocked = gate->get_future().share();
    std::promise<int> done;
    {
        velun::Runtime rt(2);
        rt.spawn([blocked] { blocked.wait(); }); // like a forwarder whose child never ends
        rt.spawn([&done] { done.set_value(42); });
        EXPECT_EQ(done.get_future().get(), 42);
    } // must return although the first task is still blocked
    gate->set_value();
}

TEST(Runtime, AFailingTaskLeavesTheWorkerAlive) {
    velun::Runtime rt(1);
    rt.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    rt.spawn([&after] { after.set_value(); });
    after.get_future().wait();
    SUCCEED();
}

TEST(Runtime, TasksThatNeverEndKeepNoWorker) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> blocked = gate->get_future().share();
    velun::Runtime rt(2);
    for (int i = 0; i < 3; ++i) // more watchers than workers
        ASSERT_TRUE(velun::Runtime::spawn_long_lived([blocked] { blocked.wait(); }));
    std::promise<void> first, second;
    rt.spawn([&first] { first.set_value(); });
    rt.spawn([&second] { second.set_value(); });
    first.get_future().wait();
    second.get_future().wait();
    gate->set_value();
}

TEST(Runtime, AnIdleWorkerHasEndedWholeWhenTheRuntimeIsGone) {
    // What a worker's thread keeps for itself (a library's per-thread state) is released
    // as the thread ends; the program may end right after the runtime, so that must be done.
    static std::atomic<int> released{0};
    struct PerThread {
        ~PerThread() { released.fetch_add(1); }
    };
    {
        velun::Runtime rt(1);
        std::promise<void> ran;
        rt.spawn([&ran] {
            thread_local PerThread state;
            (void)&state;
            ran.set_value();
        });
        ran.get_future().wait();
    }
    EXPECT_EQ(released.load(), 1);
}
