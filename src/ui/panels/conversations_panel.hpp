// The conversations view: the chat list with its search and filter, and the open chat
// with its message list and composer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/panel.h>
#include <wx/timer.h>

#include "present/chat_list_presenter.hpp"
#include "present/commands.hpp"
#include "present/conversation_state.hpp"
#include "present/key_tables.hpp"
#include "ui/panels/panel_host.hpp"

class wxButton;
class wxCommandLinkButton;
class wxListBox;
class wxRadioBox;
class wxSlider;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class wxBoxSizer;
class wxKeyEvent;

namespace lumorel {

class Attachments;
class ChatCommands;
class ConversationSearch;
class ConversationData;
class MediaActions;
class Mentions;
class MessageCommands;
class PeopleDialogs;
class MessagePlayer;
class MessageRows;
class MessageList;
class MessageSelection;
class Reactions;
class VoiceRecording;
class WxTimers;

namespace ui {
class RowList;
}

// The chat a command of the chat list's menu acts on, fixed when the menu opened, and a
// mute's length.
struct ChatCommandArgs {
    std::string jid;
    long long mute_seconds = 0;  // -1: for ever
};

class ConversationsPanel : public wxPanel {
public:
    ConversationsPanel(ConversationsHost& host, ConversationServices services, wxWindow* parent);
    ~ConversationsPanel() override;

    ConversationsHost& host;
    ConversationServices services;

    // Open-chat state shared with the row texts and the message list.
    ConversationState state;
    ConversationState& st() { return state; }
    std::string _conv_filter = "all";

    // Chat list.
    wxStaticText* search_label = nullptr;
    wxTextCtrl* search_field = nullptr;
    wxButton* _new_conv_btn = nullptr;
    wxRadioBox* _filter_radio = nullptr;
    wxStaticText* conversations_label = nullptr;
    ui::RowList* conversations_list = nullptr;
    // The open chat.
    wxPanel* conversation_panel = nullptr;
    wxCommandLinkButton* _conv_data_btn = nullptr;
    wxButton* _add_attachment_btn = nullptr;
    wxButton* _search_open_btn = nullptr;
    wxPanel* _search_panel = nullptr;
    wxButton* _search_close_btn = nullptr;
    wxStaticText* _search_field_label = nullptr;
    wxTextCtrl* _search_field = nullptr;
    wxButton* _search_prev_btn = nullptr;
    wxButton* _search_next_btn = nullptr;
    wxStaticText* messages_label = nullptr;
    ui::RowList* messages_list = nullptr;
    wxPanel* _links_panel = nullptr;
    wxStaticText* _links_label = nullptr;
    wxPanel* _mentions_panel = nullptr;
    wxStaticText* _mentions_label = nullptr;
    wxStaticBitmap* _media_bitmap = nullptr;
    wxButton* _action_open_btn = nullptr;
    wxButton* _action_save_as_btn = nullptr;
    wxButton* _action_download_btn = nullptr;
    wxPanel* _buttons_container = nullptr;
    wxButton* _contact_converse_btn = nullptr;
    wxButton* audio_speed_btn = nullptr;
    wxStaticText* audio_progress_label = nullptr;
    wxSlider* audio_slider = nullptr;
    wxPanel* _mention_panel = nullptr;
    wxStaticText* _mention_list_label = nullptr;
    wxListBox* _mention_list = nullptr;
    wxStaticText* message_label = nullptr;
    wxTextCtrl* message_field = nullptr;
    wxButton* _cancel_edit_btn = nullptr;
    wxButton* _remove_quote_btn = nullptr;
    wxPanel* _pending_mentions_panel = nullptr;
    wxButton* send_message_btn = nullptr;
    wxButton* record_voice_message_btn = nullptr;
    wxPanel* _attachment_panel = nullptr;
    wxPanel* _attachments_list_panel = nullptr;
    wxButton* _add_more_btn = nullptr;
    wxStaticText* _caption_label = nullptr;
    wxTextCtrl* _caption_field = nullptr;
    wxButton* _send_attachment_btn = nullptr;
    wxPanel* _voice_panel = nullptr;
    wxButton* _discard_voice_btn = nullptr;
    wxButton* _pause_resume_btn = nullptr;
    wxButton* _send_voice_btn = nullptr;

    bool _is_recording = false;
    bool _recording_paused = false;

    // The chat list as the list presenter sees it.
    ChatListView& chat_list_view();
    // The shown chats (row i is entry i).
    const std::vector<ChatRow>& chats_list() const;

    // Keyboard: where the focus is.
    KeyContext key_context(wxWindow* focus) const;
    // A key pressed anywhere in the window: the command the key tables give it from where the
    // focus is goes to `run` (the window's dispatch); else a letter or digit pressed inside the
    // open chat goes to the composer. False: the key goes on to the focused control.
    bool on_window_key(const wxKeyEvent& event, wxWindow* focus, const std::function<void(const Command&)>& run);
    // Runs a command of the panel's two key tables or of its menus; `on` is the menu's chat.
    void run_command(const ViewCommand& command, const ChatCommandArgs& on = {});
    // Keys inside the open chat that no table took: letters and digits (capitals too) go to
    // the composer. `command_modifier`: Ctrl, Alt or Meta is held.
    bool _on_conversation_char_hook(int unicode_char, bool command_modifier, wxWindow* focus);

