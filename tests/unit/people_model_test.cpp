#include "present/people_model.hpp"

#include <gtest/gtest.h>

#include <map>

#include "chat/name_resolution.hpp"
#include "core/phone.hpp"
#include "present/message_rows.hpp"
#include "fake_store_owner.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::msg_record;
using lumorel::test::StoreDir;

namespace {

const std::string kPeopleAna = "5511911110001@s.whatsapp.net";
const std::string kPeopleBia = "5511911110002@s.whatsapp.net";

std::vector<std::string> names_of(const std::vector<PersonEntry>& entries) {
    std::vector<std::string> out;
    for (const PersonEntry& e : entries) out.push_back(e.name + " | " + e.jid + (e.chat ? " | chat" : ""));
    return out;
}

struct People {
    StoreDir dir;
    lumorel::test::FakeStoreOwner owner;
    ChatStore store{owner, dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};

    void chat(const std::string& jid, Json fields = Json::object(), std::vector<Json> records = {}) {
        ChatPtr c = chat_with(jid, std::move(records));
        for (auto& [k, v] : fields.items()) c->fields[k] = v;
        store.put_chat(jid, c);
    }
    void contact(const std::string& jid, Json fields) { store.contacts.set(jid, make_record(std::move(fields))); }
};

}  // namespace

TEST(PeopleModelTest, TypedNumbersNameAPhoneFromSevenDigits) {
    const struct {
        const char* typed;
        const char* jid;
    } cases[] = {
        {"+55 (11) 91111-0003", "5511911110003@s.whatsapp.net"},  // 13 digits among signs
        {"1234567", "1234567@s.whatsapp.net"},                    // seven: the fewest
        {"123456", ""},                                           // six
        {"12-34-56", ""},                                         // six among hyphens
        {"Ana", ""},
        {"", ""},
        // Letters, of any script, make a text no number, whatever digits it holds.
        {"ana 1234567", ""},
        {"5511abc911110001", ""},
        {"55 11 Ж 91111-0001", ""},
        {"+55.11.91111.0003", "5511911110003@s.whatsapp.net"},  // signs are no letters
        // Digits of other scripts are digits: Arabic-Indic, Persian, Devanagari, fullwidth.
        {"+٥٥ ١١ ٩١١١١-٠٠٠٣", "5511911110003@s.whatsapp.net"},
        {"۵۵۱۱۹۱۱۱۱۰۰۰۳", "5511911110003@s.whatsapp.net"},
        {"५५ ११ ९११११ ०००३", "5511911110003@s.whatsapp.net"},
        {"(５５) １１ ９１１１１-０００３", "5511911110003@s.whatsapp.net"},
        {"५५ ११ क ९११११ ०००३", ""},  // a Devanagari letter among them
    };
    for (const auto& c : cases) EXPECT_EQ(typed_phone_jid(c.typed), c.jid) << c.typed;
    for (const char* text : {"a", "5511abc", "Élio", "Ж"}) EXPECT_TRUE(has_letters(text)) << text;
    for (const char* text : {"", "+55 (11) 91111-0003", "#*., /", "\xC2\xA0", "(５５) １１ ９１１１１-０００３"}) EXPECT_FALSE(has_letters(text)) << text;
    EXPECT_EQ(phone_digits("+55 (11) 9-8"), "551198");
    EXPECT_EQ(phone_digits("+٥٥ ١١ ٩١١١١-٠٠٠٣"), "5511911110003");
    EXPECT_EQ(contact_full_name("  Ana ", " Souza "), "Ana Souza");
    EXPECT_EQ(contact_full_name("Ana", ""), "Ana") << "no trailing space without a surname";
    EXPECT_EQ(contact_full_name("Ana", "   "), "Ana");
}

