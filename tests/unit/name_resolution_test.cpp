/*
 * Checks how a chat, a group participant or a message sender gets the name shown for it, and what
 * is given when no usable name is found. The `Names` fixture wires a store, an identity service
 * and a resolver together on a temporary folder, and the tests fill the store's contacts, alias
 * map and learnt names directly. Tables of identifiers and expected texts then go through the
 * resolver, so a row fixes which source wins over which. The free functions that judge a single
 * name or number are tested first, because the resolver tests use the same kinds of placeholder
 * and number-like names.
 */
#include "chat/name_resolution.hpp"

#include <gtest/gtest.h>

#include "core/phone.hpp"
#include "fake_store_owner.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::msg_record;
using lumorel::test::StoreDir;

namespace {

// Declaration order matters: the store is built from the owner and the folder, the identity from
// the store, and the resolver from both, so a member moved above one it uses would be given an
// object not yet constructed.
struct Names {
    StoreDir dir;
    lumorel::test::FakeStoreOwner owner = [] {
        lumorel::test::FakeStoreOwner o;
        // Translated texts come out as their key in angle brackets, so an expected
        // `<unknown_group>` shows that the resolver asked for that key, whatever the language
        // files say.
        o.translate = [](const std::string& k) { return "<" + k + ">"; };
        return o;
    }();
    ChatStore store{owner, dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};

    void contact(const std::string& jid, Json fields) { store.contacts.set(jid, make_record(std::move(fields))); }
};

// Lets the tables hold plain strings while still telling an absent name from an empty one, which
// would print as nothing.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

}  // namespace

TEST(NameTests, PlaceholdersDigitsAndUsableNames) {
    struct Case {
        std::string name;
        bool placeholder;
    } cases[] = {{"Contato sem nome", true}, {"UNNAMED user", true}, {"Unknown", true}, {"no name", true},
                 {"Desconhecido", true},     {"Unknowns", false},    {"Ana", false},    {"no names", false}};
    // The whole name has to match, whatever its case: "UNNAMED user" is a placeholder, but
    // "Unknowns" and "no names" are ordinary names because of one extra letter.
    for (const auto& c : cases) EXPECT_EQ(is_placeholder_name(c.name), c.placeholder) << c.name;
    EXPECT_TRUE(is_digits_only("123"));
    EXPECT_FALSE(is_digits_only(""));
    EXPECT_FALSE(is_digits_only("12a"));

    // The name is tried before the pushName, and a value is passed over when it is a placeholder,
    // blank, a phone number even with its punctuation, or not a string at all. So `5` with
    // pushName "Caio" gives "Caio" instead of throwing.
    struct Usable {
        Json contact;
        std::string expected;
    } usable[] = {{{{"name", "  Ana  "}}, "Ana"},
                  {{{"name", "Contato sem nome"}, {"pushName", "Bia"}}, "Bia"},
                  {{{"name", "unknown"}}, "<none>"},
                  {{{"name", "+55 11 98765-4321"}, {"pushName", "5511"}}, "<none>"},
                  {{{"name", 5}, {"pushName", "Caio"}}, "Caio"},
                  {{{"name", "   "}}, "<none>"},
                  {Json::object(), "<none>"}};
    for (const auto& u : usable) EXPECT_EQ(opt(usable_contact_name(u.contact)), u.expected) << u.contact.dump();

    // The alternative adds or drops the mobile 9 after 55 and the two-digit area code: 55 11 9
    // 87654321 and 55 11 87654321 give each other. Thirteen digits with an 8 in that place,
    // another country code, or another server part have no alternative.
    struct Alt {
        std::string in, out;
    } alts[] = {{"5511987654321@s.whatsapp.net", "551187654321@s.whatsapp.net"},
                {"551187654321@s.whatsapp.net", "5511987654321@s.whatsapp.net"},
                {"5511887654321@s.whatsapp.net", "<none>"},
                {"4411987654321@s.whatsapp.net", "<none>"},
                {"5511987654321@c.us", "<none>"},
                {"551187654321@lid", "<none>"}};
    for (const auto& a : alts) EXPECT_EQ(opt(brazilian_alternative(a.in)), a.out) << a.in;
}

