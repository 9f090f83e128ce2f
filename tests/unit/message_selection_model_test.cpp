// What a selected message offers, as data: links, type controls, data text, most used
// reactions and the context menu.
#include <gtest/gtest.h>

#include "present/key_tables.hpp"
#include "present/message_selection_model.hpp"

using namespace lumorel;

namespace {

using Links = std::vector<std::string>;

// Builds the smallest record the tests need. The part is stored in the message under the same name
// as messageType, so the two agree: record_of("conversation", "oi") gives a message whose
// "conversation" is the bare string, while other types hold an object there.
Json record_of(const std::string& type, Json part, bool from_me = false) {
    Json message = Json::object();
    if (type == "conversation") message["conversation"] = part;
    else message[type] = std::move(part);
    return Json{{"key", {{"remoteJid", "5511911110001@s.whatsapp.net"}, {"fromMe", from_me}, {"id", "M1"}}},
                {"messageType", type},
                {"message", message}};
}

}  // namespace

TEST(MessageLinks, FoundStrippedAndOnce) {
    const std::vector<std::pair<std::string, Links>> cases = {
        {"", {}},
        {"sem links aqui", {}},
        {"veja (https://exemplo.com/a?b=1).", {"https://exemplo.com/a?b=1"}},
        {"fim: http://a.org/x\"]>'\\;:!?,", {"http://a.org/x"}},
        {"https://a.org e de novo https://a.org.", {"https://a.org"}},
        {"www.site.com.br, depois https://b.net", {"www.site.com.br", "https://b.net"}},
        {"https://um.com https://dois.com https://um.com", {"https://um.com", "https://dois.com"}},
        // Line breaks turned into spaces by the row text, or kept in the stored text.
        {"https://linha1.com https://linha2.com", {"https://linha1.com", "https://linha2.com"}},
        {"https://linha1.com\nhttps://linha2.com", {"https://linha1.com", "https://linha2.com"}},
        {"http://www.x.com", {"http://www.x.com"}},
        {"http:// www.y.com", {"www.y.com"}},
        {"https://!!! e www.", {"https://"}},
        {"ftp://a.com nada", {}},
        {"link\u00a0https://a.com\u00a0fim", {"https://a.com"}},
        {"olá https://ação.com.br/página!", {"https://ação.com.br/página"}},
    };
    for (const auto& [text, links] : cases) EXPECT_EQ(extract_links(text), links) << text;
}

TEST(MessageLinks, OpenedAsHttpOrNotAtAll) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://a.com/x", "https://a.com/x"},
        {"http://a.com", "http://a.com"},
        {"www.a.com/b", "http://www.a.com/b"},
        {"javascript:alert(1)", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [link, target] : cases) EXPECT_EQ(link_open_target(link), target) << link;
}

// Each row pairs a record and its cache state with the controls expected. Documents and plain
// videos swap between open with save_as (cached) and download (not cached). An image offers
// open_image and save_as in both states, so it never shows download.
TEST(MessageSelectionControls, PerTypeAndCache) {
    struct Case {
        Json record;
        bool cached;
        bool thumbnail;
        // An empty key means that no open control is offered.
        std::string open_key;
        bool save_as, download;
    };
    // The cached state changes nothing for a GIF video: the gifPlayback flag leaves it with the
    // thumbnail alone, like a sticker, although its type is still videoMessage.
    const std::vector<Case> cases = {
        {record_of("documentMessage", {{"fileName", "a.pdf"}}), true, false, "open", true, false},
        {record_of("documentMessage", {{"fileName", "a.pdf"}}), false, false, "", false, true},
        {record_of("imageMessage", Json::object()), false, true, "open_image", true, false},
        {record_of("imageMessage", Json::object()), true, true, "open_image", true, false},
        {record_of("stickerMessage", Json::object()), true, true, "", false, false},
        {record_of("videoMessage", Json::object()), true, true, "open", true, false},
        {record_of("videoMessage", Json::object()), false, true, "", false, true},
        {record_of("videoMessage", {{"gifPlayback", true}}), true, true, "", false, false},
        {record_of("videoMessage", {{"gifPlayback", true}}), false, true, "", false, false},
        {record_of("conversation", "oi"), true, false, "", false, false},
        {record_of("audioMessage", {{"seconds", 3}}), true, false, "", false, false},
    };
    for (const auto& c : cases) {
        const SelectionControls got = selection_controls(c.record, c.cached);
        // The dumped record and cache state identify the failing row, since several rows differ in
        // the cache state alone.
        const std::string what = c.record.dump() + (c.cached ? " cached" : "");
        EXPECT_EQ(got.thumbnail, c.thumbnail) << what;
        EXPECT_EQ(got.open_key, c.open_key) << what;
        EXPECT_EQ(got.save_as, c.save_as) << what;
        EXPECT_EQ(got.download, c.download) << what;
        EXPECT_TRUE(got.options.empty()) << what;
    }
    // Both conditions must hold: the type is videoMessage and the flag is true. A false flag, or
    // the flag on an image, does not count.
    EXPECT_TRUE(is_gif_video(record_of("videoMessage", {{"gifPlayback", true}})));
    EXPECT_FALSE(is_gif_video(record_of("videoMessage", {{"gifPlayback", false}})));
    EXPECT_FALSE(is_gif_video(record_of("imageMessage", {{"gifPlayback", true}})));
    EXPECT_TRUE(selection_controls(record_of("conversation", "oi"), false).text_type);
    // A record without messageType still counts as text here, its message holding a conversation.
    EXPECT_TRUE(selection_controls(Json{{"message", {{"conversation", "sem tipo"}}}}, false).text_type);
    EXPECT_TRUE(selection_controls(record_of("extendedTextMessage", {{"text", "x"}}), false).text_type);
}

