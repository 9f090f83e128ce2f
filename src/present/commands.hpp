// Every command the user can give: through the keyboard tables, the menu bar and the context
// menus. A command is of the kind of what runs it: the frame, the conversations view, the chat
// commands (an action on a chat) or the message commands. Each runs its kind in one switch
// without a default, and the kinds are joined in a variant that is visited, so that a command
// without a handler fails the build.
#pragma once

#include <variant>

namespace lumorel {

// The frame's: the views, settings, help and the program.
enum class FrameCommand {
    ShowConversations,  // on_alt_1
    ShowArchived,       // on_alt_4
    ShowStatus,         // on_alt_5
    JumpToLastMessage,  // _on_global_alt2
    JumpToUnread,       // _on_global_alt3
    OpenSettings,       // on_ctrl_comma
    ShowShortcuts,      // on_f1
    MarkAllRead,        // _on_mark_all_read
    Disconnect,         // on_disconnect
    ExitProgram,        // real_exit
    CheckForUpdates,    // _on_force_update
    About,              // _on_about
};

// The conversations view's own: the chat list's search and new chat, the open chat, its
// recording, search and playback, and the selected message's data, copy, text, reaction and file.
enum class PanelCommand {
    FocusChatSearch,             // on_ctrl_f
    NewConversation,             // _on_new_conversation
    CloseOpenChatIfShown,        // on_context_menu_close
    RecordVoiceMessage,          // on_record_voice_message
    JumpToLastMessage,           // _on_accel_jump_last
    CloseConversation,           // close_conversation
    DiscardRecordingOrChatData,  // _on_ctrl_shift_d
    AddAttachment,               // on_add_attachment
    MessageData,                 // _on_accel_message_data
    PauseResumeRecording,        // _on_ctrl_shift_p
    ReactToMessage,              // _on_accel_react
    CopyMessage,                 // _on_accel_copy_message
    ShowMessageText,             // _on_accel_show_text_popup
    SaveFileAs,                  // _on_action_save_as
    OpenSearchInChat,            // _on_accel_open_search
    CloseSearchInChat,           // Escape in the chat search
    JumpToUnread,                // _on_accel_jump_unread
    StarMessage,                 // _on_accel_star
    SlowerPlayback,              // _on_audio_speed_decrease
    FasterPlayback,              // _on_audio_speed_increase
};

// What the chat commands do to a chat.
enum class ChatAction {
    Data,           // the data dialog
    ToggleRead,     // read when it has unread messages, else unread
    MarkRead,
    MarkUnread,
    ToggleMute,     // unmuted when muted, else muted for the keys' eight hours
    Mute,           // for the menu's length
    Unmute,
    Block,
    CopyNumber,
    ToggleArchive,
    Archive,
    Unarchive,
    TogglePin,
    Pin,
    Unpin,
    Clear,
    Delete,
    LeaveGroup,
    AddMember,
};

// The chat a chat command acts on.
enum class ChatTarget {
    Listed,   // the chat selected in the chat list
    Open,     // the open chat
    MenuRow,  // the chat of the row the chat list's menu was opened on
};

struct ChatCommand {
    ChatAction action;
    ChatTarget target;
    bool operator==(const ChatCommand&) const = default;
};

constexpr ChatCommand on_listed_chat(ChatAction action) { return {action, ChatTarget::Listed}; }
constexpr ChatCommand on_open_chat(ChatAction action) { return {action, ChatTarget::Open}; }
constexpr ChatCommand on_menu_chat(ChatAction action) { return {action, ChatTarget::MenuRow}; }

// The message commands', on the open chat's selected message.
enum class MessageCommand {
    Reply,              // _on_accel_reply
    ReplyPrivately,     // _on_accel_reply_private
    ConversePrivately,  // _on_accel_alt_shift_v
    GoToQuoted,         // _on_accel_goto_quoted
    Forward,            // _on_accel_forward
    Delete,             // _on_accel_delete_message
    Edit,               // _on_accel_edit_message
};

// The commands the conversations view runs.
using ViewCommand = std::variant<PanelCommand, ChatCommand, MessageCommand>;
// Every command.
using Command = std::variant<FrameCommand, PanelCommand, ChatCommand, MessageCommand>;

// The visitor of a variant made of one lambda a kind.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace lumorel