TEST(PeopleModelTest, TheSearchListsChatsThenContactsThenTheTypedNumber) {
    const std::vector<PersonEntry> chats = {{"Ana Souza", kPeopleAna, std::make_shared<ChatRecord>()},
                                            {"Bia", kPeopleBia, std::make_shared<ChatRecord>()}};
    const std::vector<PersonEntry> contacts = {{"Ana Contato", kPeopleAna, nullptr},   // same as a chat: the chat's row
                                               {"Anabela", "5521977770001@s.whatsapp.net", nullptr},
                                               {"Élio", "5531966660001@s.whatsapp.net", nullptr}};
    const struct {
        const char* query;
        std::vector<std::string> rows;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"ana", {"Ana Souza | " + kPeopleAna + " | chat", "Anabela | 5521977770001@s.whatsapp.net"}},
        {" ANA ", {"Ana Souza | " + kPeopleAna + " | chat", "Anabela | 5521977770001@s.whatsapp.net"}},
        {"élio", {"Élio | 5531966660001@s.whatsapp.net"}},  // letters beyond ASCII in lower case
        {"ÉLIO", {"Élio | 5531966660001@s.whatsapp.net"}},
        // The formatted number is searched too; a typed number already listed is not repeated.
        {"-0002", {"Bia | " + kPeopleBia + " | chat"}},
        // Nine digits: also a number of their own (no country code is added).
        {"91111-0002", {"Bia | " + kPeopleBia + " | chat", format_number("911110002") + " | 911110002@s.whatsapp.net"}},
        // Bare digits are not the formatted number: the typed number's row (it opens the stored chat).
        {"5511911110002", {"+55 11 91111-0002 | " + kPeopleBia}},
        // Thirteen digits written with a plus, spaces, parentheses and a hyphen: one row, the number.
        {"+55 (11) 91111-0003", {format_number("5511911110003") + " | 5511911110003@s.whatsapp.net"}},
        {"123456", {}},  // six digits matching nothing
        {"zzz", {}},
        {"5511abc911110002", {}},  // letters among Bia's digits: no number, not hers
        // Bia's number in Arabic-Indic digits, then her formatted number's end in fullwidth ones.
        {"٥٥١١٩١١١١٠٠٠٢", {"+55 11 91111-0002 | " + kPeopleBia}},
        {"-０００２", {"Bia | " + kPeopleBia + " | chat"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names_of(search_people(c.query, chats, contacts)), c.rows) << c.query;
}

TEST(PeopleModelTest, GroupNumbersSendPhonesAndLeaveUnmappedAliasesOut) {
    const JidMap lid_to_phone = {{"777@lid", kPeopleBia}, {"999@lid", "999@lid"}};
    const struct {
        std::vector<std::string> chosen;
        const char* extra;
        std::vector<std::string> numbers, left_out, refused;
    } cases[] = {
        {{kPeopleAna}, "", {"5511911110001"}, {}, {}},
        // A mapped alias goes as its phone, an unmapped one (or one mapped to an alias) is left out.
        {{"777@lid", "888@lid", "999@lid"}, "", {"5511911110002"}, {"888@lid", "999@lid"}, {}},
        {{"5511911110001:12@s.whatsapp.net"}, "", {"5511911110001"}, {}, {}},  // device part dropped
        // Extra numbers at commas and line breaks; pieces under seven digits dropped; repeats once.
        {{}, "+55 11 91111-0003, 123456", {"5511911110003"}, {}, {}},
        {{kPeopleAna}, "5511911110001\n5511911110004\r\n55 11 91111 0005,", {"5511911110001", "5511911110004", "5511911110005"}, {}, {}},
        {{"777@lid"}, "(55) 11 91111-0002", {"5511911110002"}, {}, {}},
        {{}, "", {}, {}, {}},
        // A piece with letters is refused as typed (trimmed), not read as the digits it holds.
        {{kPeopleAna}, " 5511abc911110002 ,5511911110004,\nAna", {"5511911110001", "5511911110004"}, {},
         {"5511abc911110002", "Ana"}},
        {{}, "५५ ११ ९११११ ०००३, ５５１１９１１１１０００４", {"5511911110003", "5511911110004"}, {}, {}},  // digits of other scripts
    };
    for (const auto& c : cases) {
        const GroupNumbers got = group_numbers(c.chosen, c.extra, lid_to_phone);
        EXPECT_EQ(got.numbers, c.numbers) << c.extra;
        EXPECT_EQ(got.left_out, c.left_out) << c.extra;
        EXPECT_EQ(got.refused, c.refused) << c.extra;
    }
}

TEST(PeopleModelTest, TheDialogsRowsComeFromTheStoreInItsOrder) {
    People p;
    p.chat(kPeopleAna, {{"pushName", "Aninha"}});
    p.chat("5511911110009@s.whatsapp.net", {}, {msg_record("5511911110009@s.whatsapp.net", "M1", false, "", "", "Caio")});
    p.chat("5511911110008@s.whatsapp.net");
    p.chat("120363000000001@g.us", {{"pushName", "Família"}});
    p.chat("120363000000002@g.us");
    p.chat("status@broadcast");
    p.chat("777@lid", {{"pushName", "Dora"}});
    p.contact(kPeopleAna, {{"name", "Ana"}, {"pushName", "Aninha"}});
    p.contact(kPeopleBia, {{"pushName", "Bia"}});
    p.contact("5511911110007@s.whatsapp.net", Json::object());
    p.contact("120363000000001@g.us", {{"name", "Família"}});
    // Eli's chat is under his phone, his contact under his alias.
    p.chat("5511911110006@s.whatsapp.net");
    p.contact("999@lid", {{"name", "Eli"}});
    p.store.lid_to_phone["999@lid"] = "5511911110006@s.whatsapp.net";
    p.store.rebuild_phone_to_lid();

    EXPECT_EQ(names_of(chat_entries(p.store, p.names)),
              (std::vector<std::string>{"Ana | " + kPeopleAna + " | chat",
                                        "Caio | 5511911110009@s.whatsapp.net | chat",
                                        format_number("5511911110008") + " | 5511911110008@s.whatsapp.net | chat",
                                        "Família | 120363000000001@g.us | chat",
                                        format_number("120363000000002@g.us") + " | 120363000000002@g.us | chat",
                                        format_number("status@broadcast") + " | status@broadcast | chat",
                                        "Dora | 777@lid | chat",
                                        "Eli | 5511911110006@s.whatsapp.net | chat"}));
    EXPECT_EQ(names_of(contact_entries(p.store)),
              (std::vector<std::string>{"Ana | " + kPeopleAna, "Bia | " + kPeopleBia,
                                        format_number("5511911110007") + " | 5511911110007@s.whatsapp.net",
                                        "Família | 120363000000001@g.us", "Eli | 999@lid"}));
    EXPECT_EQ(names_of(group_candidates(p.store, p.names)),
              (std::vector<std::string>{"Ana | " + kPeopleAna + " | chat",
                                        "5511911110009@s.whatsapp.net | 5511911110009@s.whatsapp.net | chat",
                                        "5511911110008@s.whatsapp.net | 5511911110008@s.whatsapp.net | chat",
                                        "Dora | 777@lid | chat",
                                        "Eli | 5511911110006@s.whatsapp.net | chat"}));
    EXPECT_EQ(names_of(member_candidates(p.store)),
              (std::vector<std::string>{"Ana | " + kPeopleAna, "Bia | " + kPeopleBia,
                                        format_number("5511911110007") + " | 5511911110007@s.whatsapp.net",
                                        "Eli | 999@lid"}));
    // The group's members are not offered: Ana by her "@c.us" form, Eli by the phone his alias is
    // mapped to, the own account (no contact) as an alias.
    const auto members = group_member_ids(Json{
        {"participants", Json::array({{{"id", "5511911110001@c.us"}, {"isAdmin", false}},
                                      {{"id", {{"_serialized", "5511911110006@c.us"}}}, {"isAdmin", true}},
                                      {{"id", "123456789012345@lid"}}})}});
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, (std::vector<std::string>{"5511911110001@c.us", "5511911110006@c.us", "123456789012345@lid"}));
    EXPECT_EQ(names_of(member_candidates(p.store, *members)),
              (std::vector<std::string>{"Bia | " + kPeopleBia,
                                        format_number("5511911110007") + " | 5511911110007@s.whatsapp.net"}));
    // An alias member is Eli, whose contact is under his phone.
    p.contact("5511911110006@s.whatsapp.net", {{"name", "Eli Celular"}});
    EXPECT_EQ(names_of(member_candidates(p.store, {"999@lid", kPeopleBia})),
              (std::vector<std::string>{"Ana | " + kPeopleAna,
                                        format_number("5511911110007") + " | 5511911110007@s.whatsapp.net"}));
    p.store.contacts.erase("5511911110006@s.whatsapp.net");
    EXPECT_FALSE(group_member_ids(Json::object()));
    EXPECT_FALSE(group_member_ids(Json{{"participants", nullptr}}));
    EXPECT_EQ(names_of(group_entries(p.store, p.names, {"120363000000002@g.us"})),
              (std::vector<std::string>{"Família | 120363000000001@g.us | chat"}));
    EXPECT_EQ(names_of(group_entries(p.store, p.names, {})).back(),
              "120363000000002 | 120363000000002@g.us | chat");
    EXPECT_TRUE(lumorel::test::waits_for_store_lock(p.store, [&] { chat_entries(p.store, p.names); }));
    EXPECT_TRUE(lumorel::test::waits_for_store_lock(p.store, [&] { group_candidates(p.store, p.names); }));
}

