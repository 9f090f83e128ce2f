/*
 * Checks how a chat list, contacts and message pages from the server are merged into the local
 * store, and what the store keeps when answers are malformed, refused or absent. Each test scripts
 * the fake server's answers, calls the synchroniser, then looks at the store, the settings, the
 * requests made and the failure log. The synchroniser, the identity helper and the store share one
 * temporary folder, so several tests open a second store on it to see what a new process would
 * load. Identity work and saving can finish later than the call that started them, so tests call
 * wait_idle or wait_saved before reading results that depend on them.
 */
#include "chat/chat_sync.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "failure_log.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "server_fixtures.hpp"
#include "server_messages.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;
using lumorel::test::success_answer;
using lumorel::test::text_answer;
using pjson = nlohmann::json;

namespace {

// Bare numbers, because a person has two identifier forms here: the server's ends in @c.us and the
// store's in @s.whatsapp.net. Tests append the suffix they need. The group identifier is the same
// in both forms.
const std::string kAnaPhone = "5511911110001";
const std::string kBiaPhone = "5511911110002";
const std::string kSyncGroup = "120363000000000001@g.us";

using lumorel::test::server_text_message;

// The range is half open, and the identifier, time and text all follow from the index: page(chat,
// 2, 5) gives M102, M103 and M104 at seconds 1700000002 to 1700000004. Tests rely on this to know
// which message is older than which.
pjson page(const std::string& chat, int from, int to) {
    pjson list = pjson::array();
    for (int i = from; i < to; ++i) list.push_back(server_text_message(chat, "M" + std::to_string(100 + i), 1700000000 + i, "m" + std::to_string(i)));
    return list;
}

// Builds a prepared, empty store wired to the fake server before each test. The store, identity
// and synchroniser are held by pointer so that they can be created after the folder is in place
// and destroyed in a chosen order.
class ChatSyncTest : public ::testing::Test {
protected:
    ChatSyncTest() {
        // The directory override and the data folder come before the store, the identity and the
        // synchroniser, which then work inside the temporary folder.
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        // Counts the requests to rebuild the chat list, which is how tests tell a change that must
        // be shown from one already visible.
        owner_.on_rebuild = [this] { ++rebuilds_; };
        owner_.link_up = [] { return true; };
        // Lets a test play the first synchronisation by setting initial_; while it is true,
        // rebuild requests are expected to be held back.
        owner_.sync_running = [this] { return initial_.load(); };
        store_ = std::make_unique<ChatStore>(failures_, owner_, dir_.path / "data");
        identity_ = std::make_unique<ChatIdentity>(*store_, &api_, &settings_);
        // Without pauses between lookups, batches and scans, wait_idle returns as soon as the work
        // itself is done.
        identity_->lookup_pause = identity_->batch_pause = std::chrono::milliseconds(0);
        identity_->scan_delay = std::chrono::milliseconds(0);
        identity_->set_my_jid("5511900000000@s.whatsapp.net");
        sync_ = std::make_unique<ChatSync>(*store_, *identity_, api_, &settings_);
        sync_->chat_retry_wait = std::chrono::milliseconds(10);
        // Each test starts from a store that has been through the same preparation as at program
        // start, with the identity work that follows already finished.
        sync_->prepare_store(false);
        identity_->wait_idle();
    }
    ~ChatSyncTest() override {
        // Users go before what they use: the synchroniser refers to the identity and the store,
        // and the identity refers to the store. Resetting them here, not leaving it to the
        // members' own destruction, also ends them before the directory override is lifted.
        sync_.reset();
        identity_.reset();
        store_.reset();
        set_install_dir_override({});
    }

    std::vector<std::string> request_paths() { return api_.ops(); }
    // What the server holds: its chat and contact lists, and each chat's whole history, answered
    // to the first page of `page_size` messages.
    void seed(const pjson& chats, const pjson& contacts = pjson::array(), const pjson& messages = pjson::object(),
              int page_size = 200) {
        api_.reply("all-chats", success_answer(chats));
        api_.reply("all-contacts", success_answer(contacts));
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            const pjson& list = it.value();
            const std::size_t count = static_cast<std::size_t>(page_size);
            pjson page = pjson::array();
            // Takes the newest messages, from the end of the list. With eight messages and a page
            // size of 3 the loop starts at 5 and gives M105, M106 and M107. The comparison is
            // needed because the sizes are unsigned: a list shorter than the page would otherwise
            // wrap to a huge start index instead of 0.
            for (std::size_t i = list.size() > count ? list.size() - count : 0; i < list.size(); ++i) page.push_back(list[i]);
            // The count is part of the request the fake matches, so page_size has to equal the
            // messages_page_size setting of the test; the default of 200 fits tests that leave the
            // setting alone.
            api_.reply("get-messages/" + path_segment(it.key()) + "?count=" + std::to_string(page_size), success_answer(page));
        }
    }
    // A missing chat is recorded as a test failure and an empty record is returned, so the
    // remaining checks still run. The reference is to the record the store holds at that moment;
    // call this again after a step that may put another record in its place.
    const ChatRecord& chat(const std::string& jid) {
        const ChatPtr* c = store_->chats().find(jid);
        EXPECT_NE(c, nullptr) << jid;
        static ChatRecord none;
        return c ? **c : none;
    }

    // Members are destroyed in reverse order, so the folder, the fake server, the failure log and
    // the settings outlive the store and everything that refers to them.
    StoreDir dir_;
    lumorel::test::FakeServerApi api_;
    lumorel::test::FailureLog failures_;
    SettingsStore settings_{logged_failures()};
    // Atomic because the periodic contacts refresh raises it in the background while a test polls
    // it.
    std::atomic<int> rebuilds_{0};
    std::atomic<bool> initial_{false};
    lumorel::test::FakeStoreOwner owner_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    std::unique_ptr<ChatSync> sync_;
};

}  // namespace

