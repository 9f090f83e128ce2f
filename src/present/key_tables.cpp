/*
 * Maps key chords to commands through three fixed tables: open chat, conversations panel and whole
 * frame. resolve_key first lets a text field keep its editing keys, then searches from the
 * narrowest table to the widest, so the same chord can mean different things depending on the
 * focus. The same tables supply the shortcut texts, through shortcut_text and chord_text, so a
 * changed binding changes both the behaviour and the label.
 */
#include "present/key_tables.hpp"

namespace lumorel {

namespace {

// The flags after the key are Ctrl, Alt and Shift, in that order.
constexpr KeyChord ctrl(int k) { return {k, true, false, false}; }
constexpr KeyChord alt(int k) { return {k, false, true, false}; }
constexpr KeyChord ctrl_shift(int k) { return {k, true, false, true}; }
constexpr KeyChord alt_shift(int k) { return {k, false, true, true}; }
constexpr KeyChord ctrl_alt_shift(int k) { return {k, true, true, true}; }
constexpr KeyChord plain(int k) { return {k, false, false, false}; }

// The chord must match exactly, modifiers included: Ctrl+Shift+R does not find Ctrl+R. The first
// match wins, so a second binding of one chord in the same table would never be reached. The
// pointer refers into the table and stays valid because the tables are static.
const KeyBinding* find(const std::vector<KeyBinding>& table, const KeyChord& chord) {
    for (const auto& b : table)
        if (b.chord == chord) return &b;
    return nullptr;
}

}  // namespace

// Searched first while the focus is in the open chat, so its entries hide equal chords of the
// other two tables. Ctrl+Shift+D, for example, is a different command here than in the panel
// table. Where one command has two chords, their order matters: shortcut_text shows the first, so
// CloseConversation is labelled "Escape" and not "Ctrl+W".
const std::vector<KeyBinding>& conversation_key_table() {
    static const std::vector<KeyBinding> table = {
        {ctrl('R'), PanelCommand::RecordVoiceMessage},
        {alt('2'), PanelCommand::JumpToLastMessage},
        {plain(kKeyEscape), PanelCommand::CloseConversation},
        {ctrl('W'), PanelCommand::CloseConversation},
        {ctrl_shift('D'), PanelCommand::DiscardRecordingOrChatData},
        {ctrl_shift('A'), PanelCommand::AddAttachment},
        {ctrl_shift('B'), on_open_chat(ChatAction::Block)},
        {alt('R'), MessageCommand::Reply},
        {alt_shift('D'), PanelCommand::MessageData},
        {ctrl_shift('E'), MessageCommand::Forward},
        {ctrl_shift('P'), PanelCommand::PauseResumeRecording},
        {ctrl_shift('R'), PanelCommand::ReactToMessage},
        {plain(kKeyDelete), MessageCommand::Delete},
        {ctrl('C'), PanelCommand::CopyMessage},
        {alt('C'), PanelCommand::ShowMessageText},
        {alt('E'), MessageCommand::Edit},
        {ctrl_shift('S'), PanelCommand::SaveFileAs},
        {ctrl_shift('M'), on_open_chat(ChatAction::ToggleRead)},
        {ctrl_shift('L'), on_open_chat(ChatAction::Clear)},
        {ctrl_shift('F'), PanelCommand::OpenSearchInChat},
        {alt('3'), PanelCommand::JumpToUnread},
        {alt_shift('R'), MessageCommand::ReplyPrivately},
        {alt_shift('C'), on_open_chat(ChatAction::CopyNumber)},
        {alt_shift('V'), MessageCommand::ConversePrivately},
        {alt_shift('Q'), MessageCommand::GoToQuoted},
        {alt_shift('S'), on_open_chat(ChatAction::ToggleMute)},
        {ctrl('Q'), on_open_chat(ChatAction::ToggleArchive)},
        {ctrl('P'), on_open_chat(ChatAction::TogglePin)},
        {ctrl_shift('O'), PanelCommand::StarMessage},
        {alt(kKeyComma), PanelCommand::SlowerPlayback},
        {alt(kKeyPeriod), PanelCommand::FasterPlayback},
    };
    return table;
}

// Serves the panel and also the open chat for chords the conversation table lacks, such as Ctrl+F
// and Ctrl+N. Its chat actions are aimed at the listed chat, where the conversation table aims the
// same actions at the open one.
const std::vector<KeyBinding>& panel_key_table() {
    static const std::vector<KeyBinding> table = {
        {ctrl('F'), PanelCommand::FocusChatSearch},
        {ctrl('N'), PanelCommand::NewConversation},
        {plain(kKeyDelete), on_listed_chat(ChatAction::Delete)},
        {alt_shift('C'), on_listed_chat(ChatAction::CopyNumber)},
        {ctrl_shift('D'), on_listed_chat(ChatAction::Data)},
        {ctrl_shift('M'), on_listed_chat(ChatAction::ToggleRead)},
        {alt_shift('S'), on_listed_chat(ChatAction::ToggleMute)},
        {ctrl_shift('B'), on_listed_chat(ChatAction::Block)},
        {ctrl_shift('L'), on_listed_chat(ChatAction::Clear)},
        {ctrl('Q'), on_listed_chat(ChatAction::ToggleArchive)},
        {ctrl('P'), on_listed_chat(ChatAction::TogglePin)},
        {ctrl('W'), PanelCommand::CloseOpenChatIfShown},
    };
    return table;
}

// The last table searched, and the only one when the focus is elsewhere. Alt+2 and Alt+3 are also
// in the conversation table, which answers first inside an open chat.
const std::vector<KeyBinding>& frame_key_table() {
    static const std::vector<KeyBinding> table = {
        {alt('1'), FrameCommand::ShowConversations},
        {alt('2'), FrameCommand::JumpToLastMessage},
        {alt('3'), FrameCommand::JumpToUnread},
        {alt('4'), FrameCommand::ShowArchived},
        {alt('5'), FrameCommand::ShowStatus},
        {ctrl(kKeyComma), FrameCommand::OpenSettings},
        {plain(kKeyF1), FrameCommand::ShowShortcuts},
        {ctrl_alt_shift('M'), FrameCommand::MarkAllRead},
        {ctrl_alt_shift('D'), FrameCommand::Disconnect},
        {ctrl_alt_shift('Q'), FrameCommand::ExitProgram},
    };
    return table;
}

// Tells which chords a text field needs for itself. Chords not listed, such as Escape or Ctrl+W,
// still run commands while the user is typing.
bool is_editing_key(const KeyChord& c, bool multiline) {
    const bool none = !c.ctrl && !c.alt && !c.shift;
    if (none && (c.key == kKeyDelete || c.key == kKeyHome || c.key == kKeyEnd || c.key == kKeyBack)) return true;
    // Shift is not checked, so both Enter and Shift+Enter stay with a multiline field, while a
    // single-line field claims neither.
    if (multiline && c.key == kKeyEnter && !c.ctrl && !c.alt) return true;
    if (c.ctrl && !c.alt && !c.shift &&
        (c.key == 'A' || c.key == 'C' || c.key == 'V' || c.key == 'X' || c.key == kKeyHome || c.key == kKeyEnd))
        return true;
    // Exactly one of Ctrl and Shift must be held. This covers the older clipboard keys
    // Ctrl+Insert, Shift+Insert and Shift+Delete, and also Ctrl+Delete.
    if (!c.alt && (c.ctrl != c.shift) && (c.key == kKeyInsert || c.key == kKeyDelete)) return true;
    // Arrows, with or without Ctrl and Shift, move the insertion point and select.
    if (!c.alt && (c.key == kKeyLeft || c.key == kKeyRight || c.key == kKeyUp || c.key == kKeyDown)) return true;
    return false;
}

// The order of the tests is the rule of precedence, and an empty result means that the chord has
// no command in this context. Delete shows it: in a text field it gives no command, in the open
// chat it deletes a message, and elsewhere in the panel it deletes the listed chat.
std::optional<KeyCommand> resolve_key(const KeyChord& chord, const KeyContext& context) {
    if (context.text_field && is_editing_key(chord, context.multiline)) return std::nullopt;
    // Escape in the chat search closes the search, not the chat.
    if (context.zone == FocusZone::OpenChat && context.chat_search && chord == plain(kKeyEscape))
        return KeyCommand{KeyTable::Conversation, PanelCommand::CloseSearchInChat};
    if (context.zone == FocusZone::OpenChat)
        if (const auto* b = find(conversation_key_table(), chord)) return KeyCommand{KeyTable::Conversation, b->command};
    // Also reached from the open chat when its own table had no match.
    if (context.zone != FocusZone::Elsewhere)
        if (const auto* b = find(panel_key_table(), chord)) return KeyCommand{KeyTable::Panel, b->command};
    if (const auto* b = find(frame_key_table(), chord)) return KeyCommand{KeyTable::Frame, b->command};
    return std::nullopt;
}

// Modifiers come out in the fixed order Ctrl, Alt, Shift, whatever the chord: ctrl_shift('D')
// gives "Ctrl+Shift+D".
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
    // Keys without a case above are written as the character of their code, so a new binding to a
    // key whose code is not a printable character needs its own case.
    out += static_cast<char>(c.key);
    return out;
}

