#include "chat/chat_identity.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "net/rest_client.hpp"
#include "peer_control.hpp"
#include "store_fixture.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::FakeServerApi;
using lumorel::test::msg_record;
using lumorel::test::StoreDir;

namespace {

const std::string kIdentityMe = "5511900000000@s.whatsapp.net";
const std::string kMyLid = "111@lid";

struct IdentityFixture {
    StoreDir dir;
    FakeServerApi api;
    std::atomic<int> rebuilds{0};
    std::atomic<bool> connected{true};
    lumorel::test::FakeStoreOwner owner;
    std::unique_ptr<ChatStore> store;
    std::unique_ptr<ChatIdentity> identity;

    IdentityFixture() { open(); }
    void open() {
        identity.reset();
        store.reset();
        owner.on_rebuild = [this] { ++rebuilds; };
        owner.link_up = [this] { return connected.load(); };
        store = std::make_unique<ChatStore>(owner, dir.path);
        lumorel::test::start_store(*store);
        identity = std::make_unique<ChatIdentity>(*store, &api, nullptr);
        identity->lookup_pause = std::chrono::milliseconds(0);
        identity->batch_pause = std::chrono::milliseconds(0);
        identity->connect_check = std::chrono::milliseconds(1);
        identity->scan_delay = std::chrono::milliseconds(0);
        identity->set_my_jid(kIdentityMe);
    }
};

}  // namespace

TEST(ChatIdentity, NormalisesAndComparesIdentifiers) {
    struct Case {
        std::string in, out;
    } cases[] = {{"5511987654321@c.us", "5511987654321@s.whatsapp.net"},
                 {"5511987654321@s.whatsapp.net", "5511987654321@s.whatsapp.net"},
                 {"123@lid", "123@lid"},
                 {"1203630@g.us", "1203630@g.us"},
                 {"", ""},
                 {"55:12@c.us", "55:12@s.whatsapp.net"}};
    for (const auto& c : cases) EXPECT_EQ(ChatIdentity::normalize_jid(c.in), c.out) << c.in;

    IdentityFixture f;
    f.store->lid_to_phone["222@lid"] = kIdentityMe;
    struct SelfCase {
        std::string jid;
        bool self;
    } self_cases[] = {{kIdentityMe, true},
                      {"5511900000000:12@s.whatsapp.net", true},
                      {"5511900000000@c.us", true},
                      {"5511900000000@g.us", false},
                      {"", false},
                      {"222@lid", true},
                      {kMyLid, false},
                      {"5511911111111@s.whatsapp.net", false}};
    for (const auto& c : self_cases) EXPECT_EQ(f.identity->is_self_jid(c.jid), c.self) << c.jid;
    f.identity->set_my_lid(kMyLid);
    EXPECT_TRUE(f.identity->is_self_jid("111:3@lid"));
    f.identity->set_my_jid("");
    EXPECT_FALSE(f.identity->is_self_jid(kIdentityMe));
}

TEST(ChatIdentity, MessagesTeachPairsExceptOntoTheOwnAccount) {
    IdentityFixture f;
    f.store->contacts.set("5511922222222@s.whatsapp.net", make_record(Json{{"name", "Bia"}}));
    f.identity->set_my_lid(kMyLid);
    auto saves = f.store->save_count();
    // The own account with another person's alias: no pair.
    f.identity->extract_lid_mapping(msg_record(kIdentityMe, "A", false, "333@lid"));
    EXPECT_TRUE(f.store->lid_to_phone.empty());
    // Alias with its phone in remoteJidAlt.
    f.identity->extract_lid_mapping(msg_record("444@lid", "B", false, "5511922222222@s.whatsapp.net"));
    EXPECT_EQ(f.store->lid_to_phone.at("444@lid"), "5511922222222@s.whatsapp.net");
    EXPECT_EQ(f.store->phone_to_lid.at("5511922222222@s.whatsapp.net"), "444@lid");
    // The phone's contact is copied to the alias.
    ASSERT_NE(f.store->contacts.find("444@lid"), nullptr);
    EXPECT_EQ((**f.store->contacts.find("444@lid"))["name"], "Bia");
    EXPECT_EQ((**f.store->contacts.find("444@lid"))["remoteJid"], "444@lid");
    f.store->wait_saved();
    EXPECT_EQ(f.store->save_count(), saves + 1);
    EXPECT_EQ(f.rebuilds, 1);
    // The same pair again saves nothing.
    f.identity->extract_lid_mapping(msg_record("444@lid", "C", false, "5511922222222@s.whatsapp.net"));
    f.store->wait_saved();
    EXPECT_EQ(f.store->save_count(), saves + 1);
    // Participant pairs only for messages of others.
    f.identity->extract_lid_mapping(msg_record("5511933333333@s.whatsapp.net", "D", true, "", "555@lid"));
    EXPECT_FALSE(f.store->lid_to_phone.count("555@lid"));
    f.identity->extract_lid_mapping(msg_record("5511933333333@s.whatsapp.net", "E", false, "", "555@lid"));
    EXPECT_EQ(f.store->lid_to_phone.at("555@lid"), "5511933333333@s.whatsapp.net");
    // Not a record: nothing.
    f.identity->extract_lid_mapping(Json{{"key", "x"}});
    f.identity->extract_lid_mapping(Json::array());
}