TEST_F(ChatSyncTest, FirstSynchronisationFillsTheStoreAndSkipsBadEntries) {
    // Identifiers come in two shapes, a plain string and an object holding _serialized, and both
    // must be read. Of the eight chat entries three are usable: the newsletter, the status
    // broadcast, the number, the text and the entry with a numeric identifier must be skipped
    // without stopping the rest. Bia's entry has an unusable unread count and last message but a
    // good identifier, so it stays.
    seed(
        pjson::array({{{"id", {{"_serialized", kAnaPhone + "@c.us"}}}, {"name", "Ana"}, {"unreadCount", 1}, {"t", 1700000100}},
                                 {{"id", kSyncGroup}, {"name", "Grupo"}, {"unreadCount", 3}},
                                 {{"id", "1234@newsletter"}, {"name", "Canal"}},
                                 {{"id", "status@broadcast"}},
                                 42,
                                 "text",
                                 {{"id", 7}, {"name", 5}},
                                 {{"id", {{"_serialized", kBiaPhone + "@c.us"}}}, {"pushName", "Bia P"}, {"unreadCount", "x"},
                                  {"lastMessage", "not an object"}}}),
        pjson::array({{{"id", {{"_serialized", kAnaPhone + "@c.us"}}}, {"name", "Ana Contato"}, {"isMyContact", true}},
                                    {{"id", kSyncGroup}, {"name", "Grupo"}},
                                    {{"id", "status@broadcast"}},
                                    {{"id", kBiaPhone + "@c.us"}, {"name", nullptr}, {"pushName", "Bia"}},
                                    17}),
        {{kAnaPhone + "@c.us", page(kAnaPhone + "@c.us", 0, 3)},
         {kSyncGroup, pjson::array({server_text_message(kSyncGroup, "G1", 1700000005, "oi"), {{"id", 5}, {"t", {{"s", 1}}}}, "junk"})},
         {kBiaPhone + "@c.us", pjson::array()}});
    initial_ = true;
    int stages = 0;
    // The second callback is expected once in the whole run, however many chats and pages are
    // handled.
    EXPECT_TRUE(sync_->run_first_sync({}, [&] { ++stages; }));
    identity_->wait_idle();
    EXPECT_EQ(stages, 1);
    EXPECT_EQ(rebuilds_, 0);  // held back while the first synchronisation runs
    EXPECT_TRUE(failures_.texts().empty());

    // Keys are in the store's form and in the order of the server's list, not sorted; the group
    // keeps its identifier.
    EXPECT_EQ(store_->chats().keys(), (std::vector<std::string>{kAnaPhone + "@s.whatsapp.net", kSyncGroup, kBiaPhone + "@s.whatsapp.net"}));
    const ChatRecord& ana = chat(kAnaPhone + "@s.whatsapp.net");
    EXPECT_EQ(ana.remote_jid(), kAnaPhone + "@s.whatsapp.net");
    EXPECT_EQ(ana.integer("unreadCount"), 1);
    ASSERT_EQ(ana.records().size(), 3u);
    EXPECT_EQ((*ana.records()[0])["key"]["id"], "M100");
    EXPECT_EQ(ana.messages->total, 3);
    // Three entries were sent for the group; the one with a numeric identifier and the plain text
    // are dropped, which leaves G1.
    EXPECT_EQ(chat(kSyncGroup).records().size(), 1u);
    EXPECT_TRUE(chat(kBiaPhone + "@s.whatsapp.net").records().empty());

    ASSERT_NE(store_->contacts.find(kAnaPhone + "@s.whatsapp.net"), nullptr);
    const Json& ana_contact = **store_->contacts.find(kAnaPhone + "@s.whatsapp.net");
    // The contact list wins over the name in the chat list, which was only Ana.
    EXPECT_EQ(ana_contact["name"], "Ana Contato");
    EXPECT_EQ(ana_contact["type"], "contact");
    EXPECT_EQ(ana_contact["remoteJid"], kAnaPhone + "@s.whatsapp.net");
    // The null name does not spoil the entry, and the contact list's pushName is kept in
    // preference to the chat list's "Bia P".
    EXPECT_EQ((**store_->contacts.find(kBiaPhone + "@s.whatsapp.net"))["pushName"], "Bia");
    // Groups and the status broadcast are not contacts, even when the contact list includes them.
    EXPECT_EQ(store_->contacts.find(kSyncGroup), nullptr);
    EXPECT_EQ(store_->contacts.find("status@broadcast"), nullptr);

    // History pages asked in the server form with the page size.
    auto paths = request_paths();
    EXPECT_NE(std::find_if(paths.begin(), paths.end(),
                           [](const std::string& p) { return p.find("get-messages/" + kAnaPhone + "@c.us?count=200") != std::string::npos; }),
              paths.end());

    // The store file holds it all.
    store_->wait_saved();
    ChatStore again(no_store_owner(), dir_.path / "data");
    lumorel::test::start_store(again);
    EXPECT_EQ(again.chats().size(), 3u);
    EXPECT_EQ((*again.chats().find(kAnaPhone + "@s.whatsapp.net"))->records().size(), 3u);
}