// A contact card names a phone: each person once, an alias under the phone it is mapped to, an
// alias whose phone is not known left out.
TEST(PeopleModelTest, CardContactsListEachPersonOnceUnderAPhone) {
    People p;
    p.contact("111@lid", {{"name", "Ana (alias)"}});
    p.contact(kPeopleAna, {{"name", "Ana"}, {"remoteJid", "111@lid"}});
    p.contact("222@lid", {{"name", "Bia"}});
    p.contact("333@lid", {{"name", "Caio"}});
    p.contact("444@lid", {{"name", "Bia again"}});
    p.contact("120363000000001@g.us", {{"name", "Família"}});
    p.store.lid_to_phone = {{"111@lid", kPeopleAna}, {"222@lid", kPeopleBia}, {"444@lid", kPeopleBia}};
    p.store.rebuild_phone_to_lid();
    std::vector<std::string> rows;
    for (const auto& [key, record] : card_contacts(p.store)) rows.push_back(key + " " + json_str(record, "name"));
    EXPECT_EQ(rows,
              (std::vector<std::string>{kPeopleAna + " Ana", kPeopleBia + " Bia", "120363000000001@g.us Família"}));
    EXPECT_TRUE(lumorel::test::waits_for_store_lock(p.store, [&] { card_contacts(p.store); }));
}