TEST(ChatIdentity, RegisterGuardsTheOwnAccount) {
    IdentityFixture f;
    f.identity->register_jid_mapping("666@lid", kIdentityMe);
    EXPECT_TRUE(f.store->lid_to_phone.empty());
    f.identity->register_jid_mapping("666@lid", "5511944444444@c.us");  // not the phone form
    EXPECT_TRUE(f.store->lid_to_phone.empty());
    f.store->unresolvable_lids.insert("666@lid");
    f.store->contacts.set("5511944444444@s.whatsapp.net", make_record(Json{{"name", "Caio"}}));
    f.store->contacts.set("666@lid", make_record(Json{{"name", "Contato sem nome"}}));
    auto saves = f.store->save_count();
    f.identity->register_jid_mapping("666@lid", "5511944444444@s.whatsapp.net");
    EXPECT_EQ(f.store->lid_to_phone.at("666@lid"), "5511944444444@s.whatsapp.net");
    EXPECT_FALSE(f.store->unresolvable_lids.count("666@lid"));
    EXPECT_EQ((**f.store->contacts.find("666@lid"))["name"], "Caio");
    f.store->wait_saved();
    EXPECT_EQ(f.store->save_count(), saves + 1);
    f.identity->register_jid_mapping("666@lid", "5511944444444@s.whatsapp.net");
    f.store->wait_saved();
    EXPECT_EQ(f.store->save_count(), saves + 1);
}

TEST(ChatIdentity, LoadFoldingMergesAliasAndCUsChats) {
    IdentityFixture f;
    ChatMap chats;
    chats.set("5511955555555@s.whatsapp.net",
              chat_with("5511955555555@s.whatsapp.net", {msg_record("5511955555555@s.whatsapp.net", "A")}, 3));
    chats.set("777@lid", chat_with("777@lid", {msg_record("777@lid", "A"), msg_record("777@lid", "B")}, 2));
    chats.set("5511966666666@c.us", chat_with("5511966666666@c.us", {msg_record("5511966666666@s.whatsapp.net", "X")}, 4));
    chats.set("5511966666666@s.whatsapp.net",
              chat_with("5511966666666@s.whatsapp.net", {msg_record("5511966666666@s.whatsapp.net", "Y")}, 1));
    chats.set("5511977777777@c.us", chat_with("5511977777777@c.us", {}, 0));
    chats.set("888@lid", chat_with("888@lid", {msg_record("888@lid", "Q", false, "5511988888888@s.whatsapp.net")}, 1));
    chats.set("999@lid", chat_with("999@lid", {}, 0));
    f.store->lid_to_phone["777@lid"] = "5511955555555@s.whatsapp.net";
    f.store->set_chats(std::move(chats));
    f.identity->deduplicate_chats();
    const ChatMap& folded = f.store->chats();

    EXPECT_EQ(folded.keys(), (std::vector<std::string>{"5511955555555@s.whatsapp.net", "5511966666666@s.whatsapp.net",
                                                      "999@lid", "5511977777777@s.whatsapp.net",
                                                      "5511988888888@s.whatsapp.net"}));
    const ChatRecord& person = **folded.find("5511955555555@s.whatsapp.net");
    EXPECT_EQ(person.integer("unreadCount"), 5);
    ASSERT_EQ(person.records().size(), 2u);
    EXPECT_EQ((*person.records()[1])["key"]["id"], "B");
    const ChatRecord& cus = **folded.find("5511966666666@s.whatsapp.net");
    EXPECT_EQ(cus.integer("unreadCount"), 1);
    EXPECT_EQ(cus.records().size(), 2u);
    EXPECT_EQ((*folded.find("5511977777777@s.whatsapp.net"))->remote_jid(), "5511977777777@s.whatsapp.net");
    EXPECT_EQ((*folded.find("5511988888888@s.whatsapp.net"))->remote_jid(), "5511988888888@s.whatsapp.net");
}

