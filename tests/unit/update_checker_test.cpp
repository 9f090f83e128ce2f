/*
 * Drives UpdateChecker through a whole check without network, clock or windows: a scripted source
 * answers on a worker, the result is posted to a hand-drained UI queue, and the outcome is read
 * from the recorded prompts and timers. Bench ties these together, and its settle method must run
 * before a test looks at the outcome. The tests cover startup and forced checks, retries, results
 * that come before the window or after a stop, and finally the real HTTP source's address rules.
 */
#include "server/update_checker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "post_queue.hpp"

namespace lumorel {
namespace {

using nlohmann::json;

json release(const std::string& tag, const std::string& body = "notes",
             const std::string& asset = "https://h/lumorel.zip") {
    json assets = json::array();
    // An empty asset address gives a release with an empty asset list, not an asset with an empty
    // address.
    if (!asset.empty()) assets.push_back({{"name", "Lumorel.zip"}, {"browser_download_url", asset}});
    return {{"tag_name", tag}, {"assets", assets}, {"body", body}};
}

// Answers each request with the next scripted reply (a release, or null for a failure); a
// held source answers only when released.
struct FakeReleaseSource : ReleaseSource {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<json> replies;
    int requests = 0;
    bool hold = false;

    // The stop token is ignored, so a held request returns after release_held and not because the
    // checker was stopped.
    json latest_release(std::stop_token) override {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !hold; });
        // Once the script runs out the reply is null, so further requests fail like a refused
        // connection.
        json reply = replies.empty() ? json() : replies.front();
        if (!replies.empty()) replies.erase(replies.begin());
        // Counted before the throw, so a failed request counts as answered too and settle can wait
        // for it.
        ++requests;
        if (reply.is_null()) throw std::runtime_error("connection refused");
        return reply;
    }
    void release_held() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        cv.notify_all();
    }
    int count() {
        // Requests run on another thread than the test, so the counter is read under the lock.
        std::lock_guard lock(mutex);
        return requests;
    }
};

struct FakeUpdateTimers : UpdateTimers {
    std::map<std::uint64_t, std::function<void()>> active;
    std::uint64_t next = 1;
    std::chrono::milliseconds last_delay{0};
    std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> f) override {
        last_delay = delay;
        active[next] = std::move(f);
        return next++;
    }
    void stop(std::uint64_t id) override { active.erase(id); }
    void fire_all() {
        // The timers are moved out first because a callback may start a new one. That one lands in
        // the emptied map, stays pending and is not fired in the same round.
        auto copy = std::move(active);
        // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
        active.clear();
        for (auto& [id, f] : copy) f();
    }
};

struct FakePrompts : UpdatePrompts {
    std::vector<std::string> shown;
    bool take_offer = false;
    void show_no_update() override { shown.push_back("up to date"); }
    void show_check_failed() override { shown.push_back("failed"); }
    bool offer_update(const ReleaseOffer& offer) override {
        // The brackets make leftover blanks around the changelog visible in a comparison.
        shown.push_back("offer " + offer.version + " " + offer.asset_url + " [" + offer.changelog + "]");
        return take_offer;
    }
};

struct Bench {
    test::PostQueue ui;
    FakeReleaseSource source;
    FakeUpdateTimers timers;
    FakePrompts prompts;
    // Declared last so that it is destroyed first, while the queue, source, timers and prompts it
    // was given still exist.
    std::unique_ptr<UpdateChecker> checker =
        std::make_unique<UpdateChecker>(source, "0.15.4.0", ui, timers, prompts);
    Bench() { checker->set_window_ready(); }
    // Waits until `n` requests were answered and their results taken.
    // Each check posts its result once, after its request returns.
    void settle(int n) {
        // Here n is the total since the Bench was made, not the number of new checks: a test that
        // has settled 1 passes 2 after its second check.
        const auto results = static_cast<std::size_t>(n);
        ASSERT_TRUE(test::eventually([&] { return source.count() >= n && ui.posted() >= results; }, &ui));
        ui.drain();
    }
};