TEST(NameResolution, ChatNamesByTheFormOfTheIdentifier) {
    Names n;
    n.contact("551187654321@s.whatsapp.net", {{"name", "Nove"}});
    n.contact("5511912345678@s.whatsapp.net", {{"name", "Treze"}});
    n.contact("5521900000001@c.us", {{"pushName", "Por CUs"}});
    n.contact("5521900000002@s.whatsapp.net", {{"name", "Contato sem nome"}, {"pushName", "Empurrado"}});
    n.contact("5521900000003@s.whatsapp.net", {{"name", "UNKNOWN"}});
    n.contact("5521900000004@s.whatsapp.net", {{"name", "+55 21 90000-0004"}});
    n.contact("5521900000005@s.whatsapp.net", {{"name", "Com Aparelho"}});
    n.contact("5521900000006@s.whatsapp.net", {{"name", "Pelo Telefone"}});
    n.contact("300@lid", {{"name", "Do Alias"}});
    n.store.lid_to_phone["200@lid"] = "5521900000006@s.whatsapp.net";
    n.store.lid_to_phone["300@lid"] = "5521900000007@s.whatsapp.net";
    // The alias map was filled directly, so the reverse map has to be built from it before a phone
    // can lead to its alias; the row for 5521900000007, named only under 300@lid, depends on it.
    n.store.rebuild_phone_to_lid();
    n.store.presence_pushname_map["5521900000008@s.whatsapp.net"] = " Aprendido ";
    // A learnt name is trimmed and refused when it is a number, here one with a space and a
    // hyphen.
    n.store.presence_pushname_map["5521900000009@s.whatsapp.net"] = "5521 9000-0009";
    n.store.presence_pushname_map["400@lid"] = "unknown";  // placeholders are not tested here

    // The chat's own name is a fallback for when the contact gives nothing usable: contact
    // "UNKNOWN" with chat name "Nome do Chat" gives the latter, while "desconhecido" is refused as
    // well. The `:7` device part is ignored in the lookup, and a group gets no contact name even
    // when the chat has one.
    struct Case {
        std::string jid, chat_name, expected;
    } cases[] = {
        {"5511987654321@s.whatsapp.net", "", "Nove"},  // 13 digits finds the 12-digit contact
        {"551112345678@s.whatsapp.net", "", "Treze"},  // 12 digits finds the 13-digit contact
        {"5511887654321@s.whatsapp.net", "", "<none>"},
        {"5521900000001@s.whatsapp.net", "", "Por CUs"},
        {"5521900000002@s.whatsapp.net", "", "Empurrado"},
        {"5521900000003@s.whatsapp.net", "", "<none>"},
        {"5521900000003@s.whatsapp.net", "Nome do Chat", "Nome do Chat"},
        {"5521900000003@s.whatsapp.net", "desconhecido", "<none>"},
        {"5521900000004@s.whatsapp.net", "", "<none>"},
        {"5521900000005:7@s.whatsapp.net", "", "Com Aparelho"},
        {"5521900000007@s.whatsapp.net", "", "Do Alias"},  // through the mapped alias
        {"5521900000008@s.whatsapp.net", "", "Aprendido"},
        {"5521900000009@s.whatsapp.net", "", "<none>"},
        {"5521900000006@c.us", "", "Pelo Telefone"},
        {"200@lid", "", "Pelo Telefone"},
        {"400@lid", "", "unknown"},
        {"500@lid", "", "<none>"},
        {"1203630@g.us", "Grupo", "<none>"},
        {"", "", "<none>"},
    };
    for (const auto& c : cases) {
        ChatRecord chat;
        // This chat is never put in the store, so the resolver has to work from the record's own
        // fields.
        chat.fields = {{"remoteJid", c.jid}, {"name", c.chat_name}};
        EXPECT_EQ(opt(n.names.resolve_contact_name(chat)), c.expected) << c.jid << " / " << c.chat_name;
    }
    // An unmapped alias chat finds its phone in its messages.
    auto alias_chat = chat_with("600@lid", {msg_record("600@lid", "A", false, "5521900000005@s.whatsapp.net")});
    EXPECT_EQ(opt(n.names.resolve_contact_name(*alias_chat)), "Com Aparelho");
}

