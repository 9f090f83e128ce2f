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
        {ctrl('R'), Command::RecordVoiceMessage},
        {alt('2'), Command::JumpToLastMessage},
        {plain(kKeyEscape), Command::CloseConversation},
        {ctrl('W'), Command::CloseConversation},
        {ctrl_shift('D'), Command::DiscardRecordingOrChatData},
        {ctrl_shift('A'), Command::AddAttachment},
        {ctrl_shift('B'), Command::BlockOpenChat},
        {alt('R'), Command::ReplyToMessage},
        {alt_shift('D'), Command::MessageData},
        {ctrl_shift('E'), Command::ForwardMessage},
        {ctrl_shift('P'), Command::PauseResumeRecording},
        {ctrl_shift('R'), Command::ReactToMessage},
        {plain(kKeyDelete), Command::DeleteMessage},
        {ctrl('C'), Command::CopyMessage},
        {alt('C'), Command::ShowMessageText},
        {alt('E'), Command::EditMessage},
        {ctrl_shift('S'), Command::SaveFileAs},
        {ctrl_shift('M'), Command::ToggleOpenChatRead},
        {ctrl_shift('L'), Command::ClearOpenChat},
        {ctrl_shift('F'), Command::OpenSearchInChat},
        {alt('3'), Command::JumpToUnread},
        {alt_shift('R'), Command::ReplyPrivately},
        {alt_shift('C'), Command::CopyOpenChatNumber},
        {alt_shift('V'), Command::ConversePrivately},
        {alt_shift('Q'), Command::GoToQuotedMessage},
        {alt_shift('S'), Command::ToggleOpenChatMute},
        {ctrl('Q'), Command::ToggleOpenChatArchive},
        {ctrl('P'), Command::ToggleOpenChatPin},
        {ctrl_shift('O'), Command::StarMessage},
        {alt(kKeyComma), Command::SlowerPlayback},
        {alt(kKeyPeriod), Command::FasterPlayback},
    };
    return table;
}

const std::vector<KeyBinding>& panel_key_table() {
    static const std::vector<KeyBinding> table = {
        {ctrl('F'), Command::FocusChatSearch},
        {ctrl('N'), Command::NewConversation},
        {plain(kKeyDelete), Command::DeleteListedChat},
        {alt_shift('C'), Command::CopyListedChatNumber},
        {ctrl_shift('D'), Command::ListedChatData},
        {ctrl_shift('M'), Command::ToggleListedChatRead},
        {alt_shift('S'), Command::ToggleListedChatMute},
        {ctrl_shift('B'), Command::BlockListedChat},
        {ctrl_shift('L'), Command::ClearListedChat},
        {ctrl('Q'), Command::ToggleListedChatArchive},
        {ctrl('P'), Command::ToggleListedChatPin},
        {ctrl('W'), Command::CloseOpenChatIfShown},
    };
    return table;
}

const std::vector<KeyBinding>& frame_key_table() {
    static const std::vector<KeyBinding> table = {
        {alt('1'), Command::ShowConversations},
        {alt('2'), Command::FrameJumpToLastMessage},
        {alt('3'), Command::FrameJumpToUnread},
        {alt('4'), Command::ShowArchived},
        {alt('5'), Command::ShowStatus},
        {ctrl(kKeyComma), Command::OpenSettings},
        {plain(kKeyF1), Command::ShowShortcuts},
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
        if (const auto* b = find(conversation_key_table(), chord)) return KeyCommand{KeyTable::Conversation, b->command};
    if (context.zone != FocusZone::Elsewhere)
        if (const auto* b = find(panel_key_table(), chord)) return KeyCommand{KeyTable::Panel, b->command};
    if (const auto* b = find(frame_key_table(), chord)) return KeyCommand{KeyTable::Frame, b->command};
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
