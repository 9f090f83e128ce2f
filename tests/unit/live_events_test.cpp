/*
 * Feeds WhatsApp-style JSON events to the LiveEvents handlers and checks what they store, count
 * and announce. The Live fixture joins a ChatStore, settings and identity to fakes that record
 * sounds, speech, toasts and view updates. Most tests send messages through on_new_message, then
 * read the chat's records, its unread count and the recorded effects. Work posted to the UI queue
 * shows up only after run_posted, and tests that depend on background work call wait_idle before
 * they look.
 */
#include "chat/live_events.hpp"

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "fake_store_owner.hpp"
#include "live_fakes.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::StoreDir;

namespace {

// The moment of connection. Message times are given relative to it, because messages from too long
// before it are not announced.
constexpr std::int64_t kConnect = 1'700'000'000;

// Member order matters: each member is built from those above it, and the owner points at ui from
// the base class, which exists before any member. Moving store above owner or dir would hand it
// objects not yet built.
struct Live : test::LiveFake {
    StoreDir dir;
    lumorel::test::FakeStoreOwner owner = [this] {
        lumorel::test::FakeStoreOwner o;
        o.ui = &ui;
        return o;
    }();
    ChatStore store{owner, dir.path / "store"};
    ChatIdentity identity{store, nullptr, nullptr};
    std::unique_ptr<SettingsStore> settings;
    OwnSentIds own_ids;
    std::unique_ptr<LiveEvents> live;

    // The install folder is redirected before the SettingsStore is created, and reset in the
    // destructor after the store is gone, so the settings never outlive the redirection.
    Live() {
        set_install_dir_override(dir.path);
        settings = std::make_unique<SettingsStore>(logged_failures(), std::chrono::milliseconds(50));
        static_cast<void>(settings->load_settings());  // no file: the settings stay empty
        // This is the user's own chat id. A message arriving in that chat counts as the user's own
        // even when fromMe is false.
        identity.set_my_jid("5511900000000@s.whatsapp.net");
        connected_at = kConnect;
        // The {name} slot is filled with the chat's title: T(Ana) gives the expected speech "New
        // from T(Ana): hello".
        texts = {{"fg_new_msg", "New from {name}"}};
        live = std::make_unique<LiveEvents>(store, identity, *settings, own_ids, parties());
    }
    // LiveEvents goes first because it was built on the settings and the store; the settings
    // follow, and the folder override is cleared last.
    ~Live() {
        live.reset();
        settings.reset();
        set_install_dir_override({});
    }
    // Runs what the handlers queued for the UI thread. Until then, effects such as sent_marks and
    // status_reloads stay unchanged.
    void run_posted() { ui.drain(); }
    // Returns null for an unknown chat. The lock covers the lookup alone and is released on
    // return. Some tests call this while already holding the store's lock, so that lock has to
    // allow the same thread to take it again.
    ChatPtr chat(const std::string& j) {
        auto lk = store.lock();
        const ChatPtr* c = store.chats().find(j);
        return c ? *c : nullptr;
    }
    // A missing chat counts as 0 records, whereas unread below dereferences the chat and needs it
    // to exist.
    std::size_t count(const std::string& j) { return chat(j) ? chat(j)->records().size() : 0; }
    std::int64_t unread(const std::string& j) { return chat(j)->integer("unreadCount", 0); }
    // Clears the announcements only. Counters and lists such as rebuilds, incoming and sent_marks
    // keep their values.
    void clear_effects() {
        sounds.clear();
        spoken.clear();
        toasts.clear();
    }
};

// Builds a text message in the shape the handlers receive, dated 5 seconds after the connection so
// that it may be announced. Tests for other kinds overwrite messageType and message afterwards.
Json message(const std::string& chat, const std::string& id, const std::string& text, bool from_me = false,
             std::int64_t ts = kConnect + 5, const std::string& push = "Ana") {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", from_me}, {"id", id}}},
                {"pushName", push},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", ts}};
}

const std::string kLiveAna = "5511911111111@s.whatsapp.net";
const std::string kLiveGroup = "120363000000@g.us";

}  // namespace