TEST_F(ChatSyncTest, UnreadArchiveAndMuteMerges) {
    const std::string read = kAnaPhone + "@s.whatsapp.net", unread = kBiaPhone + "@s.whatsapp.net";
    const std::string fresh = "5511911110003@s.whatsapp.net", was_muted = "5511911110004@s.whatsapp.net";
    // Two stored chats cover both unread cases: one already read here, with a count of 0, and one
    // with messages still unread. The other chats in the server's list are unknown to the store.
    store_->put_chat(read, chat_from_json(Json{{"remoteJid", read}, {"unreadCount", 0}}));
    store_->put_chat(unread, chat_from_json(Json{{"remoteJid", unread}, {"unreadCount", 2}}));
    settings_.set_top("muted_chats", Json{{was_muted, -1}});
    settings_.set_top("archived_chats", Json::array({"keep@s.whatsapp.net"}));
    // Mute ends are seconds since the epoch. An hour ahead keeps this one unexpired for the whole
    // test.
    std::int64_t future = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    // The archive flag is accepted under two names and as the text "TRUE" as well as a boolean.
    // For muting, -1 and a future time are stored, 0 removes an existing entry, and the text "-1"
    // is ignored because it is not a number.
    seed(pjson::array({{{"id", kAnaPhone + "@c.us"}, {"unreadCount", 4}, {"muteExpiration", -1}, {"archive", "TRUE"}},
                       {{"id", kBiaPhone + "@c.us"}, {"unreadCount", 4}, {"muteExpiration", future}},
                       {{"id", "5511911110003@c.us"}, {"unreadCount", 4}, {"archived", true}},
                       {{"id", "5511911110004@c.us"}, {"muteExpiration", 0}},
                       {{"id", "5511911110005@c.us"}, {"muteExpiration", "-1"}}}));
    ASSERT_TRUE(sync_->get_remote_chats());
    sync_->normalize_chats();
    const ChatMap& normal = store_->chats();
    // A chat read here stays read although the server still counts 4. A stored count above zero
    // gives way to the server's, so 2 becomes 4, and a chat new to the store takes the server's 4
    // as it is.
    EXPECT_EQ((*normal.find(read))->integer("unreadCount"), 0);
    EXPECT_EQ((*normal.find(unread))->integer("unreadCount"), 4);
    EXPECT_EQ((*normal.find(fresh))->integer("unreadCount"), 4);
    EXPECT_EQ((*normal.find(was_muted))->fields["unreadCount"], 0);  // missing became 0

    Json muted = settings_.get_top<Json>("muted_chats", Json());
    EXPECT_EQ(muted[read], -1);
    EXPECT_EQ(muted[unread], future);
    EXPECT_FALSE(muted.contains(was_muted));
    EXPECT_FALSE(muted.contains("5511911110005@s.whatsapp.net"));
    // Archived chats are added behind what the list already holds, in the server's order. The
    // entry "keep" is not in the server's answer and must survive.
    EXPECT_EQ(settings_.get_top<Json>("archived_chats", Json()),
              Json::array({"keep@s.whatsapp.net", read, fresh}));
    // The server no longer marks it archived: it stays in the list.
    (*normal.find(read))->fields["archive"] = false;
    sync_->normalize_chats();
    // The size also shows that a second pass adds no duplicate for a chat already listed.
    EXPECT_EQ(settings_.get_top<Json>("archived_chats", Json()).size(), 3u);
}

TEST_F(ChatSyncTest, AliasChatsFoldIntoPhoneChats) {
    const std::string phone = kAnaPhone + "@s.whatsapp.net";
    // The stored phone chat stands for the alias the server lists.
    store_->put_chat(phone, chat_from_json(Json{{"remoteJid", phone}}));
    // The link between an alias and a phone is learnt from the last message's key, where remoteJid
    // holds the @lid form and remoteJidAlt the phone. The first alias has a stored phone chat to
    // fold into; the second has none, so its entry must become the phone chat.
    seed(pjson::array({{{"id", "777@lid"}, {"name", "Ana"},
                        {"lastMessage", {{"key", {{"remoteJid", "777@lid"}, {"remoteJidAlt", phone}}}}}},
                       {{"id", "888@lid"}, {"unreadCount", 2},
                        {"lastMessage", {{"key", {{"remoteJid", "888@lid"}, {"remoteJidAlt", kBiaPhone + "@s.whatsapp.net"}}}}}}}),
         pjson::array(), {{"888@lid", page("888@lid", 0, 2)}});
    // No history is set up for 777@lid, so that request is refused, and the synchronisation as a
    // whole still reports success.
    EXPECT_TRUE(sync_->run_first_sync());
    identity_->wait_idle();
    EXPECT_EQ(store_->lid_to_phone.at("777@lid"), phone);
    // No alias is left as a key, and the first chat appears once, not once for each identifier.
    EXPECT_EQ(store_->chats().keys(), (std::vector<std::string>{phone, kBiaPhone + "@s.whatsapp.net"}));
    const ChatRecord& bia = chat(kBiaPhone + "@s.whatsapp.net");
    EXPECT_EQ(bia.remote_jid(), kBiaPhone + "@s.whatsapp.net");
    // The page was requested and answered under 888@lid, yet its two messages end up in the chat
    // kept under the phone.
    EXPECT_EQ(bia.records().size(), 2u);
    EXPECT_EQ(bia.integer("unreadCount"), 2);
    // The names of the alias reach the phone's contact.
    EXPECT_EQ((**store_->contacts.find(phone))["name"], "Ana");
    // The phone chat's page was asked under its alias.
    auto paths = request_paths();
    EXPECT_NE(std::find_if(paths.begin(), paths.end(),
                           [](const std::string& p) { return p.find("get-messages/777@lid?") != std::string::npos; }),
              paths.end());
}

