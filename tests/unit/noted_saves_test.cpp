// The saves of the user's actions: each appends what it changed to the journal, and a new
// process reading the folder (messages.dat and the journal, without a clean exit) sees it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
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
#include "store/own_sent_ids.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;
using lumorel::test::success_answer;

namespace {

const std::string kNotedAna = "5511911110001@s.whatsapp.net";
const std::string kNotedGroup = "120363000000000001@g.us";
const std::string kNotedThumb = "\U0001F44D";
const std::string kNotedHeart = "\u2764\uFE0F";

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
    test::FakeStoreOwner owner = [this] {
        test::FakeStoreOwner o;
        o.ui = &ui;
        return o;
    }();
    test::FakeServerApi api;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ChatStore> store;
    std::unique_ptr<ChatIdentity> identity;
    OwnSentIds own_ids;
    AccountLink connected;
    test::FakeRowUpdates rows;
    std::unique_ptr<ChatActions> actions;
    std::unique_ptr<SendOperations> ops;
    std::unique_ptr<LiveEvents> live;

    NotedServices() {
        set_install_dir_override(dir.path);
        std::filesystem::create_directories(dir.path / "data");
        for (const char* op : {"send-seen", "archive-chat", "send-mute"})
            api.reply(op, success_answer({{"status", true}}));
        settings = std::make_unique<SettingsStore>(logged_failures(), std::chrono::milliseconds(50));
        static_cast<void>(settings->load_settings());
        store = std::make_unique<ChatStore>(owner, dir.path / "data");
        test::start_store(*store);
        identity = std::make_unique<ChatIdentity>(*store, nullptr, nullptr);
        identity->set_my_jid("5511900000000@s.whatsapp.net");
        actions = std::make_unique<ChatActions>(*store, *identity, api, *settings);
        ops = std::make_unique<SendOperations>(*store, *identity, api, connected, rows);
        live = std::make_unique<LiveEvents>(*store, *identity, *settings, own_ids, parties());
        {
            auto lk = store->lock();
            auto ana = chat_from_json(
                Json{{"remoteJid", kNotedAna}, {"unreadCount", 3}, {"archived", false}, {"archive", false}});
            auto& page = ana->ensure_page();
            for (const char* id : {"A1", "A2", "A3", "A4"})
                page.records().push_back(make_record(noted_text(kNotedAna, id, "texto")));
            page.records().push_back(make_record(
                Json{{"key", {{"remoteJid", kNotedAna}, {"fromMe", true}, {"id", own_reaction_id("A2")}}},
                     {"messageType", "reactionMessage"},
                     {"message", {{"reactionMessage", {{"key", key_of(*page.records()[1])}, {"text", kNotedHeart}}}}},
                     {"messageTimestamp", 1700000001}}));
            Json pending = noted_text(kNotedAna, "L1", "a caminho", true);
            pending["_local_pending"] = true;
            pending["_local_id"] = "L1";
            page.records().push_back(make_record(std::move(pending)));
            Json reply = noted_text(kNotedAna, "S2", "resposta", true);
            reply["_local_id"] = "L2";
            reply["contextInfo"] = {
                {"stanzaId", "A1"}, {"participant", ""}, {"quotedMessage", {{"conversation", "texto"}}}};
            page.records().push_back(make_record(std::move(reply)));
            store->chats.set(kNotedAna, ana);
            store->chats.set(kNotedGroup, test::chat_with(kNotedGroup, {noted_text(kNotedGroup, "G1", "oi")}));
        }
        store->save_data(store->chats, store->contacts);
    }
    ~NotedServices() {
        live.reset();
        ops.reset();
        actions.reset();
        identity.reset();
        store.reset();
        settings.reset();
        set_install_dir_override({});
    }
    ChatRecord& chat(const std::string& jid) { return **store->chats.find(jid); }
    RecordPtr record(const std::string& jid, const std::string& id) {
        for (const auto& r : chat(jid).records())
            if (json_str(key_of(*r), "id") == id) return r;
        return nullptr;
    }
};

// The store a new process reads from the folder.
std::unique_ptr<ChatStore> read_noted_back(const std::filesystem::path& dir) {
    auto store = std::make_unique<ChatStore>(no_store_owner(), dir);
    test::start_store(*store);
    return store;
}

