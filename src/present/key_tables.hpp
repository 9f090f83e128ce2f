// The keyboard tables of the main window and the conversations view, and the rule that
// picks the command of a key from where the focus is. Widget-free.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "present/commands.hpp"

namespace lumorel {

// Named keys; letters and digits are their upper-case ASCII codes.
enum Key : int {
    kKeyEnter = 0x10000,
    kKeyEscape,
    kKeyDelete,
    kKeyBack,
    kKeyInsert,
    kKeyHome,
    kKeyEnd,
    kKeyLeft,
    kKeyRight,
    kKeyUp,
    kKeyDown,
    kKeyF1,
    kKeyComma = ',',
    kKeyPeriod = '.',
    kKeySpace = ' ',
};

struct KeyChord {
    int key = 0;
    bool ctrl = false, alt = false, shift = false;
    bool operator==(const KeyChord&) const = default;
};

struct KeyBinding {
    KeyChord chord;
    Command command;
};

// Which table owns a command.
enum class KeyTable { Conversation, Panel, Frame };

struct KeyCommand {
    KeyTable table;
    Command command;
};

// Where the keyboard focus is.
enum class FocusZone {
    OpenChat,    // inside the open chat's sub-panel
    ChatsPanel,  // elsewhere in the conversations view
    Elsewhere,   // navigation list, other views
};

struct KeyContext {
    FocusZone zone = FocusZone::Elsewhere;
    bool text_field = false;  // a text field has the focus
    bool multiline = false;   // ... and it is the multi-line composer
    bool chat_search = false; // the focus is in the open chat's search bar
};

const std::vector<KeyBinding>& conversation_key_table();
const std::vector<KeyBinding>& panel_key_table();
const std::vector<KeyBinding>& frame_key_table();

// Keys a focused text field keeps for editing.
bool is_editing_key(const KeyChord& chord, bool multiline);

// The command a key reaches: the tables from the focus outwards, the first that holds it;
// nothing when no table holds it or a text field keeps it.
std::optional<KeyCommand> resolve_key(const KeyChord& chord, const KeyContext& context);

// "Ctrl+Shift+D" style text of a chord.
std::string chord_text(const KeyChord& chord);

// What a menu entry shows beside its label: the text of the first key `table` binds to
// `command`, "" when it binds none.
std::string shortcut_text(const std::vector<KeyBinding>& table, const Command& command);
// The key of the chat list that runs the action of a chat menu's entry on the listed chat (both
// sides of a toggle have the toggle's key); "" when it has none.
std::string chat_menu_shortcut(ChatAction action);

}  // namespace lumorel