// Returns the first chord bound to the command, or an empty text when the table has none.
std::string shortcut_text(const std::vector<KeyBinding>& table, const Command& command) {
    for (const auto& b : table)
        if (b.command == command) return chord_text(b.chord);
    return {};
}

// The menu names the two directions of a toggle separately, but the table binds only the toggle,
// so each pair is folded into it before the lookup. MarkRead becomes ToggleRead and yields
// "Ctrl+Shift+M".
std::string chat_menu_shortcut(ChatAction action) {
    ChatAction keyed = action;
    switch (action) {
        case ChatAction::MarkRead:
        case ChatAction::MarkUnread: keyed = ChatAction::ToggleRead; break;
        case ChatAction::Mute:
        case ChatAction::Unmute: keyed = ChatAction::ToggleMute; break;
        case ChatAction::Archive:
        case ChatAction::Unarchive: keyed = ChatAction::ToggleArchive; break;
        case ChatAction::Pin:
        case ChatAction::Unpin: keyed = ChatAction::TogglePin; break;
        // These are looked up unchanged. LeaveGroup and AddMember have no binding in the panel
        // table and give an empty text. With every action listed and no default, a compiler can
        // warn when a new one is left out.
        case ChatAction::Data:
        case ChatAction::ToggleRead:
        case ChatAction::ToggleMute:
        case ChatAction::Block:
        case ChatAction::CopyNumber:
        case ChatAction::ToggleArchive:
        case ChatAction::TogglePin:
        case ChatAction::Clear:
        case ChatAction::Delete:
        case ChatAction::LeaveGroup:
        case ChatAction::AddMember: break;
    }
    return shortcut_text(panel_key_table(), on_listed_chat(keyed));
}

}  // namespace lumorel
