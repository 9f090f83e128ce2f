#include "present/key_tables.hpp"

namespace lumorel {

namespace {

constexpr KeyChord ctrl(int k) { return {k, true, false, false}; }
constexpr KeyChord alt(int k) { return {k, false, true, false}; }
constexpr KeyChord ctrl_shift(int k) { return {k, true, false, true}; }
constexpr KeyChord alt_shift(int k) { return {k, false, true, true}; }
constexpr KeyChord plain(int k) { return {k, false, false, false}; }

const KeyBinding* find(const std::vector<KeyBinding>& table, const KeyChord& chord) {
    for (const auto& b : table)
        if (b.chord == chord) return &b;
    return nullptr;
}

}  // namespace

const std::vector<KeyBinding>& conversation_key_table() {
    static const std::vector<KeyBinding> table = {
        {ctrl('R'), "on_record_voice_message"},
        {alt('2'), "_on_accel_jump_last"},
        {plain(kKeyEscape), "close_conversation"},
        {ctrl('W'), "close_conversation"},
        {ctrl_shift('D'), "_on_ctrl_shift_d"},
        {ctrl_shift('A'), "on_add_attachment"},
        {ctrl_shift('B'), "_on_accel_block"},
        {alt('R'), "_on_accel_reply"},
        {alt_shift('D'), "_on_accel_message_data"},
        {ctrl_shift('E'), "_on_accel_forward"},
        {ctrl_shift('P'), "_on_ctrl_shift_p"},
        {ctrl_shift('R'), "_on_accel_react"},
        {plain(kKeyDelete), "_on_accel_delete_message"},
        {ctrl('C'), "_on_accel_copy_message"},
        {alt('C'), "_on_accel_show_text_popup"},
        {alt('E'), "_on_accel_edit_message"},
        {ctrl_shift('S'), "_on_action_save_as"},
        {ctrl_shift('M'), "_on_accel_toggle_read"},
        {ctrl_shift('L'), "_on_accel_clear"},
        {ctrl_shift('F'), "_on_accel_open_search"},
        {alt('3'), "_on_accel_jump_unread"},
        {alt_shift('R'), "_on_accel_reply_private"},
        {alt_shift('C'), "_on_accel_copy_number_speak"},
        {alt_shift('V'), "_on_accel_alt_shift_v"},
        {alt_shift('Q'), "_on_accel_goto_quoted"},
        {alt_shift('S'), "_on_accel_mute"},
        {ctrl_shift('O'), "_on_accel_star"},
        {alt(kKeyComma), "_on_audio_speed_decrease"},
        {alt(kKeyPeriod), "_on_audio_speed_increase"},
    };
    return table;
}

const std::vector<KeyBinding>& panel_key_table() {
    static const std::vector<KeyBinding> table = {
        {ctrl('F'), "on_ctrl_f"},
        {ctrl('N'), "_on_new_conversation"},
        {plain(kKeyDelete), "_on_accel_delete_conv"},
        {alt_shift('C'), "_on_accel_copy_number_list"},
        {ctrl_shift('D'), "_on_accel_conversation_data_list"},
        {ctrl_shift('M'), "_on_accel_toggle_read_list"},
        {alt_shift('S'), "_on_accel_mute_list"},
        {ctrl_shift('B'), "_on_accel_block_list"},
        {ctrl_shift('L'), "_on_accel_clear_list"},
        {ctrl('Q'), "_on_accel_archive_list"},
        {ctrl('P'), "_on_accel_pin_list"},
        {ctrl('W'), "on_context_menu_close"},
    };
    return table;
}

const std::vector<KeyBinding>& frame_key_table() {
    static const std::vector<KeyBinding> table = {
        {alt('1'), "on_alt_1"},
        {alt('2'), "_on_global_alt2"},
        {alt('3'), "_on_global_alt3"},
        {alt('4'), "on_alt_4"},
        {alt('5'), "on_alt_5"},
        {ctrl(kKeyComma), "on_ctrl_comma"},
        {plain(kKeyF1), "on_f1"},
    };
    return table;
}

bool is_editing_key(const KeyChord& c, bool multiline) {
    const bool none = !c.ctrl && !c.alt && !c.shift;
    if (none && (c.key == kKeyDelete || c.key == kKeyHome || c.key == kKeyEnd || c.key == kKeyBack)) return true;
    if (multiline && c.key == kKeyEnter && !c.ctrl && !c.alt) return true;
    if (c.ctrl && !c.alt && !c.shift &&
        (c.key == 'A' || c.key == 'C' || c.key == 'V' || c.key == 'X' || c.key == kKeyHome || c.key == kKeyEnd))
        return true;
    if (!c.alt && (c.ctrl != c.shift) && (c.key == kKeyInsert || c.key == kKeyDelete)) return true;
    // Arrows, with or without Ctrl and Shift, move the insertion point and select.
    if (!c.alt && (c.key == kKeyLeft || c.key == kKeyRight || c.key == kKeyUp || c.key == kKeyDown)) return true;
    return false;
}

std::optional<KeyCommand> resolve_key(const KeyChord& chord, const KeyContext& context) {
    if (context.text_field && is_editing_key(chord, context.multiline)) return std::nullopt;
    if (context.zone == FocusZone::OpenChat)
        if (const auto* b = find(conversation_key_table(), chord)) return KeyCommand{KeyTable::Conversation, b->handler};
    if (context.zone != FocusZone::Elsewhere)
        if (const auto* b = find(panel_key_table(), chord)) return KeyCommand{KeyTable::Panel, b->handler};
    if (const auto* b = find(frame_key_table(), chord)) return KeyCommand{KeyTable::Frame, b->handler};
    return std::nullopt;
}

std::string chord_text(const KeyChord& c) {
    std::string out;
    if (c.ctrl) out += "Ctrl+";
    if (c.alt) out += "Alt+";
    if (c.shift) out += "Shift+";
    switch (c.key) {
        case kKeyEnter: return out + "Enter";
        case kKeyEscape: return out + "Escape";
        case kKeyDelete: return out + "Delete";
        case kKeyBack: return out + "Backspace";
        case kKeyInsert: return out + "Insert";
        case kKeyHome: return out + "Home";
        case kKeyEnd: return out + "End";
        case kKeyLeft: return out + "Left";
        case kKeyRight: return out + "Right";
        case kKeyUp: return out + "Up";
        case kKeyDown: return out + "Down";
        case kKeyF1: return out + "F1";
        case kKeySpace: return out + "Space";
        default: break;
    }
    out += static_cast<char>(c.key);
    return out;
}

}  // namespace lumorel