// Storing, counting and announcing are separate decisions. With the chat open but another app
// focused, the message is not counted as unread, yet a toast appears and no read mark is sent.
// With the window hidden it is counted and a toast appears, but only if the tray icon is on.
TEST(LiveEventsTests, MessagesAreStoredCountedAndAnnouncedByFocusState) {
    // Rows are filled by position, so a new field in the middle shifts the values after it. The
    // offset is in seconds from kConnect: -60 is still announced and -61 is not, though both are
    // stored and counted.
    struct Case {
        const char* name;
        bool visible, active;
        std::string open;
        bool tray = true, notifications = true, muted = false, archived = false;
        std::int64_t ts_offset = 5;
        int unread;
        std::vector<SoundCue> sounds;
        std::vector<std::string> spoken;
        int toasts;
        int read_marks = 0;
    } cases[] = {
        {"open chat, active window", true, true, kLiveAna, true, true, false, false, 5, 0, {SoundCue::message_current}, {"S(Ana): hello"}, 0, 1},
        {"other chat, active window", true, true, "", true, true, false, false, 5, 1, {SoundCue::message_foreground},
         {"New from T(Ana): hello"}, 0},
        {"open chat, another app focused", true, false, kLiveAna, true, true, false, false, 5, 0, {}, {}, 1},
        {"hidden window", false, false, kLiveAna, true, true, false, false, 5, 1, {}, {}, 1},
        {"hidden without tray icon", false, false, "", false, true, false, false, 5, 1, {}, {}, 0},
        {"notifications off", true, true, "", true, false, false, false, 5, 1, {}, {}, 0},
        {"muted chat", true, true, "", true, true, true, false, 5, 1, {}, {}, 0},
        {"archived chat", false, false, "", true, true, false, true, 5, 1, {}, {}, 0},
        {"older than connect minus 60 s", true, true, "", true, true, false, false, -61, 1, {}, {}, 0},
        {"exactly 60 s before connect", true, true, "", true, true, false, false, -60, 1, {SoundCue::message_foreground},
         {"New from T(Ana): hello"}, 0},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row, so counts and recorded effects start from nothing.
        Live l;
        l.visible = c.visible;
        l.active = c.active;
        l.open = c.open;
        if (c.muted) l.muted.insert(kLiveAna);
        if (c.archived) l.archived.insert(kLiveAna);
        l.settings->set("general", "show_tray_icon", c.tray);
        l.settings->set("general", "notifications_enabled", c.notifications);
        // Sent under the @c.us form of the id; the checks below look under kLiveAna, which also
        // proves that the id is converted.
        l.live->on_new_message(message("5511911111111@c.us", "A1", "hello", false, kConnect + c.ts_offset));
        // Background work has to finish before the recorded effects are compared.
        l.live->wait_idle();
        EXPECT_EQ(l.count(kLiveAna), 1u) << c.name;
        EXPECT_EQ(l.unread(kLiveAna), c.unread) << c.name;
        EXPECT_EQ(l.sounds, c.sounds) << c.name;
        EXPECT_EQ(l.spoken, c.spoken) << c.name;
        EXPECT_EQ(static_cast<int>(l.toasts.size()), c.toasts) << c.name;
        EXPECT_EQ(static_cast<int>(l.read_marks.size()), c.read_marks) << c.name;
        // Even a muted, archived or old message refreshes the list once and reaches the view;
        // those rows suppress the announcement alone.
        EXPECT_EQ(l.rebuilds, 1) << c.name;
        EXPECT_EQ(l.incoming, std::vector<std::string>{kLiveAna + " A1"}) << c.name;
    }
}