TEST(NameResolution, NamesAndNumbersFoundInMessages) {
    Names n;
    auto chat = chat_with("5521900000010@s.whatsapp.net",
                          {msg_record("5521900000010@s.whatsapp.net", "A", true, "", "", "Eu Mesmo"),
                           msg_record("5521900000010@s.whatsapp.net", "B", false, "", "", "5521900000010"),
                           msg_record("5521900000010@s.whatsapp.net", "C", false, "", "", " Maria "),
                           msg_record("5521900000010@s.whatsapp.net", "D", false, "", "", "Outra")});
    // The user's own message and the one whose name is just digits are skipped, and the first name
    // left wins over "Outra". It comes back with its spaces, unlike a name taken from a contact.
    EXPECT_EQ(opt(n.names.find_name_through_messages(*chat)), " Maria ");
    EXPECT_EQ(opt(n.names.find_name_through_messages(*chat_with("1@g.us", {msg_record("1@g.us", "A", false, "", "", "X")}))),
              "<none>");
    EXPECT_EQ(opt(n.names.find_jid_through_messages(*chat)), format_number("5521900000010@s.whatsapp.net"));
    auto alias = chat_with("700@lid", {msg_record("700@lid", "A", true, "5521900000011@s.whatsapp.net"),
                                       msg_record("700@lid", "B"),
                                       msg_record("700@lid", "C", false, "5521900000012@s.whatsapp.net")});
    // Own message A is passed over although it carries a phone, and B carries none, so the number
    // comes from C.
    EXPECT_EQ(opt(n.names.find_jid_through_messages(*alias)), format_number("5521900000012@s.whatsapp.net"));
    EXPECT_EQ(opt(n.names.find_jid_through_messages(*chat_with("700@lid", {}))), "<none>");
}

TEST(NameResolution, ParticipantAndPreviewNames) {
    Names n;
    n.contact("5521900000020@s.whatsapp.net", {{"name", "+55 21 90000-0020"}});
    n.contact("5521900000021@c.us", {{"name", "123"}, {"pushName", "Via CUs"}});
    n.contact("5521900000022@s.whatsapp.net", {{"pushName", "Do Telefone"}});
    // The record's remoteJid is "x", so "Chat Nome" can be found only through the key the chat is
    // stored under.
    n.store.put_chat("5521900000023@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "x"}, {"name", "Chat Nome"}}));
    n.store.lid_to_phone["800@lid"] = "5521900000022@s.whatsapp.net";
    n.store.lid_to_phone["801@lid"] = "5521900000024@s.whatsapp.net";
    n.store.rebuild_phone_to_lid();
    n.store.presence_pushname_map["5521900000025@s.whatsapp.net"] = "Aprendida";

    // The two lookups differ on purpose in this table: the participant name accepts the "@c.us"
    // contact and the stored chat's name, where the preview shows the number. For 900@lid, which
    // has no phone, one gives the bare "900" and the other a translated text.
    struct Case {
        std::string jid, participant, preview;
    } cases[] = {
        {"5521900000020@s.whatsapp.net", "+55 21 90000-0020", format_number("5521900000020@s.whatsapp.net")},
        {"5521900000021@s.whatsapp.net", "Via CUs", format_number("5521900000021@s.whatsapp.net")},
        {"800@lid", "Do Telefone", "Do Telefone"},
        {"801@lid", format_number("5521900000024@s.whatsapp.net"), format_number("5521900000024@s.whatsapp.net")},
        {"900@lid", "900", "<unnamed_participant>"},
        {"5521900000023@s.whatsapp.net", "Chat Nome", format_number("5521900000023@s.whatsapp.net")},
        {"5521900000025@s.whatsapp.net", "Aprendida", "Aprendida"},
        {"1203630@g.us", "1203630", "<unknown_group>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(n.names.resolve_jid_name(c.jid), c.participant) << c.jid;
        EXPECT_EQ(n.names.preview_sender_from_jid(c.jid), c.preview) << c.jid;
    }
    EXPECT_EQ(n.names.preview_sender_from_jid(""), "");
}

TEST(NameResolution, ConversationTitlesAreReadUnderTheStoreLock) {
    Names n;
    const std::string ana = "5511987654321@s.whatsapp.net", lid = "123456789012345@lid";
    n.contact(ana, {{"name", "Ana Lima"}});
    n.store.lid_to_phone[lid] = "5511911112222@s.whatsapp.net";
    struct Case {
        Json chat;
        std::string title;
    };
    // The cases step down through the sources: saved contact, chat name, pushName, then the
    // formatted number, which for an alias is that of its mapped phone.
    for (const Case& c : {Case{{{"remoteJid", ana}, {"name", "Ana"}}, "Ana Lima"},
                          Case{{{"remoteJid", "5511933334444@s.whatsapp.net"}, {"name", "Bia"}}, "Bia"},
                          Case{{{"remoteJid", "5511933334444@s.whatsapp.net"}, {"pushName", "Bia P"}}, "Bia P"},
                          Case{{{"remoteJid", lid}}, "+55 11 91111-2222"},
                          Case{{{"remoteJid", "5511955556666@s.whatsapp.net"}}, "+55 11 95555-6666"}}) {
        auto chat = chat_from_json(c.chat);
        EXPECT_EQ(n.names.conversation_display_name(*chat), c.title) << c.chat.dump();
        EXPECT_TRUE(lumorel::test::waits_for_store_lock(n.store, [&] { return n.names.conversation_display_name(*chat); }));
    }
}