TEST(PeopleModelTest, AnAdditionTellsWhoWasAddedAndWhyTheOthersWereNot) {
    struct KeyTexts final : Texts {
        std::string t(std::string_view key) const override {
            if (key == "member_added") return "added: {names}";
            if (key == "member_not_added") return "not added: {names}";
            if (key == "member_refused") return "refused {code}";
            if (key == "member_failed") return "failed {error}";
            return std::string(key);
        }
    } texts;
    const std::map<std::string, std::string> names = {{"a", "Ana"}, {"b", "Bia"}, {"c", "Caio"}, {"d", "Dora"},
                                                      {"e", "Eli"}, {"f", "Fábio"}, {"g", "Gil"}, {"h", "Hugo"}};
    auto name_of = [&names](const std::string& jid) {
        auto it = names.find(jid);
        return it == names.end() ? std::string() : it->second;
    };
    using O = MemberAddOutcome;
    const std::vector<MemberAddition> mixed = {
        {"a", O::Added, 200, ""},          {"b", O::AlreadyMember, 409, ""}, {"c", O::Restricted, 403, ""},
        {"d", O::AwaitingApproval, 421, ""}, {"e", O::Refused, 408, ""},     {"f", O::Refused, 0, ""},
        {"g", O::NotOnWhatsApp, 0, ""},    {"h", O::PhoneUnknown, 0, ""},  {"5511911110009@c.us", O::Added, 200, ""}};
    EXPECT_EQ(member_additions_text(mixed, name_of, texts),
              "added: Ana, " + format_number("5511911110009@c.us") +
                  "\nnot added: Bia (member_already); Caio (member_restricted); Dora (member_approval); Eli (refused "
                  "408); Fábio (member_no_answer); Gil (member_not_found); Hugo (member_no_phone)");
    EXPECT_FALSE(member_additions_any_failed(mixed));
    // Nobody added: no line of those added.
    const std::vector<MemberAddition> none = {{"b", O::AlreadyMember, 409, ""}, {"a", O::Failed, 0, "HTTP 500"}};
    EXPECT_EQ(member_additions_text(none, name_of, texts), "not added: Bia (member_already); Ana (failed HTTP 500)");
    EXPECT_TRUE(member_additions_any_failed(none));
    EXPECT_FALSE(member_additions_all_failed(none));
    EXPECT_TRUE(member_additions_all_failed({{"a", O::Failed, 0, "x"}}));
    EXPECT_FALSE(member_additions_all_failed({}));
}