// The repeated-id check follows the records as they change between arrivals: an id taken in
// place (a send confirmed), a record replaced or removed, a page replaced.
TEST(LiveEventsTests, RepeatedIdsAreToldAfterTheRecordsChangeBetweenArrivals) {
    Live l;
    l.active = false;
    l.live->on_new_message(message(kLiveAna, "A1", "um"));
    l.live->on_new_message(message(kLiveAna, "A2", "dois"));
    ASSERT_EQ(l.count(kLiveAna), 2u);
    // A pending send, then an arrival, then the send confirmed in place as the message list does it.
    auto pending = make_record(message(kLiveAna, "local-1", "meu", true));
    {
        // The record goes in directly, past LiveEvents, so the duplicate check has to notice a
        // change it did not make. The lock is held because the page is shared store data.
        auto lk = l.store.lock();
        l.chat(kLiveAna)->ensure_page().records().push_back(pending);
    }
    l.live->on_new_message(message(kLiveAna, "A3", "tres"));
    {
        // The id is changed inside an existing record, so the number of records stays the same and
        // cannot reveal the change. touch_keys follows the edit because the key itself was
        // altered.
        ChatEdit chat = l.store.edit_record(*pending);
        chat.change(*pending)["key"]["id"] = "3EB0MEU";
        chat.touch_keys();
    }
    l.live->on_new_message(message(kLiveAna, "3EB0MEU", "meu", true));
    // The four are A1, A2, the confirmed send and A3.
    EXPECT_EQ(l.count(kLiveAna), 4u) << "the confirmed send is not stored again";
    {
        // A2 replaced by another record, A1 removed.
        auto lk = l.store.lock();
        // From A1, A2, 3EB0MEU, A3 this leaves B2, 3EB0MEU, A3. The arrivals below then add A1 and
        // A2 again but not B2, which makes 5.
        auto& records = l.chat(kLiveAna)->ensure_page().records();
        records[1] = make_record(message(kLiveAna, "B2", "outro"));
        records.erase(records.begin());
    }
    l.live->on_new_message(message(kLiveAna, "A1", "um"));
    l.live->on_new_message(message(kLiveAna, "A2", "dois"));
    l.live->on_new_message(message(kLiveAna, "B2", "outro"));
    EXPECT_EQ(l.count(kLiveAna), 5u) << "A1 and A2 come back, B2 is there";
    {
        auto lk = l.store.lock();
        auto page = std::make_shared<MessagePage>();
        page->records().push_back(make_record(message(kLiveAna, "C1", "nova")));
        // The whole page object is swapped. Ids remembered from the old page must not count any
        // more: C1 is a repeat, while A1 is stored as new, giving 2.
        l.chat(kLiveAna)->messages = page;
    }
    l.live->on_new_message(message(kLiveAna, "C1", "nova"));
    l.live->on_new_message(message(kLiveAna, "A1", "um"));
    EXPECT_EQ(l.count(kLiveAna), 2u);
}

