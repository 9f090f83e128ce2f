/*
 * Checks how work gets back to the UI thread: callbacks are queued with an owner's token, worker
 * results go through the same queue, and drain runs them if the owner still lives. PostQueue plays
 * the UI thread, so the tests decide when callbacks run. ResultTags and InOrderResults are tested
 * apart, as is the thread check.
 */
#include "core/ui_thread.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "post_queue.hpp"

using namespace lumorel;

// Posted calls and worker results reach the UI thread while their owner lives, and are
// dropped once it has ended.
TEST(UiThreadTests, CallsForAnEndedOwnerAreDropped) {
    test::PostQueue ui;
    Workers workers;
    std::vector<std::string> ran;
    auto owner = std::make_unique<Lifetime>();
    ui.post_for(owner->token(), [&] { ran.push_back("posted"); });
    ui.run_then(
        workers, owner->token(), [] { return std::string("result"); },
        [&](std::string r) {
            EXPECT_TRUE(ui.on_ui_thread());
            ran.push_back(r);
        });
    ui.run_then(
        workers, owner->token(), [] {}, [&] { ran.push_back("done"); });
    // Waiting for the workers before draining makes sure their results are already in the queue.
    workers.wait_idle();
    ui.drain();
    // "posted" was queued before the workers began and must come first. The two worker results may
    // arrive in either order, so they are sorted before comparing.
    std::sort(ran.begin() + 1, ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "done", "result"}));

    ran.clear();
    ui.post_for(owner->token(), [&] { ran.push_back("posted"); });
    ui.run_then(
        workers, owner->token(), [] { return 1; }, [&](int) { ran.push_back("result"); });
    workers.wait_idle();
    // The owner ends after the callbacks were queued and before they run, so its life has to be
    // checked at the time of the call, not just when posting.
    owner.reset();
    ui.drain();
    EXPECT_TRUE(ran.empty());

    // A shared pointer is an owner as well; a failing task calls nothing back.
    auto shared = std::make_shared<int>(0);
    ui.run_then(
        workers, shared, []() -> int { throw std::runtime_error("down"); }, [&](int) { ran.push_back("x"); });
    workers.wait_idle();
    ui.drain();
    EXPECT_TRUE(ran.empty());
}

TEST(UiThreadTests, ResultsAreTakenInTheOrderTheyWereBegun) {
    ResultTags tags;
    std::uint64_t first = tags.next(), second = tags.next(), third = tags.next();
    EXPECT_LT(first, second);
    InOrderResults taken;
    EXPECT_TRUE(taken.take(second));
    // A tag lower than the highest one taken is refused, while the same tag may be taken again.
    // Tag 0 passes even after a higher one.
    EXPECT_FALSE(taken.take(first));
    EXPECT_TRUE(taken.take(second));
    EXPECT_TRUE(taken.take(0));
    EXPECT_TRUE(taken.take(third));
    EXPECT_FALSE(taken.take(second));
}

TEST(UiThreadTests, TheCheckPassesOnTheUiThreadOnly) {
    test::PostQueue ui;
    EXPECT_NO_THROW(assert_ui_thread(ui));
    std::string refused;
    // The exception is caught inside the thread because one leaving a std::thread's function ends
    // the program. The join makes reading the text afterwards free of a race.
    std::thread([&] {
        try {
            assert_ui_thread(ui);
        } catch (const test::WrongThread& e) {
            refused = e.what();
        }
    }).join();
    // The message has to hold this test's name, which shows that it tells where the check was
    // called.
    EXPECT_NE(refused.find("TheCheckPassesOnTheUiThreadOnly"), std::string::npos) << refused;
}
