/*
 * Checks the tray tooltip from its data to its final text: unread_chats reads counts and names
 * from a store, tray_tooltip joins program name, offline mark, status and unread summary with " |
 * ", and the result is cut to 127 characters. The wording comes through a lookup function passed
 * in, here a small English table, so the expected texts are fixed. The last test covers
 * ClickGuard, which takes its times as arguments and so needs no real waiting.
 */
#include "present/tray_tooltip.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/json_text.hpp"
#include "core/phone.hpp"
#include "fake_store_owner.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::msg_record;
using lumorel::test::StoreDir;

namespace {

// An unknown key comes back as itself, so a text missing from this table shows up in the tooltip
// as its key and fails the comparison.
std::string en(const std::string& key) {
    static const std::map<std::string, std::string> texts = {
        {"tray_offline_mode", "Offline mode"},
        {"tray_no_unread", "No unread messages"},
        {"tray_unread_singular", "1 unread message from {names}"},
        {"tray_unread_plural", "{count} unread messages from {names}"},
        {"and", "and"}};
    auto it = texts.find(key);
    return it == texts.end() ? key : it->second;
}

// Counts code points, not bytes. The loop's own ++i moves on to the next character because
// next_utf8_code_point leaves i on the last byte of the one it read.
std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next_utf8_code_point(s, i);
    return n;
}

}  // namespace

TEST(TrayTooltip, NamesOfflineStatusAndSummary) {
    struct Case {
        bool offline;
        std::string status;
        std::vector<UnreadChat> unread;
        std::string expected;
    } cases[] = {
        {false, "", {}, "Lumorel | No unread messages"},
        {false, "", {{"Ana", 1}}, "Lumorel | 1 unread message from Ana"},
        {false, "", {{"Ana", 3}}, "Lumorel | 3 unread messages from Ana"},
        {false, "", {{"Ana", 2}, {"Bia", 1}}, "Lumorel | 3 unread messages from Ana and Bia"},
        {false, "", {{"Ana", 1}, {"Bia", 1}, {"Caio", 4}}, "Lumorel | 6 unread messages from Ana, Bia and Caio"},
        {false, "", {{"Ana", 1}, {"Bia", 1}, {"Caio", 1}, {"Duda", 1}},
         "Lumorel | 4 unread messages from Ana, Bia, Caio and Duda"},
        {true, "", {}, "Lumorel | Offline mode | No unread messages"},
        {false, "Sincronizando", {}, "Lumorel | Sincronizando | No unread messages"},
        {true, "Sincronizando", {{"Ana", 2}}, "Lumorel | Offline mode | Sincronizando | 2 unread messages from Ana"},
    };
    // The number shown is the sum over the chats: 1, 1 and 4 give 6. The singular text depends on
    // that sum and not on how many chats there are, so one chat with 3 messages gets the plural.
    // An empty status leaves out its separator too.
    for (const auto& c : cases) {
        EXPECT_EQ(tray_tooltip({"Lumorel", c.offline, c.status, c.unread}, en), c.expected);
    }
    EXPECT_EQ(join_names({}, "e"), "");
    EXPECT_EQ(join_names({"Ana", "Bia"}, "e"), "Ana e Bia");
}

TEST(TrayTooltip, CutAt127CharactersNotBytes) {
    // Two bytes for each accented letter: the cut counts characters, and never splits one.
    std::string accented;
    // Four characters in six bytes, a hundred times: 400 characters, far past the limit, with
    // two-byte letters all along the text.
    for (int i = 0; i < 100; ++i) accented += "ção ";
    const std::vector<std::string> names = {"Conceição Araújo", "Joaquim Gonçalves", "Inês Brandão",
                                            "Sebastião Magalhães", "Assunção Loureiro"};
    std::vector<UnreadChat> many;
    for (const auto& name : names) many.push_back({name, 2});
    struct Case {
        std::string status;
        std::vector<UnreadChat> unread;
    } cases[] = {{accented, {}}, {"", many}};
    for (const auto& c : cases) {
        const TrayState state{"Lumorel", true, c.status, c.unread};
        std::string full = "Lumorel | Offline mode";
        if (!c.status.empty()) full += " | " + c.status;
        full += " | " + (c.unread.empty() ? std::string("No unread messages")
                                          : "10 unread messages from " + join_names(names, "and"));
        // Guards the test itself: a full text within the limit would never be cut and the checks
        // below would prove nothing. The five names give 141 characters: 25 up to the summary, 24
        // for its wording and 92 for the joined names.
        ASSERT_GT(characters(full), 127u);
        const std::string text = tray_tooltip(state, en);
        EXPECT_EQ(characters(text), 127u);
        EXPECT_GT(text.size(), 127u) << "bytes";
        // A character split by the cut would leave invalid UTF-8, which sanitize_utf8 would
        // change.
        EXPECT_EQ(sanitize_utf8(text), text);
        // The result is a plain prefix of the full text, so no ellipsis takes up part of the 127.
        EXPECT_EQ(full.substr(0, text.size()), text);
    }
    EXPECT_EQ(first_characters("ção", 2), "çã");
    EXPECT_EQ(first_characters("ab", 5), "ab");
}