TEST(LiveEventsTests, DuplicatesGroupsReactionsBroadcastsAndMedia) {
    Live l;
    l.active = false;
    // the same id twice: stored, counted and announced once
    l.live->on_new_message(message(kLiveAna, "A1", "hello"));
    // A repeat must change nothing: a second count or toast would tell the user of a message
    // already seen.
    l.live->on_new_message(message(kLiveAna, "A1", "hello"));
    EXPECT_EQ(l.count(kLiveAna), 1u);
    EXPECT_EQ(l.unread(kLiveAna), 1);
    EXPECT_EQ(l.toasts.size(), 1u);
    // The third element of a recorded toast is the id of the chat it belongs to.
    EXPECT_EQ(std::get<2>(l.toasts[0]), kLiveAna);
    // an id of an older message, others after it: still not stored again
    l.live->on_new_message(message(kLiveAna, "A2", "second"));
    l.live->on_new_message(message(kLiveAna, "A1", "hello"));
    EXPECT_EQ(l.count(kLiveAna), 2u);
    EXPECT_EQ(l.unread(kLiveAna), 2);
    EXPECT_EQ(l.toasts.size(), 2u);
    // a group message: new chat created, push name learned into the settings
    Json g = message(kLiveGroup, "G1", "hi all", false, kConnect + 1, "Bruno");
    // In a group remoteJid names the group, so the sender is in participant, and the learned name
    // is filed under that id rather than under the group's.
    g["key"]["participant"] = "5511922222222@s.whatsapp.net";
    l.live->on_new_message(g);
    ASSERT_TRUE(l.chat(kLiveGroup));
    EXPECT_EQ(l.chat(kLiveGroup)->str("pushName"), "Bruno");
    EXPECT_EQ(l.unread(kLiveGroup), 1);
    EXPECT_EQ(l.settings->get_top<SettingsStore::Json>("presence_pushname_map", {})["5511922222222@s.whatsapp.net"], "Bruno");
    // a phone-like push name is not learned
    Json p = message(kLiveAna, "A2", "x", false, kConnect + 1, "+55 11 91111-1111");
    // A2 is already stored, so this adds no record and the count of 2 still holds further down.
    l.live->on_new_message(p);
    EXPECT_EQ(l.settings->get_top<SettingsStore::Json>("presence_pushname_map", {})[kLiveAna], "Ana");
    // a reaction is passed to the view with the chat as given, not stored
    Json r = message("5511911111111@c.us", "R1", "");
    r["messageType"] = "reactionMessage";
    l.live->on_new_message(r);
    EXPECT_EQ(l.count(kLiveAna), 2u);
    // Sent under the @c.us id, the reaction is seen by the view under the @s.whatsapp.net one.
    EXPECT_EQ(l.incoming.back(), kLiveAna + " R1");
    // a status post goes to the status updates once; channels are dropped
    Json s = message("status@broadcast", "S1", "story");
    s["key"]["participant"] = kLiveAna;
    l.status_shown = true;
    l.live->on_new_message(s);
    // The second S1 is a repeat: one stored post and one reload are expected in total, although
    // the handler ran twice.
    l.live->on_new_message(s);
    // a shown status view reloads, on the UI thread
    EXPECT_EQ(l.status_reloads, 0);
    l.run_posted();
    EXPECT_EQ(l.status_reloads, 1);
    l.live->on_new_message(message("123@newsletter", "N1", "news"));
    {
        auto lk = l.store.lock();
        // Status posts are kept by author, taken from participant, and status@broadcast itself
        // must not become a chat.
        ASSERT_TRUE(l.store.status_updates.find(kLiveAna));
        EXPECT_EQ(l.store.status_updates.find(kLiveAna)->size(), 1u);
        EXPECT_FALSE(l.store.chats().contains("status@broadcast"));
        EXPECT_FALSE(l.store.chats().contains("123@newsletter"));
    }
    // media starts the download worker
    Json img = message(kLiveAna, "IMG1", "");
    img["messageType"] = "imageMessage";
    img["message"] = {{"imageMessage", {{"caption", "beach"}}}};
    l.live->on_new_message(img);
    // The download runs on a worker, so media_syncs can be compared only after it is idle. Just
    // the image appears in it, none of the text messages.
    l.live->wait_idle();
    EXPECT_EQ(l.media_syncs, std::vector<std::string>{"IMG1"});
    // own message from the phone with no pending send: stored, not counted, not announced
    l.clear_effects();
    l.live->on_new_message(message(kLiveAna, "OWN1", "from phone", true));
    EXPECT_EQ(l.count(kLiveAna), 4u);
    // The three unread are A1, A2 and IMG1; OWN1 is the fourth record but does not count.
    EXPECT_EQ(l.unread(kLiveAna), 3);
    EXPECT_TRUE(l.toasts.empty());
    // a message in the own chat counts as own
    l.live->on_new_message(message("5511900000000@s.whatsapp.net", "SELF1", "note"));
    EXPECT_EQ(l.unread("5511900000000@s.whatsapp.net"), 0);
}