TEST(UpdateChecker, WhatEachReplyLeadsToForAStartAndAForcedCheck) {
    struct Case {
        const char* name;
        json reply;  // null: no answer
        std::string start_shows, forced_shows;
        bool start_retries, forced_retries;
    };
    // A check at start stays silent unless there is something to offer, while a forced one always
    // answers. Both retry after a failure or a declined offer; after "up to date" the start check
    // retries and the forced one does not. An offer loses the tag's "v" and the blanks around its
    // notes. A tag with three numbers, such as 1.0.0, is answered as up to date.
    const Case cases[] = {
        {"no answer", json(), "", "failed", true, true},
        {"tag without a version", release("vV"), "", "failed", true, true},
        {"no zip asset", release("v0.15.5.0", "n", ""), "", "failed", true, true},
        {"http asset from an https host", release("v0.15.5.0", "n", "http://h/l.zip"), "", "failed", true, true},
        {"same version", release("0.15.4.0"), "", "up to date", true, false},
        {"three numbers", release("1.0.0"), "", "up to date", true, false},
        {"newer, declined", release("v0.15.5.0", "  notes \n"), "offer 0.15.5.0 https://h/lumorel.zip [notes]",
         "offer 0.15.5.0 https://h/lumorel.zip [notes]", true, true},
    };
    for (const Case& c : cases) {
        for (bool forced : {false, true}) {
            // A fresh Bench for each run keeps counts, prompts and timers of one case out of the
            // next.
            Bench b;
            b.source.replies = {c.reply};
            if (forced)
                b.checker->force_check();
            else
                b.checker->start();
            b.settle(1);
            const std::string& expected = forced ? c.forced_shows : c.start_shows;
            std::vector<std::string> want;
            if (!expected.empty()) want.push_back(expected);
            EXPECT_EQ(b.prompts.shown, want) << c.name << (forced ? " forced" : "");
            EXPECT_EQ(b.checker->retry_pending(), forced ? c.forced_retries : c.start_retries)
                << c.name << (forced ? " forced" : "");
            EXPECT_FALSE(b.checker->force_pending()) << c.name;
            if (b.checker->retry_pending()) {
                // Checked under the condition because last_delay stays at zero when no timer was
                // started.
                EXPECT_EQ(b.timers.last_delay, std::chrono::hours(3));
            }
        }
    }
}

TEST(UpdateChecker, ATakenOfferSchedulesNothingAndADeclinedOneIsOfferedAgainLater) {
    Bench b;
    b.source.replies = {release("0.15.5.0"), release("0.15.5.0")};
    b.checker->start();
    b.settle(1);
    ASSERT_EQ(b.prompts.shown.size(), 1u);
    ASSERT_TRUE(b.checker->retry_pending());
    // The first offer was declined, as take_offer starts out false, and that left the retry fired
    // below. The second is taken, so no timer may follow it.
    b.prompts.take_offer = true;
    b.timers.fire_all();  // 3 hours later
    b.settle(2);
    EXPECT_EQ(b.prompts.shown.size(), 2u);
    EXPECT_FALSE(b.checker->retry_pending());
}

