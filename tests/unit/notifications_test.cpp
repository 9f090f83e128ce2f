/*
 * Checks the desktop notifier against a test message bus, and the NotificationManager that drives
 * a notifier from its own worker thread. User answers reach the notifier's handlers while dispatch
 * runs, so the bus tests keep calling it until they see what they wait for. In the manager tests
 * the worker does that, and the outcome goes through a PostQueue which the test drains in the role
 * of the UI thread. Sounds, replies and opened chats can therefore be checked only after draining.
 * A fake notifier replaces the desktop where threads, refusals and answers must be controlled
 * exactly.
 */
#include "chat/notification_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "notification_bus.hpp"
#include "platform/notifier.hpp"
#include "post_queue.hpp"

using namespace lumorel;
using namespace std::chrono_literals;
using lumorel::test::NotificationBus;
using lumorel::test::PostQueue;
using BusJson = nlohmann::json;

namespace {

// Runs the notifier's dispatch until `done` holds or `timeout` passes; a watchdog wakes it
// meanwhile.
template <class Done>
bool dispatch_until(platform::Notifier& notifier, Done done, std::chrono::milliseconds timeout = 5s) {
    std::atomic<bool> stop{false};
    // A dispatch that waits for events would not get back to the deadline check by itself. The
    // wake every 50 ms brings it back, which means that wake must be callable from another thread
    // while dispatch runs.
    std::thread watchdog([&] {
        while (!stop) {
            std::this_thread::sleep_for(50ms);
            notifier.wake();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) notifier.dispatch();
    // The flag must be set before the join, or the watchdog would loop on. The join must come
    // before the return, because the thread uses stop and notifier by reference.
    stop = true;
    watchdog.join();
    // Asked once more so that a condition met by the last dispatch counts even when the deadline
    // has passed.
    return done();
}

struct Activations {
    std::vector<std::string> replies;
    platform::NotificationActivated record() {
        // The handler keeps a pointer to this object and must not run after it is gone. An empty
        // string in replies stands for an activation without text.
        return [this](const std::string& reply) { replies.push_back(reply); };
    }
};

}  // namespace

TEST(Notifier, EscapesMarkupCharactersOnly) {
    // Ampersands, angle brackets and nothing else are replaced; quotes and accented letters pass
    // through unchanged.
    EXPECT_EQ(platform::escape_notification_markup("<b>Oi</b> & \"tchau\" 'já' <a href=x>"),
              "&lt;b&gt;Oi&lt;/b&gt; &amp; \"tchau\" 'já' &lt;a href=x&gt;");
    EXPECT_EQ(platform::escape_notification_markup(""), "");
}

// Every notification is silent and takes the place of the one before; the reply box and the
// escaping follow what the service says it can do.
TEST(Notifier, NotifiesThroughTheServiceAsItsCapabilitiesAllow) {
    // Two capabilities decide the outcome independently: inline-reply turns on the reply box, and
    // body-markup turns on escaping of the body. The third row has the first without the second,
    // so a mix-up of the two would show.
    struct Case {
        std::string caps;
        bool interactive;
        std::string body;
    } cases[] = {
        {"actions,body,body-markup,inline-reply", true, "&lt;b&gt;oi&lt;/b&gt; &amp; tchau"},
        {"actions,body,body-markup", false, "&lt;b&gt;oi&lt;/b&gt; &amp; tchau"},
        {"actions,body,inline-reply", true, "<b>oi</b> & tchau"},
        {"", false, "<b>oi</b> & tchau"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        NotificationBus bus(c.caps);
        auto notifier = platform::create_notifier("Lumorel", bus.address());
        EXPECT_EQ(notifier->interactive(), c.interactive);
        Activations first, second;
        // Two notifications are needed to see the replacement: the first goes out with replaces_id
        // 0, which replaces nothing, and the second with the id that the first was given.
        notifier->show("Ana <i>", "primeira", "Responder", first.record());
        notifier->show("Ana <i>", "<b>oi</b> & tchau", "Responder", second.record());
        BusJson seen = bus.wait_for(2, 5s);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0]["replaces_id"], 0);
        EXPECT_EQ(seen[1]["replaces_id"], seen[0]["id"]) << "the second replaces the first";
        const BusJson& n = seen[1];
        EXPECT_EQ(n["app_name"], "Lumorel");
        EXPECT_EQ(n["summary"], "Ana <i>") << "the title is plain text for every service";
        EXPECT_EQ(n["body"], c.body);
        EXPECT_EQ(n["hints"]["suppress-sound"], true);
        if (c.interactive) {
            // Actions are a flat list of key and label pairs: the default action has an empty
            // label, and the reply action carries the caption.
            EXPECT_EQ(n["actions"], (BusJson{"default", "", "inline-reply", "Responder"}));
            EXPECT_EQ(n["hints"]["x-kde-reply-placeholder-text"], "Responder");
        } else {
            EXPECT_EQ(n["actions"], (BusJson{"default", ""}));
            EXPECT_FALSE(n["hints"].contains("x-kde-reply-placeholder-text"));
        }

        const auto id = n["id"].get<std::uint32_t>();
        bus.reply(id, "já vou");
        ASSERT_TRUE(dispatch_until(*notifier, [&] { return !second.replies.empty(); }));
        bus.activate(id);
        ASSERT_TRUE(dispatch_until(*notifier, [&] { return second.replies.size() == 2; }));
        bus.activate(id + 7);  // not ours
        // The condition is never true, so this simply dispatches for 300 ms and gives a signal
        // with a foreign id time to arrive. Without it the check below could pass too early.
        dispatch_until(*notifier, [] { return false; }, 300ms);
        EXPECT_EQ(second.replies, (std::vector<std::string>{"já vou", ""}));
        EXPECT_TRUE(first.replies.empty()) << "a replaced notification's handler is gone";
    }
}

// A desktop whose notification service comes up after the program: it is taken when it
// appears, and left when it goes.
TEST(Notifier, AServiceThatAppearsLaterIsTaken) {
    // With nullopt the bus runs but no notification service is on it. That is enough to create a
    // notifier, whereas a bus that can't be reached makes creation throw, as the last line checks.
    NotificationBus bus(std::nullopt);
    auto notifier = platform::create_notifier("Lumorel", bus.address());
    EXPECT_FALSE(notifier->available());
    Activations none;
    // Caught by hand instead of with EXPECT_THROW because the message is checked too.
    try {
        notifier->show("Ana", "oi", "Responder", none.record());
        ADD_FAILURE() << "shown without a service";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no notification service"), std::string::npos) << e.what();
    }
    bus.start_service("actions,body,inline-reply");
    // The notifier learns of the new service while dispatching, so asking available() in a loop
    // without dispatch would not do.
    ASSERT_TRUE(dispatch_until(*notifier, [&] { return notifier->available(); }));
    EXPECT_TRUE(notifier->interactive());
    notifier->show("Ana", "oi", "Responder", none.record());
    EXPECT_EQ(bus.wait_for(1, 5s).size(), 1u);
    EXPECT_THROW(platform::create_notifier("Lumorel", "unix:path=/nonexistent/bus"), std::runtime_error);
}

namespace {

// The window's side, counting on the UI thread.
struct FakeActions final : NotificationActions {
    std::string hint = "Responder";
    std::vector<std::pair<std::string, std::string>> replies;
    std::vector<std::string> opened;
    int sounds = 0;
    std::string reply_hint() const override { return hint; }
    void reply(const std::string& jid, const std::string& text) override { replies.emplace_back(jid, text); }
    void open_chat(const std::string& jid) override { opened.push_back(jid); }
    void play_notification_sound() override { ++sounds; }
};

// A notifier whose user is the test: it records what is shown and activates the last one.
struct FakeNotifier final : platform::Notifier {
    struct Shown {
        std::string title, body, hint;
    };
    // Kept outside the notifier because the manager creates and destroys that itself; the test can
    // still read destroyed_on afterwards. The mutex covers what the test and the worker both touch
    // while the worker runs, and the object must outlive the notifier, which holds a reference.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Shown> shown;
        std::vector<std::string> pending;  // activations waiting for dispatch
        bool woken = false;
        bool fail_next = false;
        std::thread::id made_on, shown_on, destroyed_on;
    };
    explicit FakeNotifier(Shared& s) : s_(s) { s_.made_on = std::this_thread::get_id(); }
    ~FakeNotifier() override { s_.destroyed_on = std::this_thread::get_id(); }
    bool interactive() const override { return true; }
    void show(const std::string& title, const std::string& body, const std::string& hint,
              platform::NotificationActivated activated) override {
        std::lock_guard lk(s_.mutex);
        s_.shown_on = std::this_thread::get_id();
        // A refusal happens once and leaves no trace: the flag is cleared, nothing is added to
        // shown, and the handler of the previous notification stays in place.
        if (s_.fail_next) {
            s_.fail_next = false;
            throw std::runtime_error("refused");
        }
        s_.shown.push_back({title, body, hint});
        activated_ = std::move(activated);
        s_.cv.notify_all();
    }
    void dispatch() override {
        std::vector<std::string> now;
        {
            std::unique_lock lk(s_.mutex);
            // This waits without a time limit, so ending the worker depends on wake. The woken
            // flag keeps a wake that comes before the wait from being lost.
            s_.cv.wait(lk, [&] { return s_.woken || !s_.pending.empty(); });
            s_.woken = false;
            now.swap(s_.pending);
        }
        // Handlers run after the lock is released, so they may call back into the notifier without
        // a deadlock. Reading activated_ here without the lock requires show and dispatch to run
        // on the same thread.
        for (const auto& reply : now)
            if (activated_) activated_(reply);
    }
    void wake() override {
        std::lock_guard lk(s_.mutex);
        s_.woken = true;
        s_.cv.notify_all();
    }
    Shared& s_;
    platform::NotificationActivated activated_;
};

// This only queues the answer; the handler runs later, on the thread that calls dispatch.
void activate(FakeNotifier::Shared& s, const std::string& reply) {
    std::lock_guard lk(s.mutex);
    s.pending.push_back(reply);
    s.cv.notify_all();
}

// n counts from the start of the test, not from the last call, and refused notifications are not
// included.
bool wait_shown(FakeNotifier::Shared& s, std::size_t n) {
    std::unique_lock lk(s.mutex);
    return s.cv.wait_for(lk, 5s, [&] { return s.shown.size() >= n; });
}

// Drains the UI queue until `done` holds or 5 s pass.
template <class Done>
bool drain_until(PostQueue& ui, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        // Posted work runs here, on the calling thread. Draining comes before the check, and the
        // check before the deadline, so late work still gets a chance to count.
        ui.drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

// One worker makes, uses and ends the notifier; after each notification the window plays its
// sound; a reply with text goes out, a blank one or an activation opens the chat.
TEST(NotificationManager, ShowsOnItsWorkerAndHandsTheUsersAnswerToTheWindow) {
    // These three are declared outside the block so that they outlive the manager, whose worker
    // uses them until it ends.
    PostQueue ui;
    FakeActions actions;
    FakeNotifier::Shared shared;
    {
        NotificationManager manager(ui, actions, [&] { return std::make_unique<FakeNotifier>(shared); });
        manager.send("Ana", "oi", "5511911111111@s.whatsapp.net");
        ASSERT_TRUE(wait_shown(shared, 1));
        EXPECT_EQ(shared.shown[0].title, "Ana");
        EXPECT_EQ(shared.shown[0].body, "oi");
        EXPECT_EQ(shared.shown[0].hint, "Responder");
        ASSERT_TRUE(drain_until(ui, [&] { return actions.sounds == 1; }));

        // Typed text is trimmed before it is judged: "  já vou  " goes out as "já vou", while a
        // space and a tab leave nothing and open the chat just like an empty answer.
        struct Case {
            std::string typed;
            bool sent;
        } cases[] = {{"  já vou  ", true}, {" \t ", false}, {"", false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.typed);
            // The combined count must rise by exactly one, so an answer that was both sent and
            // used to open the chat would fail.
            const std::size_t replies = actions.replies.size(), opened = actions.opened.size();
            activate(shared, c.typed);
            ASSERT_TRUE(drain_until(ui, [&] {
                return actions.replies.size() + actions.opened.size() == replies + opened + 1;
            }));
            if (c.sent) {
                EXPECT_EQ(actions.replies.back(),
                          (std::pair<std::string, std::string>{"5511911111111@s.whatsapp.net", "já vou"}));
            } else {
                EXPECT_EQ(actions.opened.back(), "5511911111111@s.whatsapp.net");
            }
        }

        // A refused notification is lost, without a sound; the next one is shown.
        {
            // The worker reads and clears this flag in show, so the test has to hold the mutex to
            // set it.
            std::lock_guard lk(shared.mutex);
            shared.fail_next = true;
        }
        manager.send("Bia", "um", "b@s.whatsapp.net");
        actions.hint = "Reply";
        manager.send("Bia", "dois", "b@s.whatsapp.net");
        // The second item shown is "dois", as "um" was refused and is not counted; the first was
        // "oi".
        ASSERT_TRUE(wait_shown(shared, 2));
        EXPECT_EQ(shared.shown[1].body, "dois");
        EXPECT_EQ(shared.shown[1].hint, "Reply") << "the caption follows the language of the moment";
        ASSERT_TRUE(drain_until(ui, [&] { return actions.sounds == 2; }));
        EXPECT_NE(shared.made_on, std::this_thread::get_id());
        EXPECT_EQ(shared.shown_on, shared.made_on);
    }
    // Checked after the block, because the end of the block destroys the manager and with it the
    // notifier.
    EXPECT_EQ(shared.destroyed_on, shared.made_on);
    // A last drain runs whatever is still queued, so a late sound for the refused notification
    // would raise the count to 3.
    ui.drain();
    EXPECT_EQ(actions.sounds, 2);
}

TEST(NotificationManager, WithoutANotifierItemsAreDroppedAndTheWorkerStillEnds) {
    PostQueue ui;
    FakeActions actions;
    // Capture starts before the manager exists and is read after it is gone, so the worker's
    // output falls inside it from start to end.
    testing::internal::CaptureStdout();
    {
        NotificationManager manager(ui, actions, []() -> std::unique_ptr<platform::Notifier> {
            throw std::runtime_error("no notification service");
        });
        manager.send("Ana", "oi", "a@s.whatsapp.net");
        manager.send("Ana", "de novo", "a@s.whatsapp.net");
        // Gives the worker time to take both items, so that dropping them is tested and not just a
        // quick shutdown.
        std::this_thread::sleep_for(100ms);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no notification service"), std::string::npos) << out;
    EXPECT_NE(out.find("[NotificationManager] toast system unavailable"), std::string::npos) << out;
    ui.drain();
    EXPECT_EQ(actions.sounds, 0);
}

// The service appears after the worker has started: what comes then is shown.
TEST(NotificationManager, AServiceThatAppearsLaterIsUsed) {
    NotificationBus bus(std::nullopt);
    PostQueue ui;
    FakeActions actions;
    testing::internal::CaptureStdout();
    {
        NotificationManager manager(ui, actions, [&] { return platform::create_notifier("Lumorel", bus.address()); });
        bus.start_service("actions,body");
        // Each try is shown only once the worker has seen the service come.
        BusJson seen;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Sending once would be a race: an item taken before the worker notices the service is
        // lost. A new one is therefore sent after each 200 ms without a result, for up to 10 s.
        while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
            manager.send("Ana", "oi", "a@s.whatsapp.net");
            seen = bus.wait_for(1, 200ms);
        }
        // An empty list must not be indexed; the null value used instead differs from "oi" and
        // fails the check normally.
        EXPECT_EQ(seen.empty() ? BusJson() : seen[0]["body"], "oi");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[NotificationManager] no notification service yet"), std::string::npos) << out;
    // The service was started without inline-reply, hence the basic kind in the log.
    EXPECT_NE(out.find("[NotificationManager] basic toaster ready"), std::string::npos) << out;
}

// The whole way over the bus: the worker's own main context carries the service's signals.
TEST(NotificationManager, RepliesComeBackFromTheDesktopService) {
    NotificationBus bus("actions,body,inline-reply");
    PostQueue ui;
    FakeActions actions;
    // Declared last, so it is destroyed first and its worker ends before the actions, the queue
    // and the bus go away.
    NotificationManager manager(ui, actions, [&] { return platform::create_notifier("Lumorel", bus.address()); });
    manager.send("Ana", "oi", "a@s.whatsapp.net");
    BusJson seen = bus.wait_for(1, 5s);
    ASSERT_EQ(seen.size(), 1u);
    bus.reply(seen[0]["id"].get<std::uint32_t>(), "até já");
    ASSERT_TRUE(drain_until(ui, [&] { return !actions.replies.empty(); }));
    EXPECT_EQ(actions.replies[0], (std::pair<std::string, std::string>{"a@s.whatsapp.net", "até já"}));
    // The same id is used after the reply, so answering a notification must not drop its handler.
    bus.activate(seen[0]["id"].get<std::uint32_t>());
    ASSERT_TRUE(drain_until(ui, [&] { return !actions.opened.empty(); }));
    EXPECT_EQ(actions.opened[0], "a@s.whatsapp.net");
    // One notification was shown, so one sound was played; the two answers add none.
    EXPECT_EQ(actions.sounds, 1);
}
