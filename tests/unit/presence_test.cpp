/*
 * Drives the presence tracker with hand-made updates and watches what comes out: chat labels,
 * rewritten rows, notes, speech, sounds, timers and a settings entry. The fixture is itself the
 * fake application, so it is passed to the tracker for several roles and records the calls it
 * gets. Time passes when a test fires the fake timers, so no test waits for an expiry. One test
 * reads from a second thread while the first one writes. The last test covers the subscribe
 * request, which needs no tracker.
 */
#include "chat/presence_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "fake_timers.hpp"
#include "live_fakes.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;

namespace {

using lumorel::test::FakeTimers;

const std::string kPresenceAna = "5511911111111@s.whatsapp.net";
const std::string kPresenceBia = "5511922222222@s.whatsapp.net";
const std::string kPresenceGroup = "1203@g.us";

// Members are built from top to bottom, so the directory exists before the store, and the store
// before the resolver that refers to it.
struct Presence : test::LiveFake {
    StoreDir dir;
    ChatStore store{no_store_owner(), dir.path / "store"};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    std::unique_ptr<SettingsStore> settings;
    FakeTimers timers;
    std::unique_ptr<PresenceTracker> p;

    Presence() {
        // The override comes before the settings store is built and is cleared after it is gone,
        // so it holds for the whole life of that store.
        set_install_dir_override(dir.path);
        settings = std::make_unique<SettingsStore>(logged_failures());
        store.contacts.set(kPresenceAna, make_record({{"name", "Ana"}, {"pushName", "Aninha"}}));
        store.contacts.set(kPresenceBia, make_record({{"name", "Bia"}}));
        // Just these two templates have text. Labels are therefore expected as their bare keys,
        // such as "typing_indicator".
        texts = {{"typing_text", "{name} is typing"}, {"group_presence_indicator", "{name} {action}"}};
        p = std::make_unique<PresenceTracker>(store, names, *settings, timers, *this, *this, *this);
    }
    ~Presence() {
        // The tracker goes first because it was given a reference to the settings, which are
        // destroyed next.
        p.reset();
        settings.reset();
        set_install_dir_override({});
    }
    // Builds an update for one person. The fixed last-seen value is what the threaded test
    // compares with.
    void report(const std::string& chat, const std::string& person, const std::string& state) {
        p->on_presence_update(chat, Json{{person, {{"lastKnownPresence", state}, {"lastSeen", 1700000000}}}});
    }
};

}  // namespace

TEST(PresenceTests, TypingLabelExpiresAndStops) {
    Presence t;
    // The chat is opened and reported under its @c.us form, yet labels, rows and notes are
    // expected under the @s.whatsapp.net key.
    t.open = "5511911111111@c.us";
    t.report("5511911111111@c.us", "5511911111111@c.us", "composing");
    EXPECT_EQ(t.p->presence_label_for_chat(kPresenceAna, false), "typing_indicator");
    EXPECT_EQ(t.spoken, std::vector<std::string>{"Ana is typing"});
    EXPECT_EQ(t.rows, std::vector<std::string>{kPresenceAna});
    EXPECT_EQ(t.notes, std::vector<std::string>{kPresenceAna});
    // a repeated report restarts the timer, is not spoken and rewrites nothing
    t.report(kPresenceAna, kPresenceAna, "composing");
    // One active timer after two reports means the old one was replaced; a second one left running
    // would remove the label too early.
    EXPECT_EQ(t.timers.active.size(), 1u);
    EXPECT_EQ(t.spoken.size(), 1u);
    EXPECT_EQ(t.rows.size(), 1u);
    // the expiry removes the label and rewrites the row
    t.timers.fire_all();
    EXPECT_EQ(t.p->presence_label_for_chat(kPresenceAna, false), "");
    EXPECT_EQ(t.rows.size(), 2u);
    // "available" removes it at once and stops the timer
    t.report(kPresenceAna, kPresenceAna, "recording");
    EXPECT_EQ(t.p->presence_label_for_chat(kPresenceAna, false), "recording_indicator");
    t.report(kPresenceAna, kPresenceAna, "available");
    EXPECT_EQ(t.p->presence_label_for_chat(kPresenceAna, false), "");
    // A timer left behind here could later clear the label of a newer report.
    EXPECT_TRUE(t.timers.active.empty());
    EXPECT_EQ(t.p->presence_cache().at(kPresenceAna).last_known_presence, "available");
    // learned push name copied into the settings
    EXPECT_EQ(t.settings->get_top<SettingsStore::Json>("presence_pushname_map", {})[kPresenceAna], "Aninha");
}