    // Opening and closing.
    void on_conversation_selected_by_index(int index);
    void navigate_to_conversation(const ChatPtr& conversation);
    // Escape in the open chat: mention suggestions shown are hidden, else the chat closes.
    void close_conversation();
    // Closes the open chat, the cursor back on the chat list.
    void close_open_chat();
    // Closes the open chat when it is `jid` (it is archived, deleted or left).
    void close_conversation_of(const std::string& jid);
    void on_context_menu_close();
    void _restore_conversation_selection();
    void on_ctrl_f();
    void navigate_to_jid(const std::string& jid);

    // Live rows and sends.
    void populate_messages();
    // The content text of a message, as its row shows it.
    std::string message_content(const Json& record);
    void on_incoming_message(const std::string& chat_jid, const Json& record);
    void refresh_message_status(const std::string& msg_id, const std::string& status);
    void _mark_message_sent(const std::string& local_id, const std::string& server_id);
    void _mark_message_failed(const std::string& local_id);
    void update_message_download_progress(const std::string& msg_id, double fraction);
    void refresh_active_conversation_messages();
    // The open chat's header note: the presence of `chat_jid` (its phone identifier) again.
    void _refresh_presence_note(const std::string& chat_jid);
    // Shows `note` on the conversation data button (a phone-like one behind its label).
    void show_header_note(const std::string& note);
    void on_send_message();
    // Leaving reply and edit mode.
    void _on_cancel_reply();
    void _on_cancel_edit();
    void on_change_message_field();
    void _on_accel_jump_last();
    void _on_accel_jump_unread();

    std::string _get_participant_name(const std::string& jid, const Json* record = nullptr);

    void refresh_labels();
    MessageList& message_list() { return *list_; }
    MessageRows& rows() { return *rows_; }
    MessagePlayer& player() { return *player_; }
    VoiceRecording& recording() { return *recording_; }
    MediaActions& media_actions() { return *media_actions_; }
    MessageSelection& selection() { return *selection_; }
    MessageCommands& commands() { return *commands_; }
    Attachments& attachments() { return *attachments_; }
    Reactions& reactions() { return *reactions_; }
    Mentions& mentions() { return *mentions_; }
    ChatCommands& chat_commands() { return *chat_commands_; }
    ConversationSearch& search() { return *search_; }
    PeopleDialogs& people() { return *people_; }
    ConversationData& conversation_data() { return *conversation_data_; }

    // The first selected row of the message list when it holds a message (not the separator),
    // else -1.
    int selected_message_row() const;
    // Puts the message list's cursor on `row`, then selects and shows the row under it (a first
    // row pages in older messages above, which moves it down); that row.
    int place_message_cursor(int row);
    // The record of a row; null outside the rows.
    RecordPtr record_at(int row) const;
    // The stored chat of `jid` (looked up normalised, an alias by its phone), else a chat opened
    // under that key and `name` that does not join the store.
    ChatPtr chat_or_stub(const std::string& jid, const std::string& name);
    // Runs `fn` on the UI thread later, unless the panel is gone by then.
    void post(std::function<void()> fn);

private:
    std::string t(const std::string& key) const;
    // The view's own commands.
    void run_panel_command(PanelCommand command);
    void init_UI();
    void build_conversation_panel();
    void relabel_open_chat();
    void show_conversation_panel(bool show);
    // The data button's accessible name: its label and note on one line.
    void name_data_button();
    void leave_edit_mode();

    void hide_media_controls();
    void on_conversations_context_menu();
    void focus_later(wxWindow* window);
    std::string conversation_display_name(const ChatRecord& chat) const;

    class ListAdapter;
    class ViewAdapter;
    std::unique_ptr<ListAdapter> list_adapter_;
    std::unique_ptr<ViewAdapter> view_adapter_;
    std::unique_ptr<WxTimers> timers_;
    std::unique_ptr<MessageRows> rows_;
    std::unique_ptr<MessageList> list_;
    std::unique_ptr<MessagePlayer> player_;
    std::unique_ptr<VoiceRecording> recording_;
    std::unique_ptr<MediaActions> media_actions_;
    std::unique_ptr<MessageSelection> selection_;
    std::unique_ptr<MessageCommands> commands_;
    std::unique_ptr<Attachments> attachments_;
    std::unique_ptr<Reactions> reactions_;
    std::unique_ptr<Mentions> mentions_;
    std::unique_ptr<ChatCommands> chat_commands_;
    std::unique_ptr<ConversationSearch> search_;
    std::unique_ptr<PeopleDialogs> people_;
    std::unique_ptr<ConversationData> conversation_data_;
    wxBoxSizer* sizer_ = nullptr;
    wxBoxSizer* conv_sizer_ = nullptr;
};

}  // namespace lumorel
