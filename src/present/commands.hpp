// Every command the user can give: through the keyboard tables, the menu bar and the context
// menus. Each view runs its commands in one switch without a default, so that a command
// without a handler fails the build.
#pragma once

namespace lumorel {

enum class Command {
    // The frame: the views, settings, help and the program.
    ShowConversations,       // on_alt_1
    ShowArchived,            // on_alt_4
    ShowStatus,              // on_alt_5
    FrameJumpToLastMessage,  // _on_global_alt2
    FrameJumpToUnread,       // _on_global_alt3
    OpenSettings,            // on_ctrl_comma
    ShowShortcuts,           // on_f1
    MarkAllRead,             // _on_mark_all_read
    Disconnect,              // on_disconnect
    ExitProgram,             // real_exit
    CheckForUpdates,         // _on_force_update
    About,                   // _on_about

    // The chat list's keys: the chat selected in the list, unless noted.
    FocusChatSearch,          // on_ctrl_f
    NewConversation,          // _on_new_conversation
    DeleteListedChat,         // _on_accel_delete_conv
    CopyListedChatNumber,     // _on_accel_copy_number_list
    ListedChatData,           // _on_accel_conversation_data_list
    ToggleListedChatRead,     // _on_accel_toggle_read_list
    ToggleListedChatMute,     // _on_accel_mute_list
    BlockListedChat,          // _on_accel_block_list
    ClearListedChat,          // _on_accel_clear_list
    ToggleListedChatArchive,  // _on_accel_archive_list
    ToggleListedChatPin,      // _on_accel_pin_list
    CloseOpenChatIfShown,     // on_context_menu_close

    // The open chat's keys: the open chat or its selected message.
    RecordVoiceMessage,          // on_record_voice_message
    JumpToLastMessage,           // _on_accel_jump_last
    CloseConversation,           // close_conversation
    DiscardRecordingOrChatData,  // _on_ctrl_shift_d
    AddAttachment,               // on_add_attachment
    BlockOpenChat,               // _on_accel_block
    ReplyToMessage,              // _on_accel_reply
    MessageData,                 // _on_accel_message_data
    ForwardMessage,              // _on_accel_forward
    PauseResumeRecording,        // _on_ctrl_shift_p
    ReactToMessage,              // _on_accel_react
    DeleteMessage,               // _on_accel_delete_message
    CopyMessage,                 // _on_accel_copy_message
    ShowMessageText,             // _on_accel_show_text_popup
    EditMessage,                 // _on_accel_edit_message
    SaveFileAs,                  // _on_action_save_as
    ToggleOpenChatRead,          // _on_accel_toggle_read
    ClearOpenChat,               // _on_accel_clear
    OpenSearchInChat,            // _on_accel_open_search
    JumpToUnread,                // _on_accel_jump_unread
    ReplyPrivately,              // _on_accel_reply_private
    CopyOpenChatNumber,          // _on_accel_copy_number_speak
    ConversePrivately,           // _on_accel_alt_shift_v
    GoToQuotedMessage,           // _on_accel_goto_quoted
    ToggleOpenChatMute,          // _on_accel_mute
    ToggleOpenChatArchive,       // Ctrl+Q inside the open chat
    ToggleOpenChatPin,           // Ctrl+P inside the open chat
    StarMessage,                 // _on_accel_star
    SlowerPlayback,              // _on_audio_speed_decrease
    FasterPlayback,              // _on_audio_speed_increase

    // The chat list's context menu: the chat of the row it was opened on.
    ChatData,        // _show_conversation_data
    MarkChatRead,    // _on_menu_mark_read
    MarkChatUnread,  // _on_menu_mark_unread
    MuteChat,        // _on_menu_mute
    UnmuteChat,      // _on_menu_unmute
    BlockChat,       // _on_menu_block
    CopyChatNumber,  // _on_menu_copy_number
    ArchiveChat,     // _on_menu_archive
    UnarchiveChat,   // _on_menu_unarchive
    PinChat,         // _on_menu_pin
    UnpinChat,       // _on_menu_unpin
    ClearChat,       // _on_menu_clear_chat
    DeleteChat,      // _on_menu_delete_chat
    LeaveGroup,      // _on_menu_leave_group
    AddGroupMember,  // _on_menu_add_member
};

}  // namespace lumorel