// Button and list replies both end up in the same flat list of labels, in record order. Elements
// of the wrong JSON type are skipped without losing the valid ones after them.
TEST(MessageSelectionControls, OptionButtonsAndContactCard) {
    const Json buttons = record_of(
        "buttonsMessage", {{"buttons", Json::array({{{"buttonText", {{"displayText", "  Sim "}}}},
                                                    "não é um mapa",
                                                    {{"buttonText", {{"displayText", "   "}}}},
                                                    {{"buttonText", {{"displayText", "Não"}}}}})}});
    // Labels are trimmed before the emptiness check, so "  Sim " becomes "Sim" and the button
    // holding only blanks disappears.
    EXPECT_EQ(selection_controls(buttons, false).options, (std::vector<std::string>{"Sim", "Não"}));
    const Json list = record_of(
        "listMessage",
        {{"sections", Json::array({{{"rows", Json::array({{{"title", " Pizza "}}, 7, {{"title", ""}}})}},
                                   "texto",
                                   {{"title", "sem linhas"}},
                                   {{"rows", Json::array({{{"title", "Suco"}}})}}})}});
    // Rows of all sections are joined. The number 7, the empty title, the section that is a string
    // and the section without rows add nothing.
    EXPECT_EQ(selection_controls(list, false).options, (std::vector<std::string>{"Pizza", "Suco"}));

    // The waid digits and the visible number are the same here, so this checks that the card
    // reaches the parser; which of them wins is settled in the next test.
    const std::string card = "BEGIN:VCARD\nFN:Ana\nTEL;type=CELL;waid=5511911110001:+55 11 91111-0001\nEND:VCARD";
    EXPECT_EQ(selection_controls(record_of("contactMessage", {{"vcard", card}}), false).contact_jid,
              "5511911110001@s.whatsapp.net");
    EXPECT_EQ(selection_controls(record_of("contactMessage", {{"displayName", "x"}}), false).contact_jid,
              std::nullopt);
}

// Digits after waid= come first, and the first such entry wins: 123 beats both the visible "+1 5"
// and the later 999. When waid has no digits, the TEL value is reduced to its digits, so "+55 (11)
// 9111-0001" gives 551191110001. A TEL line without digits is passed over for the next one, and a
// card with no digits to use gives nullopt.
TEST(MessageSelectionControls, PersonOfAContactCard) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"TEL;waid=123:+1 5\nX;waid=999", "123@s.whatsapp.net"},
        {"waid=abc\nTEL;CELL:+55 (11) 9111-0001\nEND", "551191110001@s.whatsapp.net"},
        {"TEL:sem\nTEL;HOME:22 33", "2233@s.whatsapp.net"},
        {"TEL: - \nFIM", std::nullopt},
        {"FN:Ninguém", std::nullopt},
    };
    for (const auto& [vcard, jid] : cases) EXPECT_EQ(jid_from_vcard(vcard), jid) << vcard;
}

// The time and the status each take a line of their own, and an empty one drops its whole line,
// including the "Status: " label, so no trailing line break is left. Line breaks inside the
// message text are kept.
TEST(MessageDataText, LinesWithTimeAndStatusWhenThere) {
    EXPECT_EQ(message_data_text("Ana", "linha 1\nlinha 2", "12:30", "lida"), "Ana: linha 1\nlinha 2\n12:30\nStatus: lida");
    EXPECT_EQ(message_data_text("Ana", "oi", "", ""), "Ana: oi");
    EXPECT_EQ(message_data_text("You", "oi", "", "pending"), "You: oi\nStatus: pending");
    EXPECT_EQ(message_data_text("Ana", "oi", "09:00", ""), "Ana: oi\n09:00");
}