TEST_F(ChatSyncTest, HistoryPageKeepsPendingRecordsAndOlderPagesGoInFront) {
    // A small page leaves older messages on the server: of M100 to M107 the first page brings M105
    // to M107, which makes M105 the starting point for asking further back.
    settings_.set("user_interface", "messages_page_size", 3);
    const std::string jid = kAnaPhone + "@s.whatsapp.net", server = kAnaPhone + "@c.us";
    auto stored = chat_from_json(Json{{"remoteJid", jid}});
    // This record exists only in the store. Since no server page contains it, a merge that simply
    // replaced the page would lose it.
    stored->ensure_page().records().push_back(make_record(lumorel::test::msg_record(jid, "PENDING", true)));
    store_->put_chat(jid, stored);
    seed(pjson::array(), pjson::array(), {{server, page(server, 0, 8)}}, 3);
    // The older request names the message to go back from in the server's form, with the chat's
    // @c.us identifier inside it. The answer holds M102 to M104.
    api_.reply("get-messages/" + server + "?count=3&direction=before&id=" + query_component("false_" + server + "_M105"),
               success_answer(page(server, 2, 5)));

    // The view passes the stored record: the page lands in the store and is saved.
    store_->wait_saved();
    // The counter is read only after earlier writes have finished, so each later difference
    // belongs to the step just made.
    auto saves = store_->save_count();
    // This is the very record the store holds, so it is filled in place: three messages from the
    // page in front of PENDING make four. The caller already has the result, which is why no
    // rebuild is expected.
    sync_->sync_chat_messages(stored);
    ASSERT_EQ(stored->records().size(), 4u);
    EXPECT_EQ((*stored->records()[0])["key"]["id"], "M105");
    EXPECT_EQ((*stored->records()[3])["key"]["id"], "PENDING");
    store_->wait_saved();
    EXPECT_EQ(store_->save_count(), saves + 1);
    EXPECT_EQ(rebuilds_, 0);

    // A record of its own is stored in place of the old one and saved.
    auto copy = chat_from_json(Json{{"remoteJid", server}});
    sync_->sync_chat_messages(copy);
    // Compares the pointers: the store now holds this record itself. It was found under the phone
    // form although the copy carries the server form.
    EXPECT_EQ(*store_->chats().find(jid), copy);
    store_->wait_saved();
    EXPECT_EQ(store_->save_count(), saves + 2);
    EXPECT_EQ(rebuilds_, 1);
    // The copy began without messages, so its fourth record shows that PENDING was carried over
    // from the record it replaced.
    ASSERT_EQ(copy->records().size(), 4u);

    auto older = sync_->fetch_older_messages(server, *copy->records()[0]);
    // Only the older messages are returned, while the store holds them in front of the four it
    // had, seven in all, with the total kept in step.
    ASSERT_EQ(older.size(), 3u);
    EXPECT_EQ((*older[0])["key"]["id"], "M102");
    const ChatRecord& now = chat(jid);
    ASSERT_EQ(now.records().size(), 7u);
    EXPECT_EQ((*now.records()[0])["key"]["id"], "M102");
    EXPECT_EQ(now.messages->total, 7);
    store_->wait_saved();
    EXPECT_EQ(store_->save_count(), saves + 3);
    auto ops = request_paths();
    bool asked = std::find(ops.begin(), ops.end(),
                           "get-messages/" + server + "?count=3&direction=before&id=" +
                               query_component("false_" + server + "_M105")) != ops.end();
    EXPECT_TRUE(asked);

    // The same page again: all known, returned, nothing stored.
    auto again = sync_->fetch_older_messages(server, *copy->records()[3]);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(chat(jid).records().size(), 7u);
    store_->wait_saved();
    EXPECT_EQ(store_->save_count(), saves + 3);
}

TEST_F(ChatSyncTest, WhatTheUserRemovedHereStaysRemovedThroughPagesAndRestarts) {
    settings_.set("user_interface", "messages_page_size", 3);
    const std::string jid = kAnaPhone + "@s.whatsapp.net", server = kAnaPhone + "@c.us";
    const auto ids = [](const std::vector<RecordPtr>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(json_str((*r)["key"], "id"));
        return out;
    };
    // M101 and M106 deleted for the user; the chat cleared at the second of M100.
    auto stored = chat_from_json(Json{{"remoteJid", jid}});
    stored->ensure_page();
    // M106 is in the newest page and M101 in the older one, so both ways of receiving messages
    // have to respect the removal.
    stored->forget_message("M101");
    stored->forget_message("M106");
    store_->put_chat(jid, stored);
    // This is exactly the time of M100, which tests the edge: a message from the second of the
    // clearing counts as cleared.
    settings_.set_top("cleared_chats", {{jid, 1700000000}});
    store_->save_data(store_->chats(), store_->contacts);
    // A second store on the same folder shows that the forgotten identifiers are written to disk
    // and not only held in memory.
    ChatStore reloaded(owner_, dir_.path / "data");
    lumorel::test::start_store(reloaded);
    ASSERT_NE(reloaded.chats().find(jid), nullptr);
    EXPECT_TRUE((*reloaded.chats().find(jid))->forgot_message("M106"));

    seed(pjson::array(), pjson::array(), {{server, page(server, 0, 8)}}, 3);
    api_.reply("get-messages/" + server + "?count=3&direction=before&id=" + query_component("false_" + server + "_M105"),
               success_answer(page(server, 0, 3)));
    // A shallow copy makes the synchroniser put a new record in place of the stored one, so the
    // list of forgotten identifiers has to pass to the new record or the next page would bring the
    // messages back.
    sync_->sync_chat_messages(shallow_copy(*stored));
    EXPECT_EQ(ids(chat(jid).records()), (std::vector<std::string>{"M105", "M107"}));
    EXPECT_TRUE(chat(jid).forgot_message("M101"));

    const auto older = sync_->fetch_older_messages(server, *chat(jid).records()[0]);
    // The older page holds M100, M101 and M102. The first falls to the clearing time and the
    // second to the forgotten list, so one message is returned and stored.
    EXPECT_EQ(ids(older), std::vector<std::string>{"M102"});
    EXPECT_EQ(ids(chat(jid).records()), (std::vector<std::string>{"M102", "M105", "M107"}));
}

