// The saves of the user's actions: each appends what it changed to the journal, and a new
// process reading the folder (messages.dat and the journal, without a clean exit) sees it.
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/chat_sync.hpp"
#include "chat/live_events.hpp"
#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "live_fakes.hpp"
#include "outbox/send_operations.hpp"
#include "present/message_command_model.hpp"
#include "present/reactions_model.hpp"
#include "server_fixtures.hpp"
#include "server_messages.hpp"
#include "store/jid.hpp"
#include "store/store_json_writer.hpp"
#include "store/own_sent_ids.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;
using lumorel::test::success_answer;

namespace {

const std::string kNotedAna = "5511911110001@s.whatsapp.net";
const std::string kNotedGroup = "120363000000000001@g.us";
// Two different reactions, so that replacing the stored heart with the thumb shows in what is read
// back.
const std::string kNotedThumb = "\U0001F44D";
const std::string kNotedHeart = "\u2764\uFE0F";

// The time is the same for every record made here, so a test that needs an older or newer message
// has to give it another time. An own message has an empty pushName, as the sender's name would be
// the user's.
Json noted_text(const std::string& chat, const std::string& id, const std::string& body, bool from_me = false) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", from_me}, {"id", id}}},
                {"pushName", from_me ? "" : "Ana"},
                {"messageType", "conversation"},
                {"message", {{"conversation", body}}},
                {"messageTimestamp", 1700000000}};
}

// The store, and the services whose actions change it, on one folder.
struct NotedServices : test::LiveFake {
    StoreDir dir;
    // The `ui` handed to the owner comes from the base class, which is constructed before these
    // members, so its address can already be taken here.
    test::FakeStoreOwner owner = [this] {
        test::FakeStoreOwner o;
        o.ui = &ui;
        return o;
    }();
    test::FakeServerApi api;
    // The settings, the store and the services are held by pointer so that they can be built after
    // the folder is prepared. All but the settings are also torn down and rebuilt by reopen(),
    // while the fake server, own ids and link stay as they are.
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ChatStore> store;
    std::unique_ptr<ChatIdentity> identity;
    OwnSentIds own_ids;
    AccountLink connected;
    test::FakeRowUpdates rows;
    std::unique_ptr<ChatActions> actions;
    std::unique_ptr<SendOperations> ops;
    std::unique_ptr<LiveEvents> live;
    std::unique_ptr<ChatSync> sync;