TEST(ChatIdentity, LiveFoldKeepsThePhoneChatsCount) {
    IdentityFixture f;
    f.store->put_chat("5511955555555@s.whatsapp.net",
                       chat_with("5511955555555@s.whatsapp.net", {msg_record("5511955555555@s.whatsapp.net", "A")}, 3));
    f.store->put_chat("777@lid", chat_with("777@lid", {msg_record("777@lid", "A"), msg_record("777@lid", "B")}, 2));
    f.store->put_chat("778@lid", chat_with("778@lid", {msg_record("778@lid", "C")}, 1));
    f.identity->merge_lid_into_phone("777@lid", "5511955555555@s.whatsapp.net");
    f.identity->merge_lid_into_phone("778@lid", "5511956666666@s.whatsapp.net");
    f.identity->merge_lid_into_phone("779@lid", "5511957777777@s.whatsapp.net");
    EXPECT_EQ(f.store->chats().keys(),
              (std::vector<std::string>{"5511955555555@s.whatsapp.net", "5511956666666@s.whatsapp.net"}));
    const ChatRecord& person = **f.store->chats().find("5511955555555@s.whatsapp.net");
    EXPECT_EQ(person.integer("unreadCount"), 3);
    EXPECT_EQ(person.records().size(), 2u);
    EXPECT_EQ((*f.store->chats().find("5511956666666@s.whatsapp.net"))->remote_jid(), "5511956666666@s.whatsapp.net");
}

TEST(ChatIdentity, RebuildReadsStoredKeysInEitherOrder) {
    IdentityFixture f;
    f.store->lid_to_phone["1@lid"] = "5511900000001@s.whatsapp.net";
    f.store->put_chat("2@lid", chat_with("2@lid", {msg_record("2@lid", "A", false, "5511900000002@c.us", "3@lid")}));
    f.store->put_chat("x", chat_with("x", {msg_record("5511900000004@s.whatsapp.net", "B", false, "4@lid")}));
    f.identity->build_lid_to_phone_cache();
    EXPECT_EQ(f.store->lid_to_phone, (JidMap{{"1@lid", "5511900000001@s.whatsapp.net"},
                                             {"2@lid", "5511900000002@s.whatsapp.net"},
                                             {"3@lid", "5511900000002@s.whatsapp.net"},
                                             {"4@lid", "5511900000004@s.whatsapp.net"}}));
    EXPECT_EQ(f.store->phone_to_lid.at("5511900000004@s.whatsapp.net"), "4@lid");
    EXPECT_EQ(f.identity->find_alt_jid_from_messages(**f.store->chats().find("2@lid")), "5511900000002@s.whatsapp.net");
    EXPECT_EQ(f.identity->find_alt_jid_from_messages(**f.store->chats().find("x")), "5511900000004@s.whatsapp.net");
}

// Stored records and the stored pair map never map another person's alias onto the own
// account, nor the own alias onto another person.
TEST(ChatIdentity, RebuildAndLoadFoldingGuardTheOwnAccount) {
    const std::string other = "5511900000009@s.whatsapp.net";
    IdentityFixture f;
    f.identity->set_my_lid(kMyLid);
    f.store->lid_to_phone = {{"333@lid", kIdentityMe}, {kMyLid, other}, {"5@lid", other}};
    f.store->put_chat(kIdentityMe, chat_with(kIdentityMe, {msg_record(kIdentityMe, "A", true, "334@lid"), msg_record(kIdentityMe, "B", true, kMyLid)}));
    f.store->put_chat("x", chat_with("x", {msg_record("335@lid", "C", false, kIdentityMe), msg_record(kMyLid, "D", false, other)}));
    f.identity->build_lid_to_phone_cache();
    EXPECT_EQ(f.store->lid_to_phone, (JidMap{{kMyLid, kIdentityMe}, {"5@lid", other}}));
    EXPECT_FALSE(f.identity->is_self_jid("333@lid"));
    EXPECT_FALSE(f.identity->is_self_jid("334@lid"));

    // The folding at load: the other person's alias chat stays apart from the own chat.
    f.store->lid_to_phone = {{"336@lid", kIdentityMe}};
    ChatMap chats;
    chats.set(kIdentityMe, chat_with(kIdentityMe, {msg_record(kIdentityMe, "E", true, "334@lid")}));
    chats.set("334@lid", chat_with("334@lid", {msg_record("334@lid", "F")}));
    chats.set("336@lid", chat_with("336@lid", {msg_record("336@lid", "G")}));
    f.store->set_chats(std::move(chats));
    f.identity->deduplicate_chats();
    const ChatMap& folded = f.store->chats();
    EXPECT_EQ(folded.keys(), (std::vector<std::string>{kIdentityMe, "334@lid", "336@lid"}));
    EXPECT_EQ((*folded.find(kIdentityMe))->records().size(), 1u);
}