TEST(PresenceTests, GroupsMutedAndBackground) {
    Presence t;
    // Two people are typing and one entry is no object. That entry is skipped without losing the
    // others, and the label names Bia, who comes first in the payload.
    t.p->on_presence_update(kPresenceGroup, Json{{kPresenceBia, {{"lastKnownPresence", "composing"}}},
                                         {kPresenceAna, {{"lastKnownPresence", "composing"}}},
                                         {"bad", 3}});
    EXPECT_EQ(t.p->presence_label_for_chat(kPresenceGroup, true), "Bia typing_indicator");
    // another chat with an active window: sound and speech
    EXPECT_EQ(t.sounds.size(), 2u);
    // One announcement for each of the two people.
    EXPECT_EQ(t.spoken.size(), 2u);
    // window in the notification area: label only
    Presence bg;
    bg.active = false;
    bg.report(kPresenceAna, kPresenceAna, "composing");
    EXPECT_TRUE(bg.sounds.empty());
    EXPECT_TRUE(bg.spoken.empty());
    EXPECT_EQ(bg.p->presence_label_for_chat(kPresenceAna, false), "typing_indicator");
    // a muted chat: label, no speech
    Presence m;
    m.muted.insert(kPresenceAna);
    // The muted chat is also the open one, and muting still wins over being open.
    m.open = kPresenceAna;
    m.report(kPresenceAna, kPresenceAna, "composing");
    EXPECT_TRUE(m.spoken.empty());
    EXPECT_EQ(m.p->presence_label_for_chat(kPresenceAna, false), "typing_indicator");
    // missing state counts as unavailable; bad payloads are ignored
    m.p->on_presence_update(kPresenceAna, Json{{kPresenceAna, Json::object()}});
    EXPECT_EQ(m.p->presence_cache().at(kPresenceAna).last_known_presence, "unavailable");
    // An empty chat id and a payload that is no object have no result to compare; the test passes
    // when nothing is thrown.
    m.p->on_presence_update("", Json::object());
    m.p->on_presence_update(kPresenceAna, Json::array());
}

TEST(PresenceTests, LastPresenceReadFromAnotherThread) {
    Presence t;
    EXPECT_FALSE(t.p->presence_entry(kPresenceAna));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        // Reads run while the main thread replaces the entry. An entry may be absent at first, but
        // one that is found must be complete.
        while (!done) {
            if (auto entry = t.p->presence_entry(kPresenceAna)) {
                EXPECT_EQ(entry->last_seen, 1700000000);
            }
            ++reads;
        }
    });
    // The last round is i = 199, which is odd, so the final state is "available".
    for (int i = 0; i < 200; ++i) t.report(kPresenceAna, kPresenceAna, i % 2 ? "available" : "unavailable");
    while (reads < 10) std::this_thread::yield();
    // Set after at least ten reads, so the reader has really run even when all the reports finish
    // first.
    done = true;
    reader.join();
    auto entry = t.p->presence_entry(kPresenceAna);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->last_known_presence, "available");
    EXPECT_FALSE(t.p->presence_entry(kPresenceBia));
}

TEST(PresenceTests, SubscribeRequest) {
    std::vector<std::pair<std::string, nlohmann::json>> posts;
    // Stands in for the HTTP call: it keeps operation and body, and checks the ten-second read
    // limit on each post.
    JsonPoster post = [&](std::string_view op, const nlohmann::json& body, Timeout timeout) {
        posts.emplace_back(std::string(op), body);
        EXPECT_EQ(timeout.read, std::chrono::seconds(10));
        return HttpResponse{};
    };
    subscribe_presence(post, "");
    subscribe_presence(post, kPresenceGroup);
    subscribe_presence(post, kPresenceAna);
    // Three calls but two posts: the empty chat id sends nothing.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].first, "subscribe-presence");
    EXPECT_EQ(posts[0].second, (nlohmann::json{{"phone", kPresenceGroup}, {"isGroup", true}}));
    EXPECT_EQ(posts[1].second["isGroup"], false);
    // A failing post must not reach the caller; an exception escaping here would fail the test.
    subscribe_presence([](std::string_view, const nlohmann::json&, Timeout) -> HttpResponse { throw std::runtime_error("down"); },
                       kPresenceAna);
}