TEST(LiveEventsTests, WhatWasDeletedHereStaysDeletedButADeletedChatComesBackWithANewMessage) {
    Live l;
    l.active = false;
    {
        auto lk = l.store.lock();
        // The chat is put in place empty first, because the note of a deleted message id is kept
        // by the chat itself.
        l.store.put_chat(kLiveAna, chat_with(kLiveAna, {}));
        (*l.store.chats().find(kLiveAna))->forget_message("A1");
    }
    // A message deleted for the user, sent again: neither stored nor announced.
    l.live->on_new_message(message(kLiveAna, "A1", "hello"));
    EXPECT_EQ(l.count(kLiveAna), 0u);
    EXPECT_TRUE(l.toasts.empty());

    // A chat deleted here: a new message brings it back to the lists, and is announced.
    l.settings->set_top("deleted_chats", SettingsStore::Json::array({kLiveGroup, kLiveAna}));
    // Uses a new id, since A1 is still marked as deleted in this chat and would be refused again.
    l.live->on_new_message(message(kLiveAna, "A2", "again"));
    EXPECT_EQ(l.count(kLiveAna), 1u);
    // Just this chat leaves the list; the group, also deleted, stays.
    EXPECT_EQ(l.settings->get_top<SettingsStore::Json>("deleted_chats", {}), SettingsStore::Json::array({kLiveGroup}));
    EXPECT_EQ(l.toasts.size(), 1u);
}

// An echo is the server's copy of a message sent from here, arriving under a new id. It has to
// complete the waiting record instead of adding a second one, and it is recognised by its content,
// as the ids differ.
TEST(LiveEventsTests, EchoAdoptsOnlyTheSameMessage) {
    Live l;
    Json pending = message(kLiveAna, "local-uuid", "see you", true, kConnect - 100);
    pending["_local_pending"] = true;
    pending["_local_id"] = "local-uuid";
    Json pending_img = message(kLiveAna, "local-img", "", true, kConnect - 90);
    pending_img["messageType"] = "imageMessage";
    pending_img["message"] = {{"imageMessage", {{"caption", "dog"}}}};
    pending_img["_local_pending"] = true;
    pending_img["_local_id"] = "local-img";
    // The text send is record 0 and the image record 1; the checks below rely on these positions.
    l.store.put_chat(kLiveAna, chat_with(kLiveAna, {pending, pending_img}));

    // another own message written on the phone meanwhile: a message of its own
    l.live->on_new_message(message(kLiveAna, "PHONE1", "different", true));
    EXPECT_EQ(l.count(kLiveAna), 3u);
    EXPECT_TRUE(l.sent_marks.empty());
    // an image with another caption is not the pending image
    Json other_img = pending_img;
    // Without the pending flag the copy looks like a message from the server. Kind and chat match
    // the waiting image, so the caption alone must keep them apart.
    other_img.erase("_local_pending");
    other_img["key"]["id"] = "IMG2";
    other_img["message"]["imageMessage"]["caption"] = "cat";
    l.live->on_new_message(other_img);
    EXPECT_EQ(l.count(kLiveAna), 4u);

    // the echo of the text send completes the pending record
    Json echo = message("5511911111111@c.us", "SERVER1", "see you", true, kConnect + 3);
    l.live->on_new_message(echo);
    EXPECT_EQ(l.count(kLiveAna), 4u);
    const Json& adopted = *l.chat(kLiveAna)->records()[0];
    EXPECT_EQ(adopted["key"]["id"], "SERVER1");
    EXPECT_EQ(adopted["_local_pending"], false);
    EXPECT_EQ(adopted["messageTimestamp"], kConnect + 3);
    EXPECT_TRUE(l.own_ids.contains("SERVER1"));
    EXPECT_TRUE(l.sent_marks.empty());  // posted
    l.run_posted();
    // The view gets the local id together with the server id, so it can find the row it already
    // shows.
    EXPECT_EQ(l.sent_marks, (std::vector<std::pair<std::string, std::string>>{{"local-uuid", "SERVER1"}}));
    // the same caption and kind complete the pending image
    Json img_echo = pending_img;
    img_echo.erase("_local_pending");
    img_echo["key"]["id"] = "SERVER2";
    // With no time in the echo, the record keeps the time it had when it was sent.
    img_echo.erase("messageTimestamp");
    l.live->on_new_message(img_echo);
    EXPECT_EQ(l.count(kLiveAna), 4u);
    EXPECT_EQ((*l.chat(kLiveAna)->records()[1])["key"]["id"], "SERVER2");
    EXPECT_EQ((*l.chat(kLiveAna)->records()[1])["messageTimestamp"], kConnect - 90);

    // the own-id set stays at most 500
    for (int i = 0; i < 600; ++i) {
        // Each text is unique, so echo i can match only the send added just before it. With the
        // two adoptions above, 602 ids are offered and the set must stay at its limit.
        Json p = message(kLiveAna, "l" + std::to_string(i), "t" + std::to_string(i), true);
        p["_local_pending"] = true;
        l.chat(kLiveAna)->ensure_page().records().push_back(make_record(p));
        l.live->on_new_message(message(kLiveAna, "s" + std::to_string(i), "t" + std::to_string(i), true));
    }
    EXPECT_EQ(l.own_ids.size(), OwnSentIds::kMaxIds);
}