    NotedServices() {
        // The settings store below is given no path, so the override has to point at the test's
        // folder before it is made.
        set_install_dir_override(dir.path);
        std::filesystem::create_directories(dir.path / "data");
        // These are the requests behind marking read, archiving and muting; the fake server
        // answers them with success, so the actions are not undone or held up by a refusal.
        for (const char* op : {"send-seen", "archive-chat", "send-mute"})
            api.reply(op, success_answer({{"status", true}}));
        settings = std::make_unique<SettingsStore>(logged_failures(), std::chrono::milliseconds(50));
        static_cast<void>(settings->load_settings());
        // Comes after the settings are made, since open() dereferences them.
        open();
        {
            auto lk = store->lock();
            // The starting values are chosen so that the later actions really change something: a
            // count of 3 can drop to 0, and both archive flags can turn true.
            auto ana = chat_from_json(
                Json{{"remoteJid", kNotedAna}, {"unreadCount", 3}, {"archived", false}, {"archive", false}});
            auto& page = ana->ensure_page();
            // The four texts have separate uses: A1 gets a new reaction, a delivery state and
            // serves as a quote, A2 already has a reaction, A3 is deleted and A4 is forgotten.
            // With the reaction, the pending send and the reply below, the page holds seven
            // records.
            for (const char* id : {"A1", "A2", "A3", "A4"})
                page.records().push_back(make_record(noted_text(kNotedAna, id, "texto")));
            // The user's reaction to A2, under the id derived from A2, so that a second reaction
            // to the same message meets this record instead of adding another. `records()[1]` is
            // A2 because the texts were pushed in order.
            page.records().push_back(make_record(
                Json{{"key", {{"remoteJid", kNotedAna}, {"fromMe", true}, {"id", own_reaction_id("A2")}}},
                     {"messageType", "reactionMessage"},
                     {"message", {{"reactionMessage", {{"key", key_of(*page.records()[1])}, {"text", kNotedHeart}}}}},
                     {"messageTimestamp", 1700000001}}));
            // A send still waiting for the server: its key id and its local id are both L1. The
            // echo in the later case has the same text but the server's id.
            Json pending = noted_text(kNotedAna, "L1", "a caminho", true);
            pending["_local_pending"] = true;
            pending["_local_id"] = "L1";
            page.records().push_back(make_record(std::move(pending)));
            // A sent reply whose key id S2 differs from its local id L2, so a lookup by the wrong
            // one of the two would not find it.
            Json reply = noted_text(kNotedAna, "S2", "resposta", true);
            reply["_local_id"] = "L2";
            reply["contextInfo"] = {
                {"stanzaId", "A1"}, {"participant", ""}, {"quotedMessage", {{"conversation", "texto"}}}};
            page.records().push_back(make_record(std::move(reply)));
            store->put_chat(kNotedAna, ana);
            store->put_chat(kNotedGroup, test::chat_with(kNotedGroup, {noted_text(kNotedGroup, "G1", "oi")}));
        }
        // Writes the starting state whole into messages.dat. What a test changes afterwards can
        // then be told apart, because it has to arrive through the journal.
        store->save_data(store->chats(), store->contacts);
    }
    // The services go first, since they hold references to the settings, and the settings go while
    // the override still points at the test's folder. The empty path then lifts the override so
    // that it does not reach the next test.
    ~NotedServices() {
        close();
        settings.reset();
        set_install_dir_override({});
    }
    // The store and the identity come first because the four services below are built on
    // references to them. Needs the settings to exist, and close() to have run if services are
    // already open.
    void open() {
        store = std::make_unique<ChatStore>(owner, dir.path / "data");
        test::start_store(*store);
        identity = std::make_unique<ChatIdentity>(*store, nullptr, nullptr);
        identity->set_my_jid("5511900000000@s.whatsapp.net");
        actions = std::make_unique<ChatActions>(*store, *identity, api, *settings);
        ops = std::make_unique<SendOperations>(*store, *identity, api, connected, rows);
        live = std::make_unique<LiveEvents>(*store, *identity, *settings, own_ids, parties());
        sync = std::make_unique<ChatSync>(*store, *identity, api, settings.get());
    }
    // Lets go in the reverse order of open(), so that no service outlives the store or identity it
    // refers to.
    void close() {
        sync.reset();
        live.reset();
        ops.reset();
        actions.reset();
        identity.reset();
        store.reset();
    }
    // A clean exit and a new start: the pages are held as text again.
    void reopen() {
        // A reference got from chat() must not be used across this call, as the store behind it is
        // replaced.
        close();
        open();
    }
    // The chat must be in the store: find() gives null for an unknown one, and it is dereferenced
    // here unchecked.
    ChatRecord& chat(const std::string& jid) { return **store->chats().find(jid); }
    // Walks the chat's records and gives the first whose key has this id, or null. Callers that
    // dereference the result directly rely on the id being one the fixture stored.
    RecordPtr record(const std::string& jid, const std::string& id) {
        for (const auto& r : chat(jid).records())
            if (json_str(key_of(*r), "id") == id) return r;
        return nullptr;
    }
};

// The store a new process reads from a copy of the folder taken as it is now (a kill).
std::unique_ptr<ChatStore> read_noted_back(const std::filesystem::path& dir) {
    // A number per copy keeps the folders apart ("killed-1", "killed-2"), so a store read from an
    // earlier copy is not disturbed by a later one. They lie beside the data folder, not in it.
    static int copies = 0;
    const std::filesystem::path copy = dir.parent_path() / ("killed-" + std::to_string(++copies));
    std::filesystem::remove_all(copy);
    std::filesystem::create_directories(copy);
    // A file not there yet is skipped, as the journal is when nothing has been appended since a
    // whole save.
    for (const char* name : {"messages.dat", "messages.journal", "secret.key"})
        if (std::filesystem::exists(dir / name)) std::filesystem::copy_file(dir / name, copy / name);
    auto store = std::make_unique<ChatStore>(no_store_owner(), copy);
    test::start_store(*store);
    return store;
}

// The name "id" is looked up in the record's key, any other name at the top level of the record. A
// record without the field, or with a value that is not a string, is passed over. The pointer
// given points into the store, so it is good only as long as that store lives.
const Json* find_noted_record(const ChatStore& store, const std::string& jid, const std::string& field,
                              const std::string& value) {
    const ChatPtr* chat = store.chats().find(jid);
    if (!chat || !*chat) return nullptr;
    for (const auto& r : (*chat)->records()) {
        const Json& v = field == "id" ? json_field(key_of(*r), "id") : json_field(*r, field);
        if (v.is_string() && v.get<std::string>() == value) return r.get();
    }
    return nullptr;
}

}  // namespace