TEST(MostUsedReactions, TotalsHighestFirstTiesInFirstMetOrder) {
    // Rows are given as vectors of pairs because the order of messages and of emojis decides ties,
    // so it must be the order written in each case.
    auto map_of = [](std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::int64_t>>>> rows) {
        OrderedMap<ReactionCounts> map;
        for (auto& [id, counts] : rows) {
            ReactionCounts c;
            for (auto& [emoji, n] : counts) c.set(emoji, n);
            map.set(id, c);
        }
        return map;
    };
    using V = std::vector<std::string>;
    // No messages give an empty list, not placeholder emojis.
    EXPECT_EQ(most_used_reactions(map_of({})), V{});
    // The heart totals 1 + 1 = 2 and passes the thumb, which was met first but has only 1.
    EXPECT_EQ(most_used_reactions(map_of({{"A", {{"👍", 1}}}, {"B", {{"❤️", 1}}}, {"C", {{"❤️", 1}}}})),
              (V{"❤️", "👍"}));
    // Six emojis, all once: the first five met.
    EXPECT_EQ(most_used_reactions(map_of({{"A", {{"1", 1}, {"2", 1}, {"3", 1}}}, {"B", {{"4", 1}, {"5", 1}, {"6", 1}}}})),
              (V{"1", "2", "3", "4", "5"}));
    // Sums across messages; ties keep the first-met order; nothing counted for zero.
    EXPECT_EQ(most_used_reactions(map_of({{"A", {{"😂", 1}, {"🙏", 2}}}, {"B", {{"😂", 1}, {"😮", 2}, {"x", 0}}}})),
              (V{"😂", "🙏", "😮"}));
}

TEST(MessageMenu, EntriesInOrderWithTheirConditions) {
    // Flattens the menu to one string per entry, "-" for a separator and the shortcut after a tab,
    // so a single comparison checks keys, shortcuts, order and grouping together.
    auto keys = [](const std::vector<MessageMenuEntry>& menu) {
        std::vector<std::string> out;
        for (const auto& e : menu)
            out.push_back(e.kind == MessageMenuEntry::Kind::Separator ? "-" : e.key + (e.shortcut.empty() ? "" : "\t" + e.shortcut));
        return out;
    };
    using V = std::vector<std::string>;
    auto facts = [](const std::string& type) {
        MessageMenuFacts f;
        f.type = type;
        return f;
    };
    // Without the second argument the menu stops before replying, forwarding and deleting, entries
    // that appear once it is true.
    const MessageMenuFacts text = facts("conversation");
    EXPECT_EQ(keys(message_menu(text)), (V{"message_data\tAlt+Shift+D", "-", "copy_message_text\tCtrl+C",
                                           "show_msg_text\tAlt+C", "star_message\tCtrl+Shift+O"}));

    // A cached image offers copy_file in place of the text entries and gains a last group with
    // save_as. The reactions add a group at the top, which is left out when there are none.
    MessageMenuFacts image = facts("imageMessage");
    image.media_cached = true;
    image.reactions = {"❤️"};
    EXPECT_EQ(keys(message_menu(image)),
              (V{"most_used_reactions", "-", "message_data\tAlt+Shift+D", "-", "copy_file\tCtrl+C",
                 "star_message\tCtrl+Shift+O", "-", "save_as\tCtrl+Shift+S"}));
    // With the media no longer cached, save_as goes together with its separator, so star_message
    // is the last entry.
    image.media_cached = false;
    image.type = "documentMessage";
    EXPECT_EQ(keys(message_menu(image)).back(), "star_message\tCtrl+Shift+O");
    // Being cached is not enough: a sticker gets neither copy_file nor save_as.
    MessageMenuFacts sticker = facts("stickerMessage");
    sticker.media_cached = true;
    EXPECT_EQ(keys(message_menu(sticker)),
              (V{"message_data\tAlt+Shift+D", "-", "star_message\tCtrl+Shift+O"}));

    // Every entry, the later ones too: a group message of someone else, quoted, own-edit rules.
    MessageMenuFacts group = facts("extendedTextMessage");
    // These facts, together with the true argument below, bring in goto_quoted, reply_private and
    // converse_with. No edit_message is expected, as the message is not one's own.
    group.has_reply_context = group.group_chat = group.has_participant = true;
    EXPECT_EQ(keys(message_menu(group, true)),
              (V{"goto_quoted\tAlt+Shift+Q", "-", "message_data\tAlt+Shift+D", "-", "copy_message_text\tCtrl+C",
                 "reply_message\tAlt+R", "reply_private\tAlt+Shift+R", "converse_with\tAlt+Shift+V",
                 "react_to_message\tCtrl+Shift+R", "show_msg_text\tAlt+C", "forward_message\tCtrl+Shift+E",
                 "star_message\tCtrl+Shift+O", "-", "delete_message\tDelete"}));
    // Edit: own text sent less than three hours ago.
    auto has_edit = [&](std::int64_t age, bool from_me) {
        // Times are in seconds and the age is now minus timestamp. The limit of 3 * 3600 = 10800
        // is exclusive: 7200 may still be edited, while exactly 10800 may not. A message from
        // someone else is refused even at 60.
        MessageMenuFacts f = facts("conversation");
        f.from_me = from_me;
        f.timestamp = 1'000'000;
        f.now = 1'000'000 + age;
        for (const auto& e : message_menu(f, true))
            if (e.key == "edit_message") return true;
        return false;
    };
    EXPECT_TRUE(has_edit(7200, true));
    EXPECT_FALSE(has_edit(10801, true));
    EXPECT_FALSE(has_edit(10800, true));
    EXPECT_FALSE(has_edit(60, false));

    // Each entry carries the command the keyboard gives it.
    for (const auto& e : message_menu(group, true)) {
        // Separators carry no command, so only items are held to the rule.
        if (e.kind != MessageMenuEntry::Kind::Item) continue;
        ASSERT_TRUE(e.command.has_value()) << e.key;
    }
    const auto shown = message_menu(text);
    // Index 1 is the separator after message_data, which is why the checks go from 0 to 2.
    EXPECT_EQ(shown[0].command, ViewCommand{PanelCommand::MessageData});
    EXPECT_EQ(shown[2].command, ViewCommand{PanelCommand::CopyMessage});
    EXPECT_EQ(shown[3].command, ViewCommand{PanelCommand::ShowMessageText});
    EXPECT_EQ(shown[4].command, ViewCommand{PanelCommand::StarMessage});
}