TEST(LiveEventsTests, AliasMessagesAreFoldedIntoThePhoneChat) {
    Live l;
    // The chat exists under its @lid alias with one message before the phone id is known.
    l.store.put_chat("999@lid", chat_with("999@lid", {message("999@lid", "OLD", "earlier")}));
    Json m = message("999@lid", "NEW", "now");
    // remoteJidAlt ties the alias to the phone number. The old chat then disappears and its
    // message moves over, so the count of 2 is OLD plus NEW.
    m["key"]["remoteJidAlt"] = kLiveAna;
    l.live->on_new_message(m);
    EXPECT_FALSE(l.chat("999@lid"));
    EXPECT_EQ(l.count(kLiveAna), 2u);
    EXPECT_EQ(l.unread(kLiveAna), 1);
}

TEST(LiveEventsTests, DeliveryStatesUnreadAndArchiveChanges) {
    Live l;
    l.store.put_chat(kLiveAna, chat_with(kLiveAna, {message(kLiveAna, "M1", "a"), message(kLiveAna, "M2", "b", true), message(kLiveAna, "M3", "c")}, 5));
    std::uint64_t saves = l.store.save_count();
    // The state may sit under update as a number or at the top level as text; both end up as text
    // in MessageUpdate, in order of arrival. The next two calls, for an unknown chat and an empty
    // id, must leave no trace.
    l.live->on_message_status_update(Json{{"key", {{"id", "M2"}, {"remoteJid", kLiveAna}, {"fromMe", true}}}, {"update", {{"status", 4}}}});
    l.live->on_message_status_update(Json{{"key", {{"id", "M2"}, {"remoteJid", kLiveAna}, {"fromMe", true}}}, {"status", "5"}});
    l.live->on_message_status_update(Json{{"key", {{"id", "M2"}, {"remoteJid", "x@s.whatsapp.net"}}}, {"status", "3"}});
    l.live->on_message_status_update(Json{{"key", {{"id", ""}, {"remoteJid", kLiveAna}}}, {"status", "3"}});
    EXPECT_EQ((*l.chat(kLiveAna)->records()[1])["MessageUpdate"],
              (Json::array({{{"status", "4"}}, {{"status", "5"}}})));
    EXPECT_EQ(l.status_refresh, (std::vector<std::pair<std::string, std::string>>{{"M2", "4"}, {"M2", "5"}}));
    // the state is written by the debounced save
    EXPECT_TRUE(l.store.save_pending());
    (void)saves;

    // Starting from 5, a server count of 2 or more is stored one lower (3 gives 2, 10 gives 9),
    // while 1 and 0 stay as they are. The list is rebuilt only when the stored number changes: the
    // second 3 finds 2 already there, and the last 2 finds 1.
    struct U {
        std::int64_t server, expected;
        int rebuilds;
    } unread[] = {{3, 2, 1}, {3, 2, 0}, {0, 0, 1}, {10, 9, 1}, {1, 1, 1}, {2, 1, 0}};
    for (const auto& u : unread) {
        int before = l.rebuilds;
        l.live->on_chat_unread_update("5511911111111@c.us", u.server);
        EXPECT_EQ(l.unread(kLiveAna), u.expected) << u.server;
        EXPECT_EQ(l.rebuilds - before, u.rebuilds) << u.server;
    }
    // A count for an unknown chat is dropped and must not create one.
    l.live->on_chat_unread_update("nobody@s.whatsapp.net", 4);
    EXPECT_FALSE(l.chat("nobody@s.whatsapp.net"));

    l.live->on_chat_archive_update("5511911111111@c.us", true);
    // The repeat, under the other form of the id, must not enter the chat in archived_chats a
    // second time.
    l.live->on_chat_archive_update(kLiveAna, true);
    EXPECT_EQ(l.chat(kLiveAna)->fields["archive"], true);
    EXPECT_EQ(l.settings->get_top<SettingsStore::Json>("archived_chats", {}), SettingsStore::Json::array({kLiveAna}));
    l.live->on_chat_archive_update(kLiveAna, false);
    EXPECT_EQ(l.chat(kLiveAna)->fields["archived"], false);
    EXPECT_EQ(l.settings->get_top<SettingsStore::Json>("archived_chats", {}), SettingsStore::Json::array());
}