TEST(NotedSaves, EachActionIsAppendedToTheJournalAndReadBack) {
    struct Case {
        const char* name;
        // An ASSERT inside one of these lambdas leaves the lambda only, so after a failed one the
        // case still goes on to the save checks.
        std::function<void(NotedServices&)> act;
        std::function<void(const ChatStore&)> check;
        // The action changes the store (a mute changes only the settings).
        bool stored = true;
    } cases[] = {
        {"a reaction added",
         [](NotedServices& s) {
             OrderedMap<ReactionCounts> counts;
             auto lk = s.store->lock();
             ASSERT_TRUE(store_own_reaction(*s.store, counts, kNotedAna, key_of(*s.record(kNotedAna, "A1")),
                                            kNotedThumb, 1700000100));
         },
         [](const ChatStore& r) {
             const Json* own = find_noted_record(r, kNotedAna, "id", own_reaction_id("A1"));
             ASSERT_TRUE(own);
             EXPECT_EQ(json_str(json_field(json_field(*own, "message"), "reactionMessage"), "text"), kNotedThumb);
         }},
        {"a reaction changed in place",
         [](NotedServices& s) {
             OrderedMap<ReactionCounts> counts;
             auto lk = s.store->lock();
             ASSERT_TRUE(store_own_reaction(*s.store, counts, kNotedAna, key_of(*s.record(kNotedAna, "A2")),
                                            kNotedThumb, 1700000100));
         },
         [](const ChatStore& r) {
             // The id is the one the heart was stored under. The text and the time, which was
             // 1700000001, must both be those of the new reaction, so a save of just one of them
             // fails here.
             const Json* own = find_noted_record(r, kNotedAna, "id", own_reaction_id("A2"));
             ASSERT_TRUE(own);
             EXPECT_EQ(json_str(json_field(json_field(*own, "message"), "reactionMessage"), "text"), kNotedThumb);
             EXPECT_EQ(json_field(*own, "messageTimestamp"), 1700000100);
         }},
        {"a message deleted",
         [](NotedServices& s) {
             auto lk = s.store->lock();
             ASSERT_TRUE(remove_message(*s.store, s.chat(kNotedAna), s.record(kNotedAna, "A3"), "A3", true));
         },
         [](const ChatStore& r) {
             EXPECT_FALSE(find_noted_record(r, kNotedAna, "id", "A3"));
             // Besides the record being gone, the chat's memory that A3 was removed has to come
             // through the journal.
             EXPECT_TRUE((*r.chats().find(kNotedAna))->forgot_message("A3"));
         }},
        {"a sent message forgotten",
         [](NotedServices& s) {
             auto lk = s.store->lock();
             forget_stored_message(*s.store, kNotedAna, "A4");
         },
         [](const ChatStore& r) {
             EXPECT_FALSE(find_noted_record(r, kNotedAna, "id", "A4"));
             EXPECT_TRUE((*r.chats().find(kNotedAna))->forgot_message("A4"));
         }},
        {"a pending send taken by its echo",
         [](NotedServices& s) { s.live->on_new_message(noted_text(kNotedAna, "3EB0SENT", "a caminho", true)); },
         [](const ChatStore& r) {
             // The record is still found by its local id L1, while its key now has the server's
             // id. So the pending record was updated, not left waiting beside a second one.
             const Json* sent = find_noted_record(r, kNotedAna, "_local_id", "L1");
             ASSERT_TRUE(sent);
             EXPECT_EQ(json_field(*sent, "_local_pending"), false);
             EXPECT_EQ(json_str(key_of(*sent), "id"), "3EB0SENT");
         }},
        {"an alias learnt from a message",
         [](NotedServices& s) {
             // The pair comes from the key alone: the alias as remoteJid and the phone as
             // remoteJidAlt. The message itself is not stored by this call.
             Json direct = noted_text("99887766554433@lid", "D9", "oi");
             direct["key"]["remoteJidAlt"] = "5511933330003@s.whatsapp.net";
             s.identity->extract_lid_mapping(direct);
         },
         [](const ChatStore& r) {
             auto it = r.lid_to_phone.find("99887766554433@lid");
             ASSERT_NE(it, r.lid_to_phone.end());
             EXPECT_EQ(it->second, "5511933330003@s.whatsapp.net");
         }},
        {"a send's quote dropped", [](NotedServices& s) { s.ops->on_message_unquoted("L2"); },
         [](const ChatStore& r) {
             // The send is named by its local id L2, and only the quote goes; the reply itself
             // must still be there.
             const Json* reply = find_noted_record(r, kNotedAna, "_local_id", "L2");
             ASSERT_TRUE(reply);
             EXPECT_FALSE(reply->contains("contextInfo"));
         }},
        {"a chat marked read",
         [](NotedServices& s) {
             // The server is told in the background, so the case waits for that work before the
             // saves are looked at. In the check, the default of -1 keeps an absent count from
             // passing for 0.
             s.actions->mark_conversation_as_read(kNotedAna);
             s.actions->wait_idle();
         },
         [](const ChatStore& r) { EXPECT_EQ((*r.chats().find(kNotedAna))->integer("unreadCount", -1), 0); }},
        {"a chat marked unread", [](NotedServices& s) { s.actions->mark_conversation_as_unread(kNotedGroup); },
         [](const ChatStore& r) { EXPECT_EQ((*r.chats().find(kNotedGroup))->integer("unreadCount", -1), 1); }},
        {"a chat archived",
         [](NotedServices& s) {
             s.actions->archive_chat(kNotedAna);
             s.actions->wait_idle();
         },
         [](const ChatStore& r) {
             // The archive state is held under two names, and both have to be read back as true.
             EXPECT_EQ(json_field((*r.chats().find(kNotedAna))->fields, "archived"), true);
             EXPECT_EQ(json_field((*r.chats().find(kNotedAna))->fields, "archive"), true);
         }},
        {"a chat's messages cleared", [](NotedServices& s) { s.actions->clear_chat_messages_local(kNotedGroup); },
         [](const ChatStore& r) {
             // Clearing keeps the chat and empties it, unlike the deletion in the next case. The
             // assertion also guards the dereference below it.
             ASSERT_TRUE(r.chats().find(kNotedGroup));
             EXPECT_TRUE((*r.chats().find(kNotedGroup))->records().empty());
         }},
        {"a chat deleted", [](NotedServices& s) { s.actions->delete_chat_local(kNotedGroup); },
         [](const ChatStore& r) { EXPECT_FALSE(r.chats().find(kNotedGroup)); }},
        {"a live message",
         [](NotedServices& s) { s.live->on_new_message(noted_text(kNotedGroup, "G2", "nova")); },
         [](const ChatStore& r) {
             EXPECT_TRUE(find_noted_record(r, kNotedGroup, "id", "G2"));
             EXPECT_EQ((*r.chats().find(kNotedGroup))->integer("unreadCount", -1), 1);
         }},
        {"a live message that opens a chat",
         [](NotedServices& s) { s.live->on_new_message(noted_text("5511944440004@s.whatsapp.net", "N1", "oi")); },
         [](const ChatStore& r) { EXPECT_TRUE(find_noted_record(r, "5511944440004@s.whatsapp.net", "id", "N1")); }},
        {"a delivery state",
         [](NotedServices& s) {
             s.live->on_message_status_update(
                 Json{{"key", {{"remoteJid", kNotedAna}, {"id", "A1"}, {"fromMe", true}}}, {"status", "READ"}});
         },
         [](const ChatStore& r) {
             // A1 starts without a MessageUpdate, so an array there can only have come from this
             // delivery state.
             const Json* a1 = find_noted_record(r, kNotedAna, "id", "A1");
             ASSERT_TRUE(a1);
             EXPECT_TRUE(json_field(*a1, "MessageUpdate").is_array());
         }},
        {"an unread count from the phone", [](NotedServices& s) { s.live->on_chat_unread_update(kNotedAna, 0); },
         [](const ChatStore& r) { EXPECT_EQ((*r.chats().find(kNotedAna))->integer("unreadCount", -1), 0); }},
        {"a chat archived on the phone", [](NotedServices& s) { s.live->on_chat_archive_update(kNotedGroup, true); },
         [](const ChatStore& r) { EXPECT_EQ(json_field((*r.chats().find(kNotedGroup))->fields, "archived"), true); }},
        {"a status posted",
         [](NotedServices& s) {
             Json status = noted_text("status@broadcast", "ST1", "status");
             // The status is filed under its sender, taken from the participant, and not under
             // "status@broadcast"; the check looks it up by Ana's identifier.
             status["key"]["participant"] = kNotedAna;
             s.live->store_status_update(status);
         },
         [](const ChatStore& r) { EXPECT_TRUE(r.status_updates.find(kNotedAna)); }},
        {"the server's fields of a listed chat",
         [](NotedServices& s) {
             // The server names the chat in its "@c.us" form, while the store holds it as
             // "@s.whatsapp.net". The name has to land in the chat already there.
             s.api.next("all-chats", success_answer(Json::array({{{"id", "5511911110001@c.us"}, {"name", "Ana Maria"}}})));
             EXPECT_TRUE(s.sync->get_remote_chats());
         },
         [](const ChatStore& r) { EXPECT_EQ(json_str((*r.chats().find(kNotedAna))->fields, "name"), "Ana Maria"); }},
        {"a chat the server lists first",
         [](NotedServices& s) {
             // No chat exists for this number yet, so one is made, under the "@s.whatsapp.net"
             // form and not the one the server sent.
             s.api.next("all-chats", success_answer(Json::array({{{"id", "5511955550005@c.us"}, {"name", "Eva"}}})));
             EXPECT_TRUE(s.sync->get_remote_chats());
         },
         [](const ChatStore& r) { EXPECT_TRUE(r.chats().find("5511955550005@s.whatsapp.net")); }},
        {"an older page",
         [](NotedServices& s) {
             // The page size ends up in the request as `count=3`. The fake server's answer is
             // registered for that exact path, so the two have to agree.
             s.settings->set("user_interface", "messages_page_size", 3);
             const std::string server = "5511911110001@c.us";
             s.api.reply("get-messages/" + server + "?count=3&direction=before&id=" +
                             query_component("false_" + server + "_A1"),
                         success_answer(nlohmann::json::array({test::server_text_message(server, "A0", 1699999990, "antes")})));
             EXPECT_EQ(s.sync->fetch_older_messages(kNotedAna, *s.record(kNotedAna, "A1")).size(), 1u);
         },
         [](const ChatStore& r) { EXPECT_TRUE(find_noted_record(r, kNotedAna, "id", "A0")); }},
        {"a chat's history from the server",
         [](NotedServices& s) {
             s.settings->set("user_interface", "messages_page_size", 3);
             const std::string server = "120363000000000001@g.us";
             s.api.reply("get-messages/" + server + "?count=3",
                         success_answer(nlohmann::json::array({test::server_text_message(server, "G0", 1700000005, "mais")})));
             // The pointer is copied under the lock and used after it is released; the copy keeps
             // the chat alive for the sync.
             ChatPtr group;
             {
                 auto lk = s.store->lock();
                 group = *s.store->chats().find(kNotedGroup);
             }
             EXPECT_TRUE(s.sync->sync_chat_messages(group));
         },
         [](const ChatStore& r) {
             EXPECT_TRUE(find_noted_record(r, kNotedGroup, "id", "G0"));
             // G1 is not in the server's answer, so finding it shows that the sync added to the
             // page and did not replace it.
             EXPECT_TRUE(find_noted_record(r, kNotedGroup, "id", "G1"));
         }},
        {"a chat muted",
         [](NotedServices& s) {
             s.actions->mute_chat(kNotedAna, 3600);
             s.actions->wait_idle();
             EXPECT_TRUE(s.actions->is_chat_muted(kNotedAna));
         },
         [](const ChatStore& r) { EXPECT_TRUE(r.chats().find(kNotedAna)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotedServices s;
        // The counts and the file are taken after the fixture's own whole save, so that save is
        // not counted against the action.
        const auto wholes = s.store->whole_save_count();
        const auto saves = s.store->save_count();
        const std::string file = test::read_text(s.store->store_file());
        c.act(s);
        s.store->wait_saved();
        // No whole save, and messages.dat the same to the byte: the change can only have gone to
        // the journal. An append may happen more than once in a case, which is why the save count
        // below is only required to grow.
        EXPECT_EQ(s.store->whole_save_count(), wholes);
        EXPECT_EQ(test::read_text(s.store->store_file()), file);
        if (c.stored) {
            EXPECT_GT(s.store->save_count(), saves);
            EXPECT_TRUE(std::filesystem::exists(s.store->journal_file()));
        }
        // The services are still open here, so the copy is of a folder without a clean exit. The
        // store read back is a temporary that lives until the check returns, which keeps the
        // record pointers used in it good.
        c.check(*read_noted_back(s.dir.path / "data"));
    }
}

// The read-back above tells a change that escaped the edit: a record changed in place, not through
// the edit's change(), is not in the journal.
TEST(NotedSaves, ARecordChangedInPlaceWithoutItsNameIsNotReadBack) {
    NotedServices s;
    {
        // The edit ends with these braces, before the save. It names only the chat's fields as
        // changed, so the save has a change to write for the chat but is not told of the record's
        // new text.
        ChatEdit chat = s.store->edit(kNotedAna);
        (*s.record(kNotedAna, "A1"))["message"]["conversation"] = "mudado";
        chat.fields();
    }
    s.store->do_save();
    const auto read = read_noted_back(s.dir.path / "data");
    const Json* a1 = find_noted_record(*read, kNotedAna, "id", "A1");
    ASSERT_TRUE(a1);
    // The old text, as messages.dat has held it since the fixture's first save.
    EXPECT_EQ(json_str(json_field(*a1, "message"), "conversation"), "texto");
}

// The identity steps fold an alias or "@c.us" chat into the phone chat: the phone chat's records
// and count, and the alias chat's going, are all in the journal, whether the phone chat's page was
// read before or still held as text.
TEST(NotedSaves, FoldedChatsAreReadBackWhole) {
    const std::string phone = "5511922220002@s.whatsapp.net";
    struct Case {
        const char* name;
        std::string other;
        bool phone_read;
    } cases[] = {
        {"alias key, phone page read", "22220002@lid", true},
        {"alias key, phone page as text", "22220002@lid", false},
        {"c.us key, phone page read", "5511922220002@c.us", true},
        {"c.us key, phone page as text", "5511922220002@c.us", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotedServices s;
        {
            auto lk = s.store->lock();
            // The unread counts are 1 here and 2 in the other chat, so that their sum, 3, differs
            // from both.
            s.store->put_chat(phone, test::chat_with(phone, {noted_text(phone, "P1", "oi")}, 1));
            Json alias = noted_text(c.other, "L1", "ola");
            // The alternative identifier ties the alias chat to the phone; the digits of an alias
            // say nothing by themselves.
            alias["key"]["remoteJidAlt"] = phone;
            s.store->put_chat(c.other, test::chat_with(c.other, {alias}, 2));
        }
        // Both chats go through the files and come back with their pages as text, which is the
        // state two of the cases need.
        s.reopen();
        if (c.phone_read) {
            auto lk = s.store->lock();
            // Asking for the records is what makes the page be read; the other cases skip this so
            // that the fold meets it as text.
            ASSERT_EQ(s.chat(phone).records().size(), 1u);
        }
        ASSERT_TRUE(s.store->chats().find(c.other));
        s.identity->deduplicate_chats();
        ASSERT_TRUE(s.store->do_save());
        const auto back = read_noted_back(s.dir.path / "data");
        EXPECT_FALSE(back->chats().find(c.other));
        ASSERT_TRUE(back->chats().find(phone));
        const ChatRecord& folded = **back->chats().find(phone);
        std::vector<std::string> ids;
        for (const auto& r : folded.records()) ids.push_back(json_str(key_of(*r), "id"));
        // The phone chat's own record stays first and the folded one follows it, although both
        // have the same time.
        EXPECT_EQ(ids, (std::vector<std::string>{"P1", "L1"}));
        if (jid::is_lid(c.other)) {
            EXPECT_EQ(folded.integer("unreadCount"), 3);
        }
    }
}

// A chat archived or brought back on the phone is saved.
TEST(NotedSaves, ALiveArchiveUpdateIsReadBack) {
    NotedServices s;
    const auto saves = s.store->save_count();
    s.live->on_chat_archive_update(kNotedAna, true);
    // Shows that the update itself asked for a save; do_save() then writes it without waiting for
    // the delay.
    EXPECT_TRUE(s.store->save_pending());
    s.store->do_save();
    EXPECT_GT(s.store->save_count(), saves);
    const auto back = read_noted_back(s.dir.path / "data");
    EXPECT_EQ(json_field((*back->chats().find(kNotedAna))->fields, "archived"), true);
    EXPECT_EQ(json_field((*back->chats().find(kNotedAna))->fields, "archive"), true);
}

// A message deleted here is saved at once, as a clearing or deletion of its chat is; other
// changes wait for the save delay.
TEST(NotedSaves, ADeletedMessageIsSavedAtOnce) {
    NotedServices s;
    {
        // Held, the save cannot take the change before it is looked at.
        auto lk = s.store->lock();
        s.actions->mark_conversation_as_unread(kNotedGroup);
        // An unread mark is an ordinary change, so its save is due some time ahead. It is made
        // first so that the deletion has a waiting save to bring forward.
        const auto later = s.store->save_due();
        ASSERT_TRUE(later);
        EXPECT_GT(*later, std::chrono::steady_clock::now());
        ASSERT_TRUE(remove_message(*s.store, s.chat(kNotedAna), s.record(kNotedAna, "A3"), "A3", true));
        const auto due = s.store->save_due();
        ASSERT_TRUE(due);
        // The clock is read after the due time was set, so a save due "now" is already at or
        // before it.
        EXPECT_LE(*due, std::chrono::steady_clock::now());
    }
    s.store->wait_saved();
    EXPECT_FALSE(find_noted_record(*read_noted_back(s.dir.path / "data"), kNotedAna, "id", "A3"));
}

// A pair learnt from a live message is saved by the save thread, never on the thread that read the
// message.
TEST(NotedSaves, AnAliasLearntIsSavedOffTheCallersThread) {
    NotedServices s;
    const auto saves = s.store->save_count();
    {
        // While this thread holds the lock the save thread cannot save. An unchanged count
        // therefore shows that learning the pair did not save on this thread, and the pending flag
        // shows that the save was asked for.
        auto lk = s.store->lock();
        Json direct = noted_text("99887766554433@lid", "D9", "oi");
        direct["key"]["remoteJidAlt"] = "5511933330003@s.whatsapp.net";
        s.identity->extract_lid_mapping(direct);
        EXPECT_EQ(s.store->save_count(), saves);
        EXPECT_TRUE(s.store->save_pending());
    }
    s.store->wait_saved();
    EXPECT_EQ(s.store->save_count(), saves + 1);
    EXPECT_TRUE(read_noted_back(s.dir.path / "data")->lid_to_phone.count("99887766554433@lid"));
}

// A save that fails is tried again, and the change reaches the files.
TEST(NotedSaves, AFailedSaveIsTriedAgain) {
    NotedServices s;
    // The journal cannot be made: a folder holding a file stands at its name.
    std::filesystem::create_directories(s.store->journal_file() / "x");
    const auto wholes = s.store->whole_save_count();
    s.actions->mark_conversation_as_unread(kNotedGroup);
    s.store->wait_saved();
    // With no journal to append to, the change gets to the disk through a whole save of
    // messages.dat.
    EXPECT_GT(s.store->whole_save_count(), wholes);
    // The folder at the journal's name has to go before the read-back, which would otherwise try
    // to copy it as a file and throw. The count is then read from messages.dat alone.
    std::filesystem::remove_all(s.store->journal_file());
    EXPECT_EQ((*read_noted_back(s.dir.path / "data")->chats().find(kNotedGroup))->integer("unreadCount", -1), 1);
}

// A page read from the file keeps its records, not its text as well.
TEST(NotedSaves, APageReadLetsItsTextGo) {
    NotedServices s;
    s.reopen();
    // A weak pointer watches the text without keeping it alive, so it expires as soon as the page
    // lets go.
    std::weak_ptr<const EncodedRecords> text;
    {
        auto lk = s.store->lock();
        text = s.chat(kNotedAna).messages->encoded();
        ASSERT_FALSE(text.expired());
        // Reads the page into records: four texts, a reaction, a pending send and a reply. The
        // text was still held just before this and must be gone after it.
        ASSERT_EQ(s.chat(kNotedAna).records().size(), 7u);
    }
    EXPECT_TRUE(text.expired());
    // The journal still finds what the read gave unchanged: only the new record is written.
    s.actions->mark_conversation_as_unread(kNotedAna);
    s.store->wait_saved();
    // A bound on size stands in for "not the whole page": writing the seven records again because
    // their text is gone would swell the journal.
    EXPECT_LT(std::filesystem::file_size(s.store->journal_file()), 2000u);
    EXPECT_EQ((*read_noted_back(s.dir.path / "data")->chats().find(kNotedAna))->records().size(), 7u);
}

// Each change of a chat raises its revision; the views learn which chats changed since they looked.
TEST(NotedSaves, ChangesRaiseTheChatsRevision) {
    NotedServices s;
    const std::uint64_t start = s.store->revision();
    const std::uint64_t group = s.store->revision_of(kNotedGroup);
    s.actions->mark_conversation_as_unread(kNotedAna);
    // Only the chat that was touched is listed, and the group's own revision stays where it was.
    EXPECT_EQ(s.store->changed_since(start), (std::vector<std::string>{kNotedAna}));
    EXPECT_EQ(s.store->revision_of(kNotedGroup), group);
    const std::uint64_t read = s.store->revision();
    // The last chat changed carries the store's current revision, so the two kinds of number can
    // be compared with each other.
    EXPECT_EQ(s.store->revision_of(kNotedAna), read);
    // An edit that changes nothing is no change.
    { ChatEdit none = s.store->edit(kNotedGroup); }
    EXPECT_TRUE(s.store->changed_since(read).empty());
    s.live->on_chat_archive_update(kNotedGroup, true);
    s.actions->delete_chat_local(kNotedAna);
    // The chats come in the order they were changed, and a deleted one is still listed, so that a
    // view can learn to drop it.
    EXPECT_EQ(s.store->changed_since(read), (std::vector<std::string>{kNotedGroup, kNotedAna}));
    EXPECT_FALSE(s.store->chats().find(kNotedAna));
    EXPECT_EQ(s.store->changed_since(s.store->revision()), std::vector<std::string>{});
}

// A random run of the changes above, with the data folder copied (a kill) after each save: what a
// new process reads from each copy is what the program held when that save began. The seed is
// logged, and LUMOREL_KILL_SEED replays a run.
TEST(NotedSaves, RandomChangesWithKillsReadBackAsHeld) {
    std::uint32_t seed = std::random_device{}();
    // A given seed takes the place of the random one; text that is not a number makes stoul throw
    // and the test fail.
    if (const char* given = std::getenv("LUMOREL_KILL_SEED")) seed = static_cast<std::uint32_t>(std::stoul(given));
    std::cout << "[ SEED     ] LUMOREL_KILL_SEED=" << seed << std::endl;
    SCOPED_TRACE("LUMOREL_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    NotedServices s;
    // About half of the seeds start with the pages held as text, the others with pages already in
    // memory.
    if (rng() % 2) s.reopen();
    // The last two are not in the store at first, and they are the phone and alias of one person,
    // so that runs can open, alias and fold them.
    const std::vector<std::string> jids = {kNotedAna, kNotedGroup, "5511944440004@s.whatsapp.net", "44440004@lid"};
    // Gives new messages ids that do not repeat in a run ("R1", "R2"), so that none is taken for
    // one already stored.
    int serial = 0;
    auto pick = [&] { return jids[rng() % jids.size()]; };
    // A stored record of a chat picked, with its chat's id; none when that chat holds none.
    auto pick_record = [&](std::string& jid) -> RecordPtr {
        jid = pick();
        const ChatPtr* chat = s.store->chats().find(jid);
        if (!chat || !*chat || (*chat)->records().empty()) return nullptr;
        return (*chat)->records()[rng() % (*chat)->records().size()];
    };
    const std::vector<std::function<void()>> steps = {
        [&] { s.live->on_new_message(noted_text(pick(), "R" + std::to_string(++serial), "texto")); },
        [&] {
            // Puts a chat of one message under the alias, for a later fold to join with the phone
            // chat.
            Json aliased = noted_text("44440004@lid", "R" + std::to_string(++serial), "ola");
            aliased["key"]["remoteJidAlt"] = "5511944440004@s.whatsapp.net";
            auto lk = s.store->lock();
            s.store->put_chat("44440004@lid", test::chat_with("44440004@lid", {aliased}, 1));
        },
        [&] { s.identity->deduplicate_chats(); },
        [&] { s.actions->mark_conversation_as_unread(pick()); },
        [&] { s.live->on_chat_unread_update(pick(), static_cast<std::int64_t>(rng() % 3)); },
        [&] { s.live->on_chat_archive_update(pick(), rng() % 2 == 0); },
        [&] { s.actions->clear_chat_messages_local(pick()); },
        [&] {
            std::string jid;
            auto lk = s.store->lock();
            // A record was found, so its chat is in the store and find() can be dereferenced here.
            if (const RecordPtr r = pick_record(jid))
                remove_message(*s.store, **s.store->chats().find(jid), r, json_str(key_of(*r), "id"), true);
        },
        [&] {
            std::string jid;
            auto lk = s.store->lock();
            const RecordPtr r = pick_record(jid);
            if (!r) return;
            s.live->on_message_status_update(
                Json{{"key", {{"remoteJid", jid}, {"id", json_str(key_of(*r), "id")}}}, {"status", "DELIVERY_ACK"}});
        },
        [&] { s.reopen(); },
    };
    // Everything the store saves, taken under one lock so that it belongs to one moment. It is
    // parsed back to JSON, so that the comparison is of values and not of text.
    auto held = [&] {
        auto lk = s.store->lock();
        return Json::parse(serialize_store(s.store->chats(), s.store->contacts, &s.store->lid_to_phone,
                                           &s.store->unresolvable_lids, &s.store->unresolvable_names,
                                           &s.store->status_updates));
    };
    // Twelve rounds of one to four steps. Steps drawn in the same round may share a save, and the
    // files carry over from round to round, so the journal is tested with changes on top of
    // earlier ones.
    for (int round = 0; round < 12; ++round) {
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) steps[rng() % steps.size()]();
        // The program's own saves, nothing asked for by the test.
        s.store->wait_saved();
        // Taken once the saves have settled and before the copy, with no step in between, so the
        // memory and the files should tell the same story.
        const Json before = held();
        const auto back = read_noted_back(s.dir.path / "data");
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(Json::parse(serialize_store(back->chats(), back->contacts, &back->lid_to_phone, &back->unresolvable_lids,
                                              &back->unresolvable_names, &back->status_updates)),
                  before);
    }
}