TEST(ChatIdentity, RebuildKeepsWhatUnchangedPagesGaveAndRereadsChangedOnes) {
    IdentityFixture f;
    const std::string p2 = "5511900000002@s.whatsapp.net", p4 = "5511900000004@s.whatsapp.net";
    f.store->put_chat("2@lid", chat_with("2@lid", {msg_record("2@lid", "A", false, p2)}));
    f.store->put_chat("x", chat_with("x", {msg_record(p4, "B", false, "4@lid")}));
    f.identity->build_lid_to_phone_cache();
    EXPECT_EQ(f.store->lid_to_phone, (JidMap{{"2@lid", p2}, {"4@lid", p4}}));

    // Pages that did not change still give their pairs.
    f.store->lid_to_phone.clear();
    f.identity->build_lid_to_phone_cache();
    EXPECT_EQ(f.store->lid_to_phone, (JidMap{{"2@lid", p2}, {"4@lid", p4}}));

    ChatRecord& two = **f.store->chats().find("2@lid");
    ChatRecord& x = **f.store->chats().find("x");
    // An added record, a key changed in place (and the page touched), a replaced page.
    two.messages->records().push_back(std::make_shared<Json>(msg_record("5@lid", "C", false, "5511900000005@c.us")));
    (*x.messages->records()[0])["key"]["remoteJidAlt"] = "6@lid";
    x.messages->touch();
    f.store->lid_to_phone.clear();
    f.identity->build_lid_to_phone_cache();
    EXPECT_EQ(f.store->lid_to_phone, (JidMap{{"2@lid", p2}, {"5@lid", "5511900000005@s.whatsapp.net"}, {"6@lid", p4}}));

    x.messages = std::make_shared<MessagePage>();
    f.store->put_chat("2@lid", chat_with("2@lid", {msg_record("7@lid", "D", false, p2)}));
    f.store->lid_to_phone.clear();
    f.identity->build_lid_to_phone_cache();
    EXPECT_EQ(f.store->lid_to_phone, (JidMap{{"7@lid", p2}}));
    EXPECT_EQ(f.store->phone_to_lid, (JidMap{{p2, "7@lid"}}));
}

TEST(ChatIdentity, AliasLookupLearnsPhoneAndName) {
    IdentityFixture f;
    f.api.reply("contact/pn-lid/10@lid", 200, R"({"lid": {"_serialized": "10@lid"}, "phoneNumber": {"_serialized": "5511900000010@c.us"}})");
    f.api.reply("contact/5511900000010@s.whatsapp.net", 200, R"({"response": {"pushname": "Duda"}})");
    f.identity->resolve_lid_jids_via_api({"10@lid", "not-an-alias"});
    EXPECT_EQ(f.store->lid_to_phone.at("10@lid"), "5511900000010@s.whatsapp.net");
    EXPECT_EQ((**f.store->contacts.find("10@lid"))["name"], "Duda");
    EXPECT_EQ((**f.store->contacts.find("5511900000010@s.whatsapp.net"))["pushName"], "Duda");
    EXPECT_EQ(f.store->presence_pushname_map.at("10@lid"), "Duda");
    EXPECT_TRUE(f.store->resolving_lids.empty());
    EXPECT_EQ(f.api.ops(), (std::vector<std::string>{"contact/pn-lid/10@lid", "contact/5511900000010@s.whatsapp.net"}));
    // Known now: not asked again.
    f.api.clear();
    f.identity->resolve_lid_jids_via_api({"10@lid"});
    EXPECT_TRUE(f.api.ops().empty());
}