TEST(UpdateChecker, AForcedCheckLeavesOneRetryAndOneAnswerWhateverIsPending) {
    // A retry pending: the forced check cancels it; its failure schedules exactly one.
    {
        Bench b;
        b.source.replies = {json(), json()};
        b.checker->start();
        b.settle(1);
        ASSERT_EQ(b.timers.active.size(), 1u);
        b.checker->force_check();
        EXPECT_TRUE(b.timers.active.empty());
        b.settle(2);
        EXPECT_EQ(b.timers.active.size(), 1u);
        // One "failed" for two failures: the start check keeps quiet about its own and the forced
        // one reports.
        EXPECT_EQ(b.prompts.shown, std::vector<std::string>{"failed"});
        EXPECT_FALSE(b.checker->force_pending());
    }
    // A check under way: its late result is passed over, the forced one answers once.
    {
        Bench b;
        // Holding the source keeps the first check unanswered until the forced one has begun. Both
        // replies then offer the same version, so a late first result that was not passed over
        // would show as a second prompt.
        b.source.hold = true;
        b.source.replies = {release("0.15.5.0"), release("0.15.5.0")};
        b.checker->start();
        b.checker->force_check();
        b.source.release_held();
        b.settle(2);
        EXPECT_EQ(b.prompts.shown.size(), 1u);
        EXPECT_EQ(b.timers.active.size(), 1u);
    }
    // Two failing checks in a row never leave two timers.
    {
        Bench b;
        b.source.replies = {json(), json()};
        b.checker->start();
        b.settle(1);
        b.timers.fire_all();
        b.settle(2);
        EXPECT_EQ(b.timers.active.size(), 1u);
    }
}

TEST(UpdateChecker, ResultsWaitForTheWindowAndStopDropsThem) {
    test::PostQueue ui;
    FakeReleaseSource source;
    FakeUpdateTimers timers;
    FakePrompts prompts;
    {
        UpdateChecker checker(source, "0.15.4.0", ui, timers, prompts);
        source.replies = {release("0.15.5.0")};
        checker.start();
        ASSERT_TRUE(test::eventually([&] { return source.count() == 1; }, &ui));
        // The request is counted before its result is posted, so the count alone doesn't show that
        // the result has arrived. Draining for about 100 ms gives it time to come through and be
        // kept back.
        for (int i = 0; i < 20; ++i) {
            ui.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(prompts.shown.empty());
        checker.set_window_ready();
        // No drain in between: set_window_ready itself shows the result that was waiting.
        EXPECT_EQ(prompts.shown.size(), 1u);
    }
    prompts.shown.clear();
    {
        UpdateChecker checker(source, "0.15.4.0", ui, timers, prompts);
        checker.set_window_ready();
        source.replies = {json()};
        checker.start();
        checker.stop();
        // The source is shared by both checkers, so the second one's request brings the count to
        // 2.
        ASSERT_TRUE(test::eventually([&] { return source.count() == 2; }, &ui));
        // After stop, even a direct call must start no timer.
        checker.schedule_retry();
    }
    // The checker is gone by now, so a result still in the queue must be dropped without touching
    // it.
    for (int i = 0; i < 20; ++i) ui.drain();
    EXPECT_TRUE(prompts.shown.empty());
    // This also covers the first checker: its declined offer scheduled a retry, which has to be
    // cancelled when that checker ends.
    EXPECT_TRUE(timers.active.empty());
}

TEST(UpdateChecker, TheRequestNamesTheProgramAndTheRepository) {
    HttpReleaseSource source({"http://127.0.0.1:1/", "owner/name", "0.15.4.0", std::chrono::seconds(2)});
    // The slash ending the base address must not be doubled in the path.
    EXPECT_EQ(source.url(), "http://127.0.0.1:1/repos/owner/name/releases/latest");
    // Plain http is accepted for the loopback host. The flag is false for https, and also for http
    // to a remote host, which is refused below.
    EXPECT_TRUE(source.plain_http());
    EXPECT_FALSE(HttpReleaseSource({"https://api.github.com", "o/n", "1"}).plain_http());
    EXPECT_THROW(source.latest_release({}), std::exception);
    // Plain http to any other host is not even asked.
    HttpReleaseSource remote({"http://192.0.2.1", "o/n", "1", std::chrono::seconds(30)});
    EXPECT_FALSE(remote.plain_http());
    // The request's own timeout is 30 seconds, so finishing within 5 shows that it was refused up
    // front instead of tried until it timed out.
    auto begun = std::chrono::steady_clock::now();
    try {
        remote.latest_release({});
        ADD_FAILURE() << "asked over plain http";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("https"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

}  // namespace
}  // namespace lumorel