// The last run ended after its settings were written and before its store write: the next load
// removes what the settings say was removed. A cleared chat keeps only what came after its
// clearing; a deleted chat with nothing later is gone, one with a later message is back.
TEST_F(ChatSyncTest, WhatTheSettingsSayWasRemovedIsRemovedFromTheStoreAtLoad) {
    // The time of removal. The records lie around it: A1 a minute before, A2 in the same second,
    // A3 one second after, so the comparison is checked at its edge.
    const std::int64_t at = 1700000050;
    const std::string cleared = kAnaPhone + "@s.whatsapp.net", deleted = kBiaPhone + "@s.whatsapp.net",
                      written = "5511911110003@s.whatsapp.net", legacy = "5511911110004@s.whatsapp.net";
    auto record = [](const std::string& jid, const std::string& id, std::int64_t t) {
        Json r = lumorel::test::msg_record(jid, id);
        r["messageTimestamp"] = t;
        return r;
    };
    store_->put_chat(cleared,
                      lumorel::test::chat_with(cleared, {record(cleared, "A1", at - 60), record(cleared, "A2", at),
                                                         record(cleared, "A3", at + 1)}));
    store_->put_chat(deleted, lumorel::test::chat_with(deleted, {record(deleted, "B1", at - 60)}, 2));
    store_->put_chat(
        written, lumorel::test::chat_with(written, {record(written, "C1", at - 60), record(written, "C2", at + 30)}));
    store_->put_chat(legacy, lumorel::test::chat_with(legacy, {record(legacy, "D1", at - 60)}));
    ASSERT_TRUE(store_->save_data(store_->chats(), store_->contacts));
    // The chat called legacy gets no time here although it is listed as deleted below. Without a
    // time nothing can be compared, so its message has to stay.
    settings_.set_top("cleared_chats", {{cleared, at}, {deleted, at}, {written, at}});
    settings_.set_top("deleted_chats", Json::array({deleted, written, legacy}));

    // A new store, identity and synchroniser on the same folder and settings act as the next
    // program start.
    ChatStore reloaded(failures_, owner_, dir_.path / "data");
    ChatIdentity identity(reloaded, &api_, &settings_);
    identity.lookup_pause = identity.batch_pause = identity.scan_delay = std::chrono::milliseconds(0);
    ChatSync sync(reloaded, identity, api_, &settings_);
    // Loading and applying the recorded removals both happen in this call; no server answer is
    // involved.
    sync.prepare_store(false);
    identity.wait_idle();
    auto ids = [&](const std::string& jid) {
        std::vector<std::string> out;
        if (const ChatPtr* c = reloaded.chats().find(jid); c && *c)
            for (const auto& r : (*c)->records()) out.push_back(json_str((*r)["key"], "id"));
        return out;
    };
    EXPECT_EQ(ids(cleared), std::vector<std::string>{"A3"});
    EXPECT_EQ(reloaded.chats().find(deleted), nullptr);
    EXPECT_EQ(ids(written), std::vector<std::string>{"C2"});
    EXPECT_EQ(ids(legacy), std::vector<std::string>{"D1"}) << "a deletion without a time drops nothing";
    // The chat with C2, written 30 seconds after the deletion, leaves the list of deleted chats.
    // The other two stay listed: one has nothing later, the other has no time to compare with.
    EXPECT_EQ(settings_.get_top<Json>("deleted_chats", {}), Json::array({deleted, legacy}));
    // The removals made while loading have to be on disk before another store reads the folder.
    reloaded.flush_pending_save();

    // The store file agrees.
    ChatStore again(owner_, dir_.path / "data");
    // This store is started without a synchroniser, so what it lacks is really gone from disk and
    // was not just filtered out at load.
    lumorel::test::start_store(again);
    EXPECT_EQ(again.chats().find(deleted), nullptr);
    ASSERT_NE(again.chats().find(cleared), nullptr);
    EXPECT_EQ((*again.chats().find(cleared))->records().size(), 1u);
    EXPECT_TRUE(failures_.texts().empty());
}

// A message written in a chat deleted here while the program was closed reaches the store with
// the first synchronisation, and brings the chat back; older pages, and a chat deleted without
// a time, do not.
TEST_F(ChatSyncTest, ANewMessageInTheHistoryBringsItsDeletedChatBack) {
    const std::int64_t at = 1700000050;
    const std::string jid = kAnaPhone + "@s.whatsapp.net", server = kAnaPhone + "@c.us";
    const std::string old_jid = kBiaPhone + "@s.whatsapp.net", old_server = kBiaPhone + "@c.us";
    const std::string legacy = "5511911110004@s.whatsapp.net", legacy_server = "5511911110004@c.us";
    auto listed = [](const std::string& id) { return pjson{{"id", {{"_serialized", id}}}, {"t", 1700000100}}; };
    seed(pjson::array({listed(server), listed(old_server), listed(legacy_server)}), pjson::array(),
         {{server, pjson::array({server_text_message(server, "A1", at - 10, "antes"),
                                 server_text_message(server, "A2", at + 40, "depois")})},
          {old_server, pjson::array({server_text_message(old_server, "B1", at - 10, "antes")})},
          {legacy_server, pjson::array({server_text_message(legacy_server, "D1", at - 10, "antes")})}});
    // Two of the three deleted chats have a time. The first has a message 40 seconds after it, the
    // second only one from 10 seconds before, and the third has no time at all.
    settings_.set_top("cleared_chats", {{jid, at}, {old_jid, at}});
    settings_.set_top("deleted_chats", Json::array({jid, old_jid, legacy}));
    EXPECT_TRUE(sync_->run_first_sync());
    identity_->wait_idle();
    EXPECT_EQ(settings_.get_top<Json>("deleted_chats", {}), Json::array({old_jid, legacy}));
    // The chat comes back with A2 alone; A1 is from before the deletion and stays removed.
    ASSERT_EQ(chat(jid).records().size(), 1u);
    EXPECT_EQ(json_str(chat(jid).records()[0]->at("key"), "id"), "A2");
    // The record exists in the store but is empty, and the chat remains listed as deleted.
    EXPECT_TRUE(chat(old_jid).records().empty());

    // Later, outside the first synchronisation, the list is rebuilt to show it.
    settings_.set_top("deleted_chats", Json::array({jid}));
    settings_.set_top("cleared_chats", {{jid, at}});
    // Replaces the earlier answer for this page, so the next request brings a message not yet
    // stored.
    api_.reply("get-messages/" + path_segment(server) + "?count=200",
               success_answer(pjson::array({server_text_message(server, "A3", at + 50, "mais")})));
    // initial_ is false throughout this test, so the first synchronisation may already have asked
    // for rebuilds; only the increase counts.
    const int before = rebuilds_;
    EXPECT_TRUE(sync_->sync_chat_messages(shallow_copy(chat(jid))));
    EXPECT_EQ(settings_.get_top<Json>("deleted_chats", {}), Json::array());
    EXPECT_GT(rebuilds_, before);
}