TEST(ChatIdentity, UnansweredAliasIsNotAskedAgainAfterARestart) {
    IdentityFixture f;
    f.api.reply("contact/pn-lid/20@lid", 200, R"({})");
    f.api.reply("contact/20@lid", 200, R"({"response": {"name": "5511 9999-0000"}})");
    f.identity->resolve_lid_jids_via_api({"20@lid"});
    EXPECT_TRUE(f.store->unresolvable_lids.count("20@lid"));
    EXPECT_TRUE(f.store->unresolvable_names.count("20@lid"));
    f.open();
    EXPECT_TRUE(f.store->unresolvable_lids.count("20@lid"));
    f.api.clear();
    f.identity->resolve_lid_jids_via_api({"20@lid"});
    EXPECT_TRUE(f.api.ops().empty());
    // A pair learned later takes it out.
    f.identity->register_jid_mapping("20@lid", "5511900000020@s.whatsapp.net");
    EXPECT_FALSE(f.store->unresolvable_lids.count("20@lid"));
}

TEST(ChatIdentity, BatchResolutionTakesChatAliasesFirstInBatchesOf25) {
    IdentityFixture f;
    for (int i = 0; i < 40; ++i) f.store->put_chat("c" + std::to_string(100 + i) + "@lid", chat_with("x", {}));
    for (int i = 0; i < 20; ++i) f.store->contacts.set("a" + std::to_string(100 + i) + "@lid", make_record());
    f.store->contacts.set("c100@lid", make_record());  // also a chat: once
    std::vector<std::size_t> asked_at_checks;
    f.owner.link_up = [&] {
        asked_at_checks.push_back(f.api.count_prefix("contact/pn-lid/"));
        return true;
    };
    f.identity->start_background_lid_resolution();
    f.identity->wait_idle();
    // First the connection wait, then one check before each batch.
    EXPECT_EQ(asked_at_checks, (std::vector<std::size_t>{0, 0, 25, 50}));
    auto ops = f.api.ops();
    std::vector<std::string> pn;
    for (const auto& op : ops)
        if (op.rfind("contact/pn-lid/", 0) == 0) pn.push_back(op.substr(15));
    ASSERT_EQ(pn.size(), 60u);
    EXPECT_EQ(pn.front(), "c100@lid");
    EXPECT_EQ(pn[39], "c139@lid");
    EXPECT_EQ(pn[40], "a100@lid");
}

TEST(ChatIdentity, BatchResolutionWaitsForTheConnection) {
    IdentityFixture f;
    f.connected = false;
    f.identity->connect_checks = 3;
    f.store->put_chat("c1@lid", chat_with("c1@lid", {}));
    f.identity->start_background_lid_resolution();
    f.identity->wait_idle();
    EXPECT_TRUE(f.api.ops().empty());
}

TEST(ChatIdentity, MentionsAreLookedUpWithEncodedPaths) {
    IdentityFixture f;
    f.store->contacts.set("5511900000030@s.whatsapp.net", make_record(Json{{"name", "Contato sem nome"}}));
    f.store->contacts.set("5511900000031@s.whatsapp.net", make_record(Json{{"name", "Eva"}}));
    f.api.reply("contact/5511900000030@c.us", 200, R"({"response": {"name": "Fabi"}})");
    Json msg = msg_record("1203630@g.us", "M", false, "", "5511900000031@s.whatsapp.net");
    msg["message"] = {{"extendedTextMessage",
                       {{"text", "@a @b"},
                        {"contextInfo",
                         {{"mentionedJid", Json::array({"5511900000030@c.us", "5511900000031@s.whatsapp.net",
                                                        "40/../x?y@lid", 7, nullptr})}}}}}};
    f.identity->extract_lid_mapping(msg);
    f.identity->wait_idle();
    auto ops = f.api.ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "contact/pn-lid/40%2F..%2Fx%3Fy@lid"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "contact/5511900000030@c.us"), ops.end());
    for (const auto& op : ops) EXPECT_EQ(op.find("5511900000031"), std::string::npos) << op;
    EXPECT_EQ((**f.store->contacts.find("5511900000030@s.whatsapp.net"))["name"], "Fabi");
}