TEST(TrayTooltip, UnreadChatsInStoreOrderWithTheirNames) {
    StoreDir dir;
    lumorel::test::FakeStoreOwner owner;
    ChatStore store{owner, dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    // This contact has to win over the push name carried by the message in the same chat, added
    // first below.
    store.contacts.set("5511900000001@s.whatsapp.net", make_record({{"name", "Ana Contato"}}));
    auto add = [&](const ChatPtr& chat) { store.put_chat(chat->remote_jid(), chat); };
    auto named = [](ChatPtr chat, const char* field, const char* value) {
        chat->fields[field] = value;
        return chat;
    };
    // Each chat's name comes from the first source it has.
    add(chat_with("5511900000001@s.whatsapp.net", {msg_record("5511900000001@s.whatsapp.net", "a", false, "", "", "Ana Push")}, 2));
    add(chat_with("5511900000002@s.whatsapp.net", {msg_record("5511900000002@s.whatsapp.net", "b", false, "", "", "Bia Push")}, 1));
    // Nothing unread, so this chat must be missing from the result, like the one below that has no
    // count at all.
    add(chat_with("5511900000009@s.whatsapp.net", {}, 0));
    add(named(chat_with("120363000000000001@g.us", {}, 4), "name", "Grupo"));
    add(named(chat_with("700000000000001@lid", {}, 1), "pushName", "Caio Push"));
    // With no contact, chat name or push name, the phone number carried by the message is used,
    // formatted.
    add(chat_with("700000000000002@lid", {msg_record("700000000000002@lid", "d", false, "5511900000004@s.whatsapp.net")}, 1));
    // Nothing names this chat, so what is left is the part of its id before the "@".
    add(chat_with("700000000000003@lid", {}, 3));
    auto no_count = chat_from_json(Json{{"remoteJid", "5511900000005@s.whatsapp.net"}});
    add(no_count);

    const auto unread = unread_chats(store, names);
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& u : unread) got.emplace_back(u.name, u.count);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"Ana Contato", 2}, {"Bia Push", 1}, {"Grupo", 4}, {"Caio Push", 1},
        {format_number("5511900000004@s.whatsapp.net"), 1}, {"700000000000003", 3}};
    // Comparing vectors checks the order as well: chats come out in the order they were put in the
    // store.
    EXPECT_EQ(got, expected);
}

TEST(TrayTooltip, ClicksWithinFourTenthsOfASecondAreIgnored) {
    using namespace std::chrono_literals;
    struct Case {
        std::vector<std::chrono::milliseconds> at;
        int taken;
    } cases[] = {{{0ms}, 1}, {{0ms, 300ms}, 1}, {{0ms, 500ms}, 2}, {{0ms, 400ms}, 2}, {{0ms, 300ms, 600ms}, 2},
                 {{0ms, 399ms, 450ms}, 2}};
    for (const auto& c : cases) {
        ClickGuard guard;
        // The first click falls on the clock's epoch and must still be taken, so the guard can't
        // treat a default time point as an earlier click.
        const auto start = ClickGuard::Clock::time_point{};
        int taken = 0;
        // The wait runs from the last click taken, not from the last one seen. With clicks at 0,
        // 300 and 600 ms, 300 is refused and 600 is taken, being 600 ms after the first; measured
        // from 300 it would be refused. A gap of exactly 400 ms is enough.
        for (auto t : c.at) taken += guard.accept(start + t);
        EXPECT_EQ(taken, c.taken) << c.at.size() << " clicks, last at " << c.at.back().count();
    }
}