const Json* find_noted_record(const ChatStore& store, const std::string& jid, const std::string& field,
                              const std::string& value) {
    const ChatPtr* chat = store.chats.find(jid);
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
             EXPECT_TRUE((*r.chats.find(kNotedAna))->forgot_message("A3"));
         }},
        {"a sent message forgotten",
         [](NotedServices& s) {
             auto lk = s.store->lock();
             forget_stored_message(*s.store, kNotedAna, "A4");
         },
         [](const ChatStore& r) {
             EXPECT_FALSE(find_noted_record(r, kNotedAna, "id", "A4"));
             EXPECT_TRUE((*r.chats.find(kNotedAna))->forgot_message("A4"));
         }},
        {"a pending send taken by its echo",
         [](NotedServices& s) { s.live->on_new_message(noted_text(kNotedAna, "3EB0SENT", "a caminho", true)); },
         [](const ChatStore& r) {
             const Json* sent = find_noted_record(r, kNotedAna, "_local_id", "L1");
             ASSERT_TRUE(sent);
             EXPECT_EQ(json_field(*sent, "_local_pending"), false);
             EXPECT_EQ(json_str(key_of(*sent), "id"), "3EB0SENT");
         }},
        {"an alias learnt from a message",
         [](NotedServices& s) {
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
             const Json* reply = find_noted_record(r, kNotedAna, "_local_id", "L2");
             ASSERT_TRUE(reply);
             EXPECT_FALSE(reply->contains("contextInfo"));
         }},
        {"a chat marked read",
         [](NotedServices& s) {
             s.actions->mark_conversation_as_read(kNotedAna);
             s.actions->wait_idle();
         },
         [](const ChatStore& r) { EXPECT_EQ((*r.chats.find(kNotedAna))->integer("unreadCount", -1), 0); }},
        {"a chat marked unread", [](NotedServices& s) { s.actions->mark_conversation_as_unread(kNotedGroup); },
         [](const ChatStore& r) { EXPECT_EQ((*r.chats.find(kNotedGroup))->integer("unreadCount", -1), 1); }},
        {"a chat archived",
         [](NotedServices& s) {
             s.actions->archive_chat(kNotedAna);
             s.actions->wait_idle();
         },
         [](const ChatStore& r) {
             EXPECT_EQ(json_field((*r.chats.find(kNotedAna))->fields, "archived"), true);
             EXPECT_EQ(json_field((*r.chats.find(kNotedAna))->fields, "archive"), true);
         }},
        {"a chat's messages cleared", [](NotedServices& s) { s.actions->clear_chat_messages_local(kNotedGroup); },
         [](const ChatStore& r) {
             ASSERT_TRUE(r.chats.find(kNotedGroup));
             EXPECT_TRUE((*r.chats.find(kNotedGroup))->records().empty());
         }},
        {"a chat deleted", [](NotedServices& s) { s.actions->delete_chat_local(kNotedGroup); },
         [](const ChatStore& r) { EXPECT_FALSE(r.chats.find(kNotedGroup)); }},
        {"a chat muted",
         [](NotedServices& s) {
             s.actions->mute_chat(kNotedAna, 3600);
             s.actions->wait_idle();
             EXPECT_TRUE(s.actions->is_chat_muted(kNotedAna));
         },
         [](const ChatStore& r) { EXPECT_TRUE(r.chats.find(kNotedAna)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotedServices s;
        const auto wholes = s.store->whole_save_count();
        const auto saves = s.store->save_count();
        const std::string file = test::read_text(s.store->store_file());
        c.act(s);
        s.store->do_save();
        EXPECT_EQ(s.store->whole_save_count(), wholes);
        EXPECT_EQ(test::read_text(s.store->store_file()), file);
        if (c.stored) {
            EXPECT_GT(s.store->save_count(), saves);
            EXPECT_TRUE(std::filesystem::exists(s.store->journal_file()));
        }
        c.check(*read_noted_back(s.dir.path / "data"));
    }
}

// The read-back above tells a change that was not noted: a record changed in place without its
// name is not in the journal.
TEST(NotedSaves, ARecordChangedInPlaceWithoutItsNameIsNotReadBack) {
    NotedServices s;
    {
        auto lk = s.store->lock();
        (*s.record(kNotedAna, "A1"))["message"]["conversation"] = "mudado";
        s.store->note_records(kNotedAna);
    }
    s.store->do_save();
    const auto read = read_noted_back(s.dir.path / "data");
    const Json* a1 = find_noted_record(*read, kNotedAna, "id", "A1");
    ASSERT_TRUE(a1);
    EXPECT_EQ(json_str(json_field(*a1, "message"), "conversation"), "texto");
}