TEST(ChatIdentity, OwnAliasLookupCleansStalePairs) {
    IdentityFixture f;
    f.store->lid_to_phone["111@lid"] = "5511900000050@s.whatsapp.net";
    f.store->lid_to_phone["112@lid"] = kIdentityMe;
    f.store->rebuild_phone_to_lid();
    f.api.reply("contact/pn-lid/" + kIdentityMe, 200, R"({"lid": {"server": "lid", "user": "111", "_serialized": "111@lid"}, "phoneNumber": {"server": "c.us", "user": "5511900000000", "_serialized": "5511900000000@c.us"}, "contact": {"id": {"_serialized": "5511900000000@c.us"}}})");
    f.identity->resolve_self_lid();
    f.identity->wait_idle();
    EXPECT_EQ(f.identity->my_lid(), "111@lid");
    EXPECT_EQ(f.store->lid_to_phone.at("111@lid"), kIdentityMe);
    EXPECT_FALSE(f.store->lid_to_phone.count("112@lid"));
    EXPECT_EQ(f.store->phone_to_lid.at(kIdentityMe), "111@lid");
}

TEST(ChatIdentity, ServerFormsOfIdentifiers) {
    IdentityFixture f;
    f.store->lid_to_phone["60@lid"] = "5511900000060@s.whatsapp.net";
    f.store->rebuild_phone_to_lid();
    // A chat and a group message's author take the same form: a paired phone its alias.
    struct Case {
        std::string in, chat;
    } cases[] = {{"5511900000060@s.whatsapp.net", "60@lid"},
                 {"5511900000061@s.whatsapp.net", "5511900000061@c.us"},
                 {"5511900000061@c.us", "5511900000061@c.us"},
                 {"70@lid", "70@lid"},
                 {"1203630@g.us", "1203630@g.us"}};
    for (const auto& c : cases) {
        EXPECT_EQ(f.identity->server_chat_jid(c.in), c.chat) << c.in;
        const Json by = msg_record("1203630@g.us", "ABC", false, "", c.in);
        EXPECT_EQ(f.identity->serialized_message_id(by, "1203630@g.us"), "false_1203630@g.us_ABC_" + c.chat) << c.in;
    }
    Json rec = msg_record("1203630@g.us", "false_1203630@g.us_ABC_5511900000061@c.us", false, "",
                          "5511900000061@s.whatsapp.net");
    EXPECT_EQ(f.identity->serialized_message_id(rec, "1203630@g.us"), "false_1203630@g.us_ABC_5511900000061@c.us");
    // The library's own id keeps the author the library keyed it under, though the phone has an alias.
    Json keyed = msg_record("1203630@g.us", "false_1203630@g.us_ABD_5511900000060@c.us", false, "",
                            "5511900000060@s.whatsapp.net");
    EXPECT_EQ(f.identity->serialized_message_id(keyed, "1203630@g.us"), "false_1203630@g.us_ABD_5511900000060@c.us");
    Json mine = msg_record("5511900000060@s.whatsapp.net", "XYZ", true);
    EXPECT_EQ(f.identity->serialized_message_id(mine, "5511900000060@s.whatsapp.net"), "true_60@lid_XYZ");
    EXPECT_EQ(f.identity->serialized_message_id(Json::object(), "x"), "");
}

// contact/:phone reads its path without isLid: an alias of 14 characters or fewer is asked as the
// phone number of its digits, a stranger's. The peer answers so; such an alias is named from its
// pair look-up and never paired with that number.
TEST(ChatIdentity, AShortAliasIsNotAskedThroughTheContactPath) {
    const std::string alias = "12345678901234@lid";
    lumorel::test::TestPeer peer;
    lumorel::test::PeerControl control(peer);
    RestClient client(peer.base_url(), control.generate_token("s"));
    RestServerApi api(client);
    control.set_session("s", {{"status", "CONNECTED"}});
    control.seed({{"contacts", Json::array({{{"id", {{"_serialized", "12345678901234@c.us"}}}, {"name", "Estranho"}}})},
                  {"pnLid", {{alias, {{"lid", {{"_serialized", alias}}}, {"contact", {{"name", "Vera"}}}}}}}});
    IdentityFixture f;
    ChatIdentity identity(*f.store, &api, nullptr);
    identity.lookup_pause = std::chrono::milliseconds(0);
    identity.resolve_lid_jids_via_api({alias});
    EXPECT_FALSE(f.store->lid_to_phone.count(alias));
    ASSERT_TRUE(f.store->contacts.find(alias));
    EXPECT_EQ((**f.store->contacts.find(alias))["name"], "Vera");
    EXPECT_EQ(identity.get_contact_profile(alias), Json::object());
    EXPECT_FALSE(f.store->lid_to_phone.count(alias));
    for (const auto& r : control.requests())
        EXPECT_EQ(r.value("path", "").find("/contact/" + alias), std::string::npos) << r.dump();
}