TEST_F(ChatSyncTest, ServerFailuresKeepTheStore) {
    store_->put_chat("a@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "a@s.whatsapp.net"}}));
    store_->contacts.set("a@s.whatsapp.net", make_record(Json{{"name", "A"}}));
    // An unreadable body counts as an answer without chats, and so does the well-formed one below
    // whose response is an object instead of a list. Both calls succeed, and neither may be taken
    // as the news that every chat is gone.
    api_.next("all-chats", text_answer(200, "not json"));
    EXPECT_TRUE(sync_->get_remote_chats());
    EXPECT_EQ(store_->chats().size(), 1u);
    api_.next("all-chats", lumorel::test::json_answer(200, {{"response", {{"a", 1}}}}));
    EXPECT_TRUE(sync_->get_remote_chats());
    EXPECT_EQ(store_->chats().size(), 1u);

    store_->wait_saved();

    auto saves = store_->save_count();
    api_.next("all-contacts", lumorel::test::json_answer(500, {{"status", "error"}}));
    auto contacts = sync_->get_remote_contacts();
    // The result tells two cases apart: an answer without usable contacts gives an empty map,
    // while no answer at all gives no map, as checked further down.
    ASSERT_TRUE(contacts);
    EXPECT_TRUE(contacts->empty());
    EXPECT_EQ(store_->contacts.size(), 1u);
    store_->wait_saved();
    EXPECT_EQ(store_->save_count(), saves + 1);
    EXPECT_TRUE(failures_.texts().empty());

    // A history page that fails keeps the stored page, and says it failed; so does an older page
    // (refused: the fake answers 404).
    api_.next("get-messages/a@c.us?count=200", text_answer(500));
    auto chat = *store_->chats().find("a@s.whatsapp.net");
    // Passing a copy makes a wrong replacement visible: the pointer in the store must still be the
    // one read above.
    EXPECT_FALSE(sync_->sync_chat_messages(shallow_copy(*chat)));
    EXPECT_EQ(*store_->chats().find("a@s.whatsapp.net"), chat);
    EXPECT_THROW(sync_->fetch_older_messages("a@s.whatsapp.net", Json::object()), std::runtime_error);

    // A chat the server's library does not hold (a new conversation) has no history: nothing
    // failed. A refused token does fail.
    const pjson no_chat = {{"status", "error"}, {"response", "Error on open list"}, {"error", pjson::object()}};
    api_.next("get-messages/a@c.us?count=200", lumorel::test::json_answer(401, no_chat));
    EXPECT_TRUE(sync_->sync_chat_messages(shallow_copy(*chat)));
    EXPECT_EQ(*store_->chats().find("a@s.whatsapp.net"), chat);
    api_.next("get-messages/a@c.us?count=200",
              lumorel::test::json_answer(401, {{"error", "Check that the Session and Token are correct"}}));
    EXPECT_FALSE(sync_->sync_chat_messages(shallow_copy(*chat)));

    // No answer at all: the box, and the caller keeps its map.
    api_.set_unreachable(true);
    EXPECT_FALSE(sync_->get_remote_chats());
    EXPECT_FALSE(sync_->get_remote_contacts());
    // Only the two list requests report a failure, one each. The earlier refusals and unreadable
    // answers added nothing to the log.
    EXPECT_EQ(failures_.texts().size(), 2u);
    // Searching backwards from position 0 can only match at the start, so this tests the beginning
    // of the text and leaves the detail after it open.
    EXPECT_EQ(failures_.texts()[0].rfind("chat_retrieval_failed ", 0), 0u);
    EXPECT_EQ(failures_.texts()[1].rfind("contact_retrieval_failed ", 0), 0u);
    EXPECT_EQ(failures_.shown_at_once(), 0);
    EXPECT_THROW(sync_->fetch_older_messages("a@s.whatsapp.net", Json::object()), std::runtime_error);
    EXPECT_FALSE(sync_->sync_chat_messages(shallow_copy(*chat)));
    EXPECT_EQ(store_->chats().size(), 1u);
}

TEST_F(ChatSyncTest, ChatIdentifiersAreEncodedInPaths) {
    // The slashes and the question mark would otherwise change the path or begin the query. They
    // must be sent as %2F and %3F, while the dots and the @ stay readable.
    seed(pjson::array({{{"id", "12/../x?y@g.us"}}}));
    EXPECT_TRUE(sync_->run_first_sync());
    auto paths = request_paths();
    EXPECT_NE(std::find_if(paths.begin(), paths.end(),
                           [](const std::string& p) { return p.find("get-messages/12%2F..%2Fx%3Fy@g.us?count=") != std::string::npos; }),
              paths.end());
}

// What a synchronisation changes is appended to the journal, changes in place included, and the
// store file is not written again: a new process reading the folder sees each change.
TEST_F(ChatSyncTest, TheSynchronisationsChangesAreAppendedToTheJournal) {
    settings_.set("user_interface", "messages_page_size", 3);
    const std::string ana = kAnaPhone + "@s.whatsapp.net", bia = kBiaPhone + "@s.whatsapp.net";
    const std::string server = kAnaPhone + "@c.us";
    {
        auto lk = store_->lock();
        auto chat = chat_from_json(Json{{"remoteJid", ana}, {"name", "Ana"}, {"unreadCount", 1}});
        // Stores M105 to M107, so the first stored message is the one the older request below
        // starts from.
        for (int i = 5; i < 8; ++i)
            chat->ensure_page().records().push_back(make_record(lumorel::test::msg_record(ana, "M10" + std::to_string(i))));
        store_->put_chat(ana, chat);
        store_->contacts.set(bia, make_record(Json{{"id", bia}, {"remoteJid", bia}, {"name", "Bia"}}));
    }
    store_->save_data(store_->chats(), store_->contacts);
    // Taken after the one deliberate full write. At the end both this count and the file's text
    // must be unchanged, which leaves the journal as the place where the changes went.
    const auto wholes = store_->whole_save_count();
    const std::string file = lumorel::test::read_text(store_->store_file());

    seed(pjson::array({{{"id", server}, {"name", "Ana Souza"}, {"unreadCount", 2}}}),
         pjson::array({{{"id", kBiaPhone + "@c.us"}, {"name", "Bia Lima"}}}));
    api_.reply("get-messages/" + server + "?count=3&direction=before&id=" + query_component("false_" + server + "_M105"),
               success_answer(page(server, 2, 5)));
    // The store a new process reads from the folder, each step's change checked in it.
    auto read_back = [&](const std::function<void(const ChatStore&)>& check) {
        // A change may still be waiting to be written, so the folder is copied only once saving
        // has finished. Opening a copy keeps the reader's start away from the files of the store
        // under test.
        store_->wait_saved();
        lumorel::test::StoreCopy copy(dir_.path / "data");
        ChatStore read(no_store_owner(), copy.path);
        lumorel::test::start_store(read);
        check(read);
    };
    auto read_ana = [](const ChatStore& r) -> const ChatRecord& {
        static const ChatRecord none;
        const ChatPtr* c = r.chats().find(kAnaPhone + "@s.whatsapp.net");
        return c && *c ? **c : none;
    };
    ASSERT_TRUE(sync_->get_remote_chats());
    // The stored count of 1 is above zero, so the server's 2 replaces it; both fields change in a
    // record the store already had.
    read_back([&](const ChatStore& r) {
        EXPECT_EQ(read_ana(r).str("name"), "Ana Souza");
        EXPECT_EQ(read_ana(r).integer("unreadCount"), 2);
    });
    ASSERT_TRUE(sync_->get_remote_contacts());
    read_back([&](const ChatStore& r) {
        const RecordPtr* c = r.contacts.find(bia);
        // A failed ASSERT inside a lambda leaves the lambda only. Its use here is to stop before
        // the pointer is followed.
        ASSERT_TRUE(c && *c);
        EXPECT_EQ(json_str(**c, "name"), "Bia Lima");
    });
    ASSERT_EQ(sync_->fetch_older_messages(server, *chat(ana).records()[0]).size(), 3u);
    read_back([&](const ChatStore& r) {
        // The three older messages join the three stored ones, and a new process finds them in
        // front.
        ASSERT_EQ(read_ana(r).records().size(), 6u);
        EXPECT_EQ(json_str(key_of(*read_ana(r).records()[0]), "id"), "M102");
    });
    // Identity work may still change the store, so it has to end before the final comparison.
    identity_->wait_idle();
    EXPECT_EQ(store_->whole_save_count(), wholes);
    EXPECT_EQ(lumorel::test::read_text(store_->store_file()), file);
}

TEST_F(ChatSyncTest, PeriodicContactsRefresh) {
    sync_->contacts_period = std::chrono::milliseconds(20);
    seed(pjson::array(), pjson::array({{{"id", kAnaPhone + "@c.us"}, {"name", "Ana"}}}));
    sync_->start_periodic_contacts_sync();
    // A second start while the first is active has to be tolerated.
    sync_->start_periodic_contacts_sync();
    // Waits for two rebuilds for at most 500 steps of 10 ms, about five seconds, and leaves early
    // once they have come, so a slow machine does not fail the test.
    for (int i = 0; i < 500 && rebuilds_ < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(rebuilds_, 2);
    // The refresh is still running in the background, so the contacts are read under the store's
    // lock. The lock is released when the test body ends, before the fixture takes the
    // synchroniser down.
    auto lk = store_->lock();
    ASSERT_NE(store_->contacts.find(kAnaPhone + "@s.whatsapp.net"), nullptr);
}

// A live message that creates a chat while the server answers the chat list stays in the store.
TEST_F(ChatSyncTest, ChatCreatedDuringTheChatListRequestIsKept) {
    const std::string live = kBiaPhone + "@s.whatsapp.net";
    seed(pjson::array({{{"id", kAnaPhone + "@c.us"}, {"name", "Ana"}}}));
    // The callback runs while the request is being answered, which places the new chat exactly
    // between the question and the merge. The inner block gives the lock back before the answer is
    // returned.
    api_.next_with("all-chats", [&](const auto&) {
        {
            auto lk = store_->lock();
            store_->put_chat(live, lumorel::test::chat_with(live, {lumorel::test::msg_record(live, "LIVE1")}));
        }
        return success_answer(pjson::array({{{"id", kAnaPhone + "@c.us"}, {"name", "Ana"}}}));
    });
    EXPECT_TRUE(sync_->run_first_sync());
    identity_->wait_idle();
    auto lk = store_->lock();
    // The live chat comes first because it was stored before the answer was merged. The answer
    // does not mention it, and that absence must not remove it or its message.
    EXPECT_EQ(store_->chats().keys(), (std::vector<std::string>{live, kAnaPhone + "@s.whatsapp.net"}));
    ASSERT_EQ(chat(live).records().size(), 1u);
    EXPECT_EQ((*chat(live).records()[0])["key"]["id"], "LIVE1");
}

// A send still pending when the program ended was dropped with the queue: the next start
// shows it as failed.
TEST_F(ChatSyncTest, PendingRecordsOfAnEarlierRunAreFailedAtTheNextStart) {
    const std::string jid = kAnaPhone + "@s.whatsapp.net";
    Json pending = lumorel::test::msg_record(jid, "local-1", true);
    // The two records differ in this flag: one was still waiting to be sent, the other had already
    // been accepted. Only the first may be marked as failed.
    pending["_local_pending"] = true;
    pending["_local_id"] = "local-1";
    Json sent = lumorel::test::msg_record(jid, "SRV1", true);
    sent["_local_pending"] = false;
    store_->put_chat(jid, lumorel::test::chat_with(jid, {pending, sent}));
    ASSERT_TRUE(store_->save_data(store_->chats(), store_->contacts));

    ChatStore next(no_store_owner(), dir_.path / "data");
    ChatIdentity next_identity(next, &api_, &settings_);
    ChatSync next_sync(next, next_identity, api_, &settings_);
    next_sync.prepare_store(false);
    next_identity.wait_idle();
    auto lk = next.lock();
    const ChatPtr* chat = next.chats().find(jid);
    ASSERT_TRUE(chat && *chat);
    ASSERT_EQ((*chat)->records().size(), 2u);
    const Json& was_pending = *(*chat)->records()[0];
    // The record is changed and not removed: it stops being pending, gains the failure mark and
    // keeps its local identifier.
    EXPECT_EQ(was_pending["_local_pending"], false);
    EXPECT_EQ(was_pending["_send_failed"], true);
    EXPECT_EQ(was_pending["_local_id"], "local-1");
    EXPECT_FALSE((*chat)->records()[1]->contains("_send_failed"));
}

TEST_F(ChatSyncTest, PreparationRemovesTemporaryFilesOfInterruptedWrites) {
    namespace fs = std::filesystem;
    const fs::path data = dir_.path / "data";
    // Age separates an interrupted write from one still under way, so the leftovers get a time
    // from before this run.
    const auto earlier_run = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto make = [&](const fs::path& p, bool old) {
        // The stream is a temporary object and closes at the end of this statement, so the time
        // set on the next line is not overwritten by a late write.
        std::ofstream(p) << "x";
        if (old) fs::last_write_time(p, earlier_run);
    };
    // The temporary names of the store's, the settings', the key's and the caches' writes.
    const std::vector<fs::path> leftovers = {data / ".messages.dat.lumorel-tmp-a1B2c3",
                                             data / ".settings.json.lumorel-tmp-Zx9Yq0",
                                             data / ".secret.key.lumorel-tmp-QWErty",
                                             data / ".media_failed.json.lumorel-tmp-000000",
                                             data / "media" / ".M1.lmmedia.lumorel-tmp-abcdef",
                                             data / "voice_messages" / ".M2.msv.lumorel-tmp-Q1w2E3"};
    // The user's own files, whatever they look like.
    const std::vector<fs::path> others = {data / "notes.txt",
                                          data / "secret.key.backup",
                                          data / "secret.key.QWErty",
                                          data / ".messages.dat.backup",
                                          data / ".messages.dat.a1B2c3",
                                          data / ".settings.json.Zx9Yq0",
                                          data / ".notes.tmp",
                                          data / ".media_failed.json.12.0.345.tmp",
                                          data / ".messages.dat.lumorel-tmp-a1B2c",
                                          data / ".messages.dat.lumorel-tmp-a1B2c3d",
                                          data / ".messages.dat.lumorel-tmp-a1.2c3",
                                          data / "messages.dat.lumorel-tmp-a1B2c3",
                                          data / ".lumorel-tmp-a1B2c3",
                                          data / "media" / "M1.lmmedia",
                                          data / "media" / ".M1.lmmedia.12.3.456.tmp",
                                          data / "voice_messages" / "M2.msv",
                                          data / "voice_messages" / ".M2.msv.copy.tmp"};
    for (const auto& p : leftovers) make(p, true);
    // These are made just as old, so only their names can save them. The near misses vary one part
    // at a time: five or seven characters at the end instead of six, a dot among the six, no
    // leading dot, or no file name before the marker.
    for (const auto& p : others) make(p, true);
    // A write of this run still under way.
    const fs::path running = data / ".settings.json.lumorel-tmp-Now123";
    make(running, false);
    sync_->prepare_store(false);
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(data / "messages.dat"));
    EXPECT_TRUE(fs::exists(data / "secret.key"));
}

// The next start reads no page for good: preparing the store and a synchronisation that brings
// what is stored already leave each page as the file holds it; a page the server adds to is
// merged as before.
TEST_F(ChatSyncTest, AStartAndASynchronisationBringingNothingNewReadNoPage) {
    const std::string ana = kAnaPhone + "@s.whatsapp.net", bia = kBiaPhone + "@s.whatsapp.net";
    const std::string ana_server = kAnaPhone + "@c.us", bia_server = kBiaPhone + "@c.us";
    pjson history = {{ana_server, page(ana_server, 0, 3)}, {bia_server, page(bia_server, 0, 3)}};
    seed(pjson::array({{{"id", ana_server}, {"name", "Ana"}}, {{"id", bia_server}, {"name", "Bia"}}}), pjson::array(), history);
    // Fetching the list and fetching the pages are separate steps: this one stores the chats, and
    // the next call asks for their messages.
    ASSERT_TRUE(sync_->get_remote_chats());
    sync_->sync_remote_chats();
    ASSERT_EQ(chat(bia).records().size(), 3u);
    ASSERT_TRUE(store_->save_data(store_->chats(), store_->contacts));

    ChatStore next(no_store_owner(), dir_.path / "data");
    ChatIdentity next_identity(next, &api_, &settings_);
    next_identity.scan_delay = std::chrono::milliseconds(0);
    ChatSync next_sync(next, next_identity, api_, &settings_);
    next_sync.prepare_store(false);
    // The scan for mentions goes over the cached messages of all chats, and even that must leave
    // the pages as they were loaded.
    next_identity.scan_all_cached_messages_for_mentions();
    next_identity.wait_idle();
    auto page_of = [&](const std::string& jid) {
        auto lk = next.lock();
        return (*next.chats().find(jid))->messages;
    };
    // An encoded page is still in the form the file holds, so this shows that neither the
    // preparation nor the scan has opened it.
    for (const auto& jid : {ana, bia}) ASSERT_TRUE(page_of(jid)->encoded()) << jid;

    // Only Bia's history grows, by one message, while Ana's answer repeats what is stored. Each
    // outcome can then be seen in its own chat.
    history[bia_server].push_back(server_text_message(bia_server, "M200", 1700000100, "nova"));
    seed(pjson::array({{{"id", ana_server}, {"name", "Ana"}}, {{"id", bia_server}, {"name", "Bia"}}}), pjson::array(), history);
    ASSERT_TRUE(next_sync.get_remote_chats());
    next_sync.sync_remote_chats();
    EXPECT_TRUE(page_of(ana)->encoded());
    // Checked before the records are read below, so it is the merge that must have opened this
    // page.
    ASSERT_FALSE(page_of(bia)->encoded());
    auto lk = next.lock();
    std::vector<std::string> ids;
    for (const auto& r : (*next.chats().find(bia))->records()) ids.push_back(json_str(key_of(*r), "id"));
    // The three known messages are not repeated, and the new one goes to the end.
    EXPECT_EQ(ids, (std::vector<std::string>{"M100", "M101", "M102", "M200"}));
}
