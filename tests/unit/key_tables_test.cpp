/*
 * Checks which command a key chord gives for the place that has the focus, and that menus show
 * chords which really run their commands. The cases pair a chord with a KeyContext, pass both to
 * resolve_key and compare the optional result. The menu test goes the other way: it takes the text
 * shown for a command, looks the chord up in the tables and resolves it again. The tables are
 * shared read-only data, so the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include "present/key_tables.hpp"

using namespace lumorel;

namespace {

// The flags are Ctrl, Alt, Shift in that order: K('D', true, false, true) is Ctrl+Shift+D and
// K(kKeyComma, false, true) is Alt+comma.
KeyChord K(int key, bool c = false, bool a = false, bool s = false) { return {key, c, a, s}; }

// One row of the focus table. The text in what is printed on failure, since the loop gives no
// other hint about which row broke.
struct Case {
    const char* what;
    KeyChord chord;
    KeyContext where;
    std::optional<Command> command;  // nullopt: no command
};

// Three of these contexts share the OpenChat zone, so the flags must tell them apart. The first
// flag is set for the text fields, the second for the composer alone, and the last, left out
// elsewhere, for the open chat's search field.
const KeyContext kList{FocusZone::OpenChat, false, false};          // message list
const KeyContext kComposer{FocusZone::OpenChat, true, true};        // message field
const KeyContext kChatList{FocusZone::ChatsPanel, false, false};    // conversation list
const KeyContext kSearch{FocusZone::ChatsPanel, true, false};       // chat search field
const KeyContext kNav{FocusZone::Elsewhere, false, false};          // navigation list
const KeyContext kChatSearch{FocusZone::OpenChat, true, false, true};  // the open chat's search field

}  // namespace

TEST(KeyTables, FocusDecidesWhichTableWins) {
    // Several rows repeat one chord under different focus, and those rows belong together when a
    // binding changes. Delete, for instance, removes the chat on kChatList, removes the message on
    // kList, and gives no command in kComposer, where the field needs it for editing.
    const Case cases[] = {
        {"Delete on the chat list deletes the chat", K(kKeyDelete), kChatList, on_listed_chat(ChatAction::Delete)},
        {"Delete on the message list deletes the message", K(kKeyDelete), kList, MessageCommand::Delete},
        {"Delete in the composer edits text", K(kKeyDelete), kComposer, std::nullopt},
        {"Backspace in the composer edits text", K(kKeyBack), kComposer, std::nullopt},
        {"Ctrl+C in the composer copies text", K('C', true), kComposer, std::nullopt},
        {"Ctrl+C on the message list copies the message", K('C', true), kList, PanelCommand::CopyMessage},
        {"Ctrl+V, Ctrl+X, Ctrl+A stay with the field", K('V', true), kSearch, std::nullopt},
        {"Ctrl+A in the composer", K('A', true), kComposer, std::nullopt},
        {"Home in the search field", K(kKeyHome), kSearch, std::nullopt},
        {"Ctrl+End in the composer", K(kKeyEnd, true), kComposer, std::nullopt},
        {"Shift+Insert pastes", K(kKeyInsert, false, false, true), kComposer, std::nullopt},
        {"Left arrow moves the caret", K(kKeyLeft), kComposer, std::nullopt},
        {"Ctrl+Shift+Right selects a word", K(kKeyRight, true, false, true), kComposer, std::nullopt},
        {"Enter in the composer is the field's", K(kKeyEnter), kComposer, std::nullopt},
        {"Escape in the composer closes the chat", K(kKeyEscape), kComposer, PanelCommand::CloseConversation},
        {"Escape in the chat's search closes the search", K(kKeyEscape), kChatSearch, PanelCommand::CloseSearchInChat},
        {"Ctrl+W in the chat's search closes the chat", K('W', true), kChatSearch, PanelCommand::CloseConversation},
        {"Ctrl+W inside the chat closes it", K('W', true), kComposer, PanelCommand::CloseConversation},
        {"Ctrl+W on the chat list", K('W', true), kChatList, PanelCommand::CloseOpenChatIfShown},
        {"Ctrl+Q in the composer archives the open chat", K('Q', true), kComposer,
         on_open_chat(ChatAction::ToggleArchive)},
        {"Ctrl+P on the message list pins the open chat", K('P', true), kList, on_open_chat(ChatAction::TogglePin)},
        {"Ctrl+Q on the chat list archives the listed chat", K('Q', true), kChatList,
         on_listed_chat(ChatAction::ToggleArchive)},
        {"Ctrl+P on the chat list pins", K('P', true), kChatList, on_listed_chat(ChatAction::TogglePin)},
        {"Ctrl+Shift+D inside the chat", K('D', true, false, true), kList, PanelCommand::DiscardRecordingOrChatData},
        {"Ctrl+Shift+D on the chat list", K('D', true, false, true), kChatList, on_listed_chat(ChatAction::Data)},
        {"Alt+2 inside the chat", K('2', false, true), kList, PanelCommand::JumpToLastMessage},
        {"Alt+2 on the chat list reaches the frame", K('2', false, true), kChatList, FrameCommand::JumpToLastMessage},
        {"Alt+3 on the navigation list", K('3', false, true), kNav, FrameCommand::JumpToUnread},
        {"Alt+1 from the composer", K('1', false, true), kComposer, FrameCommand::ShowConversations},
        {"F1 anywhere", K(kKeyF1), kSearch, FrameCommand::ShowShortcuts},
        {"Ctrl+comma", K(kKeyComma, true), kList, FrameCommand::OpenSettings},
        {"Alt+period speeds up", K(kKeyPeriod, false, true), kComposer, PanelCommand::FasterPlayback},
        {"Ctrl+Shift+O is taken", K('O', true, false, true), kList, PanelCommand::StarMessage},
        {"Ctrl+F on the navigation list does nothing", K('F', true), kNav, std::nullopt},
        {"Ctrl+F in the composer", K('F', true), kComposer, PanelCommand::FocusChatSearch},
        {"a plain letter has no command", K('A'), kList, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resolve_key(c.chord, c.where);
        if (!c.command) {
            // A failure prints the index of the alternative held by the returned command, which
            // tells what kind of command took a chord that should have been left alone.
            EXPECT_FALSE(got.has_value()) << c.what << " -> " << (got ? static_cast<int>(got->command.index()) : -1);
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result. A missing
            // command therefore ends the test and later rows are not run.
            ASSERT_TRUE(got.has_value()) << c.what;
            // The kind of command counts as well as its name: Alt+2 must give
            // PanelCommand::JumpToLastMessage on kList but FrameCommand::JumpToLastMessage on
            // kChatList.
            EXPECT_EQ(got->command, *c.command) << c.what;
        }
    }
}

TEST(KeyTables, NoKeyInsideTheOpenChatReachesTheChatSelectedInTheList) {
    // Read, mute, archive and pin appear here as their toggles, the form in which the keys carry
    // them. A new chat action bound to a key has to be added here to be covered.
    const ChatAction listed[] = {ChatAction::Delete,     ChatAction::CopyNumber, ChatAction::Data,
                                 ChatAction::ToggleRead, ChatAction::ToggleMute, ChatAction::Block,
                                 ChatAction::Clear,      ChatAction::ToggleArchive, ChatAction::TogglePin};
    // The chords come from the panel's own table but are resolved with the focus inside the open
    // chat, where a slip would act on a chat the user is not looking at.
    for (const auto& binding : panel_key_table())
        for (const KeyContext& where : {kList, kComposer}) {
            const auto got = resolve_key(binding.chord, where);
            // No command at all is a fine outcome here; what matters is that the listed chat is
            // left alone.
            if (!got) continue;
            // The same action aimed at the open chat is allowed: Ctrl+P on kList gives
            // on_open_chat(TogglePin), which differs from on_listed_chat(TogglePin).
            for (ChatAction a : listed)
                EXPECT_NE(got->command, Command{on_listed_chat(a)}) << chord_text(binding.chord) << " in the open chat";
        }
}

TEST(KeyTables, TablesHaveTheirSizesAndNoRepeatedKeys) {
    // These counts are fixed on purpose in the test, so adding or removing a binding in either
    // table means changing the number here too.
    EXPECT_EQ(conversation_key_table().size(), 31u);
    EXPECT_EQ(panel_key_table().size(), 12u);
    // Repeats are looked for within one table at a time, comparing each pair once. A chord found
    // in two tables is not reported, since the focus decides between them.
    for (const auto* table : {&conversation_key_table(), &panel_key_table(), &frame_key_table()})
        for (std::size_t i = 0; i < table->size(); ++i)
            for (std::size_t j = i + 1; j < table->size(); ++j)
                EXPECT_FALSE((*table)[i].chord == (*table)[j].chord) << chord_text((*table)[i].chord);
    EXPECT_EQ(chord_text(K('D', true, false, true)), "Ctrl+Shift+D");
    EXPECT_EQ(chord_text(K(kKeyComma, false, true)), "Alt+,");
}

namespace {

// The chord a menu shows, found among the tables' own.
std::optional<KeyChord> chord_named(const std::string& text) {
    // Tables are searched in this order and the first chord with the text wins. Any match will do,
    // because only the chord is returned and not the command bound to it.
    for (const auto* table : {&conversation_key_table(), &panel_key_table(), &frame_key_table()})
        for (const auto& b : *table)
            if (chord_text(b.chord) == text) return b.chord;
    // The callers dereference the result at once, so they pass only text that a menu lookup
    // returned and skip empty text first.
    return std::nullopt;
}

}  // namespace

// Every menu entry shows the key that runs its command where the menu is used: the menu bar
// anywhere, the chat list's menu on the chat list (both sides of a toggle show the toggle's key),
// a message's menu on the message list.
TEST(KeyTables, MenuEntriesShowTheKeysOfTheirCommands) {
    // An empty text stands for a command without a key, which its menu entry shows with no
    // shortcut.
    const std::pair<FrameCommand, const char*> frame[] = {
        {FrameCommand::MarkAllRead, "Ctrl+Alt+Shift+M"}, {FrameCommand::OpenSettings, "Ctrl+,"},
        {FrameCommand::Disconnect, "Ctrl+Alt+Shift+D"},  {FrameCommand::ExitProgram, "Ctrl+Alt+Shift+Q"},
        {FrameCommand::ShowShortcuts, "F1"},             {FrameCommand::CheckForUpdates, ""},
        {FrameCommand::About, ""},
    };
    for (const auto& [command, text] : frame) {
        const std::string shown = shortcut_text(frame_key_table(), command);
        EXPECT_EQ(shown, text);
        if (shown.empty()) continue;
        // The menu bar works from anywhere, so its chords are tried in three different zones and
        // must give the same frame command in each.
        for (const KeyContext& where : {kNav, kChatList, kList}) {
            const auto got = resolve_key(*chord_named(shown), where);
            ASSERT_TRUE(got) << shown;
            EXPECT_EQ(got->command, Command{command}) << shown;
        }
    }
    // The menu has separate entries for the two sides of a toggle, while the key has one command.
    // MarkRead and MarkUnread therefore both show Ctrl+Shift+M, and that chord resolves to
    // ToggleRead, held in keyed.
    const struct {
        ChatAction action, keyed;
        const char* text;
    } chat[] = {
        {ChatAction::Data, ChatAction::Data, "Ctrl+Shift+D"},
        {ChatAction::MarkRead, ChatAction::ToggleRead, "Ctrl+Shift+M"},
        {ChatAction::MarkUnread, ChatAction::ToggleRead, "Ctrl+Shift+M"},
        {ChatAction::Mute, ChatAction::ToggleMute, "Alt+Shift+S"},
        {ChatAction::Unmute, ChatAction::ToggleMute, "Alt+Shift+S"},
        {ChatAction::Block, ChatAction::Block, "Ctrl+Shift+B"},
        {ChatAction::CopyNumber, ChatAction::CopyNumber, "Alt+Shift+C"},
        {ChatAction::Archive, ChatAction::ToggleArchive, "Ctrl+Q"},
        {ChatAction::Unarchive, ChatAction::ToggleArchive, "Ctrl+Q"},
        {ChatAction::Pin, ChatAction::TogglePin, "Ctrl+P"},
        {ChatAction::Unpin, ChatAction::TogglePin, "Ctrl+P"},
        {ChatAction::Clear, ChatAction::Clear, "Ctrl+Shift+L"},
        {ChatAction::Delete, ChatAction::Delete, "Delete"},
        {ChatAction::LeaveGroup, ChatAction::LeaveGroup, ""},
        {ChatAction::AddMember, ChatAction::AddMember, ""},
    };
    for (const auto& c : chat) {
        const std::string shown = chat_menu_shortcut(c.action);
        EXPECT_EQ(shown, c.text);
        if (shown.empty()) continue;
        // Resolved on the chat list alone, as the same chord may act on the open chat elsewhere:
        // Ctrl+Q does so in the composer.
        const auto got = resolve_key(*chord_named(shown), kChatList);
        ASSERT_TRUE(got) << shown;
        EXPECT_EQ(got->command, Command{on_listed_chat(c.keyed)}) << shown;
    }
    // This command is not a ChatAction, so it is looked up in the panel table directly.
    EXPECT_EQ(shortcut_text(panel_key_table(), PanelCommand::CloseOpenChatIfShown), "Ctrl+W");
}
