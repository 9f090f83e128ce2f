#include <gtest/gtest.h>

#include "present/key_tables.hpp"

using namespace lumorel;

namespace {

KeyChord K(int key, bool c = false, bool a = false, bool s = false) { return {key, c, a, s}; }

struct Case {
    const char* what;
    KeyChord chord;
    KeyContext where;
    const char* handler;  // nullptr: no command
};

const KeyContext kList{FocusZone::OpenChat, false, false};          // message list
const KeyContext kComposer{FocusZone::OpenChat, true, true};        // message field
const KeyContext kChatList{FocusZone::ChatsPanel, false, false};    // conversation list
const KeyContext kSearch{FocusZone::ChatsPanel, true, false};       // chat search field
const KeyContext kNav{FocusZone::Elsewhere, false, false};          // navigation list

}  // namespace

TEST(KeyTables, FocusDecidesWhichTableWins) {
    const Case cases[] = {
        {"Delete on the chat list deletes the chat", K(kKeyDelete), kChatList, "_on_accel_delete_conv"},
        {"Delete on the message list deletes the message", K(kKeyDelete), kList, "_on_accel_delete_message"},
        {"Delete in the composer edits text", K(kKeyDelete), kComposer, nullptr},
        {"Backspace in the composer edits text", K(kKeyBack), kComposer, nullptr},
        {"Ctrl+C in the composer copies text", K('C', true), kComposer, nullptr},
        {"Ctrl+C on the message list copies the message", K('C', true), kList, "_on_accel_copy_message"},
        {"Ctrl+V, Ctrl+X, Ctrl+A stay with the field", K('V', true), kSearch, nullptr},
        {"Ctrl+A in the composer", K('A', true), kComposer, nullptr},
        {"Home in the search field", K(kKeyHome), kSearch, nullptr},
        {"Ctrl+End in the composer", K(kKeyEnd, true), kComposer, nullptr},
        {"Shift+Insert pastes", K(kKeyInsert, false, false, true), kComposer, nullptr},
        {"Left arrow moves the caret", K(kKeyLeft), kComposer, nullptr},
        {"Ctrl+Shift+Right selects a word", K(kKeyRight, true, false, true), kComposer, nullptr},
        {"Enter in the composer is the field's", K(kKeyEnter), kComposer, nullptr},
        {"Escape in the composer closes the chat", K(kKeyEscape), kComposer, "close_conversation"},
        {"Ctrl+W inside the chat closes it", K('W', true), kComposer, "close_conversation"},
        {"Ctrl+W on the chat list", K('W', true), kChatList, "on_context_menu_close"},
        {"Ctrl+Q in the composer archives the listed chat", K('Q', true), kComposer, "_on_accel_archive_list"},
        {"Ctrl+P on the chat list pins", K('P', true), kChatList, "_on_accel_pin_list"},
        {"Ctrl+Shift+D inside the chat", K('D', true, false, true), kList, "_on_ctrl_shift_d"},
        {"Ctrl+Shift+D on the chat list", K('D', true, false, true), kChatList, "_on_accel_conversation_data_list"},
        {"Alt+2 inside the chat", K('2', false, true), kList, "_on_accel_jump_last"},
        {"Alt+2 on the chat list reaches the frame", K('2', false, true), kChatList, "_on_global_alt2"},
        {"Alt+3 on the navigation list", K('3', false, true), kNav, "_on_global_alt3"},
        {"Alt+1 from the composer", K('1', false, true), kComposer, "on_alt_1"},
        {"F1 anywhere", K(kKeyF1), kSearch, "on_f1"},
        {"Ctrl+comma", K(kKeyComma, true), kList, "on_ctrl_comma"},
        {"Alt+period speeds up", K(kKeyPeriod, false, true), kComposer, "_on_audio_speed_increase"},
        {"Ctrl+Shift+O is taken", K('O', true, false, true), kList, "_on_accel_star"},
        {"Ctrl+F on the navigation list does nothing", K('F', true), kNav, nullptr},
        {"Ctrl+F in the composer", K('F', true), kComposer, "on_ctrl_f"},
        {"a plain letter has no command", K('A'), kList, nullptr},
    };
    for (const auto& c : cases) {
        auto got = resolve_key(c.chord, c.where);
        if (!c.handler) {
            EXPECT_FALSE(got.has_value()) << c.what << " -> " << (got ? got->handler : "");
        } else {
            ASSERT_TRUE(got.has_value()) << c.what;
            EXPECT_EQ(got->handler, c.handler) << c.what;
        }
    }
}

TEST(KeyTables, TablesHaveTheirSizesAndNoRepeatedKeys) {
    EXPECT_EQ(conversation_key_table().size(), 29u);
    EXPECT_EQ(panel_key_table().size(), 12u);
    for (const auto* table : {&conversation_key_table(), &panel_key_table(), &frame_key_table()})
        for (std::size_t i = 0; i < table->size(); ++i)
            for (std::size_t j = i + 1; j < table->size(); ++j)
                EXPECT_FALSE((*table)[i].chord == (*table)[j].chord) << chord_text((*table)[i].chord);
    EXPECT_EQ(chord_text(K('D', true, false, true)), "Ctrl+Shift+D");
    EXPECT_EQ(chord_text(K(kKeyComma, false, true)), "Alt+,");
}