// The text is returned as stored, with the mention "@5511" left as digits. An image caption does
// not count as stored text and gives an empty string.
TEST(MessageStoredText, TextTypesOnly) {
    EXPECT_EQ(stored_message_text(record_of("conversation", "olá @5511")), "olá @5511");
    EXPECT_EQ(stored_message_text(record_of("extendedTextMessage", {{"text", "com link"}})), "com link");
    EXPECT_EQ(stored_message_text(record_of("imageMessage", {{"caption", "x"}})), "");
}

// Each entry of a message's menu shows the key that runs its command on the message list.
TEST(MessageMenu, EntriesShowTheKeysOfTheirCommandsOnTheMessageList) {
    // A text and a media message are both tried because their menus differ, for example
    // show_msg_text against save_as.
    for (const char* type : {"conversation", "imageMessage"}) {
        MessageMenuFacts facts;
        facts.type = type;
        facts.has_reply_context = facts.group_chat = facts.from_me = facts.has_participant = facts.media_cached = true;
        // Equal times make the message zero seconds old, inside the limit for editing.
        facts.timestamp = facts.now = 1700000000;
        std::size_t keyed = 0;
        for (const MessageMenuEntry& e : message_menu(facts, true)) {
            if (e.kind != MessageMenuEntry::Kind::Item || e.shortcut.empty()) continue;
            ++keyed;
            std::optional<KeyChord> chord;
            // The menu holds only the shortcut's text, so the chord is found again by comparing
            // against the text of each chord in the table. A shortcut that no binding there
            // produces fails the assertion below.
            for (const auto& b : conversation_key_table())
                if (chord_text(b.chord) == e.shortcut) chord = b.chord;
            ASSERT_TRUE(chord) << e.shortcut;
            const auto got = resolve_key(*chord, KeyContext{FocusZone::OpenChat, false, false});
            ASSERT_TRUE(got) << e.shortcut;
            // The menu entry and the key table use different variant types, so the visit rewraps
            // the alternative held as a Command before comparing.
            EXPECT_EQ(got->command, std::visit([](auto c) { return Command{c}; }, *e.command)) << e.key;
        }
        // Entries without a shortcut are skipped above, so this minimum keeps the test from
        // passing on a menu that shows few or no keys.
        EXPECT_GE(keyed, 9u) << type;
    }
}