// Every handler refuses to run off the UI thread, before it changes anything.
TEST(LiveEventsTests, HandlersCheckTheUiThread) {
    Live l;
    // One record and one unread message are set up so that any handler that ran would leave a
    // visible difference.
    l.store.put_chat(kLiveAna, chat_with(kLiveAna, {message(kLiveAna, "M1", "a")}, 1));
    Json status = message("status@broadcast", "S1", "story");
    status["key"]["participant"] = kLiveAna;
    Json delivered{{"key", {{"id", "M1"}, {"remoteJid", kLiveAna}}}, {"status", "4"}};
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"new message", [&] { l.live->on_new_message(message(kLiveAna, "M2", "b")); }},
        {"status post", [&] { l.live->store_status_update(status); }},
        {"delivery state", [&] { l.live->on_message_status_update(delivered); }},
        {"unread count", [&] { l.live->on_chat_unread_update(kLiveAna, 0); }},
        {"archive", [&] { l.live->on_chat_archive_update(kLiveAna, true); }},
    };
    // Each handler is tried separately, and the name shows which one failed to refuse.
    for (const auto& [name, call] : calls) EXPECT_TRUE(test::refused_off_the_ui_thread(call)) << name;
    // Refusing is not enough: a handler that changed something first would show here, as a second
    // record, a cleared count or an archive field.
    EXPECT_EQ(l.count(kLiveAna), 1u);
    EXPECT_EQ(l.unread(kLiveAna), 1);
    EXPECT_FALSE(l.chat(kLiveAna)->fields.contains("archived"));
    EXPECT_TRUE(l.status_refresh.empty());
    EXPECT_EQ(l.rebuilds, 0);
    {
        auto lk = l.store.lock();
        EXPECT_FALSE(l.store.status_updates.find(kLiveAna));
    }
    // On the UI thread the same calls run.
    l.live->on_chat_unread_update(kLiveAna, 0);
    // The same call now takes the count from 1 to 0, so the refusal above came from the thread and
    // not from the arguments.
    EXPECT_EQ(l.unread(kLiveAna), 0);
}
