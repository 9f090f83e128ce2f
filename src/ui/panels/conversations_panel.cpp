/*
 * Builds the chat list and the open chat's widgets, and moves the panel between having no chat
 * open and showing one. The constructor makes the widgets first and then the helper objects, which
 * work on the panel's state and widgets and get most events and calls passed on to them. A chat is
 * opened through navigate_to_conversation, which ends what belonged to the previous chat before
 * the state names the new one, and close_open_chat goes the way back. Focus changes that must wait
 * for the current event to end are posted.
 */
#include "ui/panels/conversations_panel.hpp"
#include "core/text.hpp"
#include "platform/accessibility.hpp"

#include <algorithm>
#include <cmath>
#include <cwctype>

#include <wx/button.h>
#include <wx/commandlinkbutton.h>
#include <wx/listbox.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wrapsizer.h>

#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
#include "core/phone.hpp"
#include "core/settings.hpp"
#include "present/header_note.hpp"
#include "present/message_command_model.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/accessible.hpp"
#include "ui/guarded.hpp"
#include "ui/panels/attachments.hpp"
#include "ui/panels/chat_commands.hpp"
#include "ui/panels/conversation_search.hpp"
#include "ui/panels/media_actions.hpp"
#include "ui/panels/mentions.hpp"
#include "ui/panels/message_commands.hpp"
#include "ui/panels/message_player.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/panels/people_dialogs.hpp"
#include "ui/panels/conversation_data.hpp"
#include "ui/panels/reactions.hpp"
#include "ui/panels/voice_recording.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/widgets/wx_timers.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {


// The height of `rows` rows of a list.
int rows_height(const wxWindow& list, int rows) { return rows * (list.GetCharHeight() + 8) + 4; }

}  // namespace

// The chat list control and the panel state the list presenter reads.
class ConversationsPanel::ListAdapter final : public ChatListView {
public:
    explicit ListAdapter(ConversationsPanel& panel) : p_(panel) {}
    void freeze() override { p_.conversations_list->freeze(); }
    void thaw() override { p_.conversations_list->thaw(); }
    void set_items(const std::vector<std::string>& rows) override { p_.conversations_list->set_items(rows); }
    void edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows) override {
        p_.conversations_list->edit_rows(edits, rows);
    }
    void set_item(std::size_t row, const std::string& text) override { p_.conversations_list->set_item(row, text); }
    int focused_row() const override { return p_.conversations_list->focused_row(); }
    void set_focused_row(int row) override { p_.conversations_list->set_focused_row(row); }
    // The presenter's interface asks for this, but there is nothing to do for this list.
    void clear_focused_state(int) override {}
    bool is_selected(int row) const override { return p_.conversations_list->is_selected(row); }
    void select_row(int row) override { p_.conversations_list->select_row(row); }
    void ensure_visible(int row) override { p_.conversations_list->ensure_visible(row); }
    bool has_keyboard_focus() const override { return p_.conversations_list->has_keyboard_focus(); }
    void focus_later() override { p_.focus_later(p_.conversations_list); }
    std::string search_text() const override { return p_.search_field->GetValue().utf8_string(); }
    std::string filter() const override { return p_._conv_filter; }
    std::string open_chat_jid() const override { return p_.state.open_jid(); }
    // Stays set after the chat is closed, unlike open_chat_jid.
    std::string last_open_jid() const override { return p_.state.last_open_jid; }

private:
    ConversationsPanel& p_;
};

// The open chat's widgets as the message list drives them.
class ConversationsPanel::ViewAdapter final : public ConversationView {
public:
    // Handed to the message list before the player, the mentions and the search exist. The methods
    // that reach those may therefore run only once the panel's constructor has made them.
    explicit ViewAdapter(ConversationsPanel& panel) : p_(panel) {}
    bool audio_loaded() const override { return p_.player().audio_loaded(); }
    void show_audio_controls(bool show) override { p_.player().show_audio_controls(show); }
    void clear_message_field() override {
        // Clear raises a text event, so on_change_message_field runs and, outside recording and
        // attaching, puts the record button back in place of the send button.
        p_.message_field->Clear();
        p_.message_field->SetFocus();
    }
    void hide_mention_suggestions() override { p_.mentions().hide_mention_suggestions(); }
    void rebuild_mention_pills() override { p_.mentions().rebuild_mention_pills(); }
    void cancel_reply() override { p_._on_cancel_reply(); }
    void cancel_edit() override { p_._on_cancel_edit(); }
    void rows_changed() override { p_.search().on_rows_changed(); }

private:
    ConversationsPanel& p_;
};

// The order of the steps counts. init_UI makes the widgets that the list, the player and the
// search are given or bind to, and the row renderer comes before the list and the player, which
// both take it.
ConversationsPanel::ConversationsPanel(ConversationsHost& h, ConversationServices svc, wxWindow* parent)
    : wxPanel(parent), host(h), services(svc) {
    // Can be made before the widgets, because the adapter looks up conversations_list at each call
    // and not when it is constructed.
    list_adapter_ = std::make_unique<ListAdapter>(*this);
    timers_ = std::make_unique<WxTimers>();
    init_UI();
    rows_ = std::make_unique<MessageRows>(state, host.message_row_env());
    view_adapter_ = std::make_unique<ViewAdapter>(*this);
    list_ = std::make_unique<MessageList>(state, *messages_list, services.store,
                                          host.message_list_parties(*view_adapter_, *timers_, *rows_));
    player_ = std::make_unique<MessagePlayer>(MessagePlayer::Parts{*conversation_panel, *messages_list,
                                                                   *audio_speed_btn, *audio_progress_label,
                                                                   *audio_slider, state, *rows_, host, services});
    recording_ = std::make_unique<VoiceRecording>(*this);
    media_actions_ = std::make_unique<MediaActions>(*this);
    selection_ = std::make_unique<MessageSelection>(*this);
    commands_ = std::make_unique<MessageCommands>(*this);
    attachments_ = std::make_unique<Attachments>(*this);
    reactions_ = std::make_unique<Reactions>(*this);
    mentions_ = std::make_unique<Mentions>(*this);
    chat_commands_ = std::make_unique<ChatCommands>(*this);
    search_ = std::make_unique<ConversationSearch>(*this);
    people_ = std::make_unique<PeopleDialogs>(*this);
    conversation_data_ = std::make_unique<ConversationData>(*this);

    // The list hears of the focus before the selection does, since its handling can change the
    // rows and the selection must work on the final row.
    messages_list->on_row_focused = [this](int row) {
        list_->on_message_focused(row);
        // Older messages paged in above move the row down.
        if (const int at = messages_list->focused_row(); at >= 0) row = at;
        // With row 0 focused and 50 older messages put above it, the list now reports row 50, and
        // that is the row passed on. If it reports no focused row, the number first given is kept.
        selection_->on_message_selected(row);
    };
    messages_list->on_row_activated = [this](int row) { selection_->_do_activate_message(row); };
    messages_list->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        // Space without a modifier does what activating the row does. With no focused row the key
        // goes on to the list.
        if (event.GetKeyCode() == WXK_SPACE && !event.HasAnyModifiers()) {
            if (const int row = messages_list->focused_row(); row >= 0) {
                selection_->_do_activate_message(row);
                return;
            }
        }
        event.Skip();
    });
    messages_list->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent&) { selection_->on_messages_context_menu(); });
}

// Judges the topmost selected row alone: with rows 7 and 4 selected the answer is 4. It is -1 when
// nothing is selected, when no record stands at that row, or when the row is the separator.
int ConversationsPanel::selected_message_row() const {
    const auto selected = messages_list->selected_rows();
    if (selected.empty()) return -1;
    const int row = *std::min_element(selected.begin(), selected.end());
    const RecordPtr record = record_at(row);
    if (!record) return -1;
    auto lock = services.store.lock();
    return is_separator(record) ? -1 : row;
}

// Moving the cursor can page in older messages, which pushes the row down, so the row is read back
// before it is selected and scrolled to. A caller that goes on using the row must take the
// returned number, not the one it passed in.
int ConversationsPanel::place_message_cursor(int row) {
    messages_list->set_focused_row(row);
    if (const int at = messages_list->focused_row(); at >= 0) row = at;
    messages_list->select_row(row);
    messages_list->ensure_visible(row);
    return row;
}

// Looks for the chat under its canonical JID first and then under the JID as given, and returns
// the store's own record if either is found. Otherwise the caller gets a new record with just the
// canonical JID and the name. That stub is not added to the store and lives only as long as
// somebody holds the pointer.
ChatPtr ConversationsPanel::chat_or_stub(const std::string& jid, const std::string& name) {
    ChatStore& store = services.store;
    // Held through the lookup and the copy of the pointer, as lid_to_phone and the chats both
    // belong to the store.
    auto lock = store.lock();
    const std::string key = canonical_chat_jid(jid, store.lid_to_phone);
    for (const std::string& candidate : {key, jid})
        if (const ChatPtr* chat = store.chats().find(candidate); chat && *chat) return *chat;
    auto stub = std::make_shared<ChatRecord>();
    stub->fields = Json{{"remoteJid", key}, {"pushName", name}};
    return stub;
}

// Gives null for any row outside the sorted messages, -1 included, so callers can pass a list's
// row unchecked and test the pointer.
RecordPtr ConversationsPanel::record_at(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= state.sorted_messages.size()) return nullptr;
    return state.sorted_messages[static_cast<std::size_t>(row)];
}

// Defined here because the adapters are complete types only in this file, and the smart pointers
// need complete types to delete what they hold.
ConversationsPanel::~ConversationsPanel() = default;

std::string ConversationsPanel::t(const std::string& key) const { return host.t(key); }

ChatListView& ConversationsPanel::chat_list_view() { return *list_adapter_; }

const std::vector<ChatRow>& ConversationsPanel::chats_list() const { return host.shown_chats(); }

void ConversationsPanel::post(std::function<void()> fn) { call_after_guarded(this, std::move(fn)); }

// Only the raw pointer is captured, so the window must still exist when the post runs. The callers
// here pass children of this panel, which live as long as it does.
void ConversationsPanel::focus_later(wxWindow* window) {
    post([window] { window->SetFocus(); });
}

// wx takes the Tab order from the order in which siblings are created, so moving a control's
// creation here also moves it for keyboard users. The conversation panel comes last and follows
// the chat list.
void ConversationsPanel::init_UI() {
    sizer_ = new wxBoxSizer(wxVERTICAL);
    search_label = new wxStaticText(this, wxID_ANY, W(t("search_conversations")));
    search_field = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_DONTWRAP);
    _new_conv_btn = new wxButton(this, wxID_ANY, W(t("new_conversation")));
    wxString choices[] = {W(t("conv_filter_all")), W(t("conv_filter_unread")), W(t("conv_filter_groups")),
                          W(t("conv_filter_individual"))};
    // The order of these choices is tied to two other tables: the filter names in the radio box's
    // handler below and the label keys in refresh_labels. A new choice has to be added to all
    // three, and the counts of 4 changed with them.
    _filter_radio = new wxRadioBox(this, wxID_ANY, W(t("conv_filter_label")), wxDefaultPosition, wxDefaultSize, 4,
                                   choices, 4, wxRA_SPECIFY_COLS);
    conversations_label = new wxStaticText(this, wxID_ANY, W(t("conversations")));
    conversations_list = new ui::RowList(this, false, t("conversations"));
    // A list's best height grows with its rows; the free height is shared out instead.
    conversations_list->SetMinSize(wxSize(200, rows_height(*conversations_list, 4)));

    sizer_->Add(search_label, 0, wxALL, 5);
    sizer_->Add(search_field, 0, wxEXPAND | wxALL, 5);
    sizer_->Add(_new_conv_btn, 0, wxALL, 5);
    sizer_->Add(_filter_radio, 0, wxEXPAND | wxALL, 5);
    sizer_->Add(conversations_label, 0, wxALL, 5);
    // This proportion holds only while no chat is open; show_conversation_panel changes it when
    // the conversation panel appears.
    sizer_->Add(conversations_list, 1, wxEXPAND | wxALL, 5);

    build_conversation_panel();
    sizer_->Add(conversation_panel, 1, wxEXPAND | wxALL, 5);
    // A sizer gives hidden windows no room, so until a chat is opened the chat list gets all the
    // free height.
    conversation_panel->Hide();
    SetSizer(sizer_);

    ui::AccessibleSearchConversations("Ctrl+F").attach(search_field);
    ui::AccessibleNewConversationButton().attach(_new_conv_btn);

    // Runs for typed text and for SetValue alike, which navigate_to_conversation relies on to
    // bring back the full list. ChangeValue does not come through here.
    search_field->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { host.add_chats_to_ui(); });
    _new_conv_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_command(PanelCommand::NewConversation); });
    _conv_data_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run_command(on_open_chat(ChatAction::Data)); });
    search_field->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        // Plain Down goes from the search field to the first chat of the list. With an empty list
        // the key is still taken, and the focus stays in the field.
        if (event.GetKeyCode() != WXK_DOWN || event.HasAnyModifiers()) {
            event.Skip();
            return;
        }
        if (conversations_list->count() > 0) {
            // The cursor first: the focus coming tells the screen reader the cursor row.
            conversations_list->set_focused_row(0);
            conversations_list->select_row(0);
            conversations_list->set_keyboard_focus();
        }
    });
    _filter_radio->Bind(wxEVT_RADIOBOX, [this](wxCommandEvent& event) {
        // Indexed by the radio box's choice, so the order is that of its labels: choice 2 gives
        // "groups". A number outside 0 to 3 counts as "all".
        static const char* filters[] = {"all", "unread", "groups", "individual"};
        const int choice = event.GetInt();
        _conv_filter = (choice >= 0 && choice < 4) ? filters[choice] : "all";
        host.add_chats_to_ui();
    });
    conversations_list->on_row_activated = [this](int row) { on_conversation_selected_by_index(row); };
    conversations_list->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        // Space opens the focused chat as activating its row does. Once a row is opened the event
        // is not skipped, so the list does not act on the key as well.
        if (event.GetKeyCode() == WXK_SPACE && !event.HasAnyModifiers()) {
            const int row = conversations_list->focused_row();
            if (row >= 0) {
                // Selected first, so that the list's selection agrees with the chat being opened
                // even if the cursor had moved without selecting.
                conversations_list->select_row(row);
                on_conversation_selected_by_index(row);
                return;
            }
        }
        event.Skip();
    });
    conversations_list->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent&) { on_conversations_context_menu(); });
}

// Makes the open chat's controls from top to bottom, which is also their Tab order. Those that
// show only in some situations are created here too and hidden at once, so the helper objects can
// use their pointers from the start and need only show or hide them.
void ConversationsPanel::build_conversation_panel() {
    conversation_panel = new wxPanel(this);
    wxPanel* cp = conversation_panel;
    conv_sizer_ = new wxBoxSizer(wxVERTICAL);
    // Hands the window back so that it can be added and hidden in one expression.
    auto add = [this](wxWindow* w, int proportion = 0, int flags = wxALL) {
        conv_sizer_->Add(w, proportion, flags, 5);
        return w;
    };
    _conv_data_btn = new wxCommandLinkButton(cp, wxID_ANY, W(t("conversation_data")), "");
    add(_conv_data_btn, 0, wxEXPAND | wxALL);
    // The two buttons share a line, which leaves the height to the messages.
    auto* buttons_row = new wxBoxSizer(wxHORIZONTAL);
    _add_attachment_btn = new wxButton(cp, wxID_ANY, W(t("add_attachment")));
    buttons_row->Add(_add_attachment_btn, 0, wxRIGHT, 10);
    _search_open_btn = new wxButton(cp, wxID_ANY, W(t("search_in_conv")));
    buttons_row->Add(_search_open_btn, 0);
    conv_sizer_->Add(buttons_row, 0, wxALL, 5);

    _search_panel = new wxPanel(cp);
    auto* search_row = new wxBoxSizer(wxHORIZONTAL);
    _search_close_btn = new wxButton(_search_panel, wxID_ANY, W(t("search_close")));
    _search_field_label = new wxStaticText(_search_panel, wxID_ANY, W(t("search_in_conv")));
    // wxTE_PROCESS_ENTER leaves Enter to the field instead of a default button, and
    // ConversationSearch turns it into a step to another result.
    _search_field = new wxTextCtrl(_search_panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    _search_prev_btn = new wxButton(_search_panel, wxID_ANY, W(t("search_prev_result")));
    _search_next_btn = new wxButton(_search_panel, wxID_ANY, W(t("search_next_result")));
    for (wxWindow* w : std::initializer_list<wxWindow*>{_search_close_btn, _search_field_label, _search_field,
                                                        _search_prev_btn, _search_next_btn})
        search_row->Add(w, w == _search_field ? 1 : 0, wxALL | wxALIGN_CENTER_VERTICAL, 2);
    _search_panel->SetSizer(search_row);
    // ConversationSearch shows this bar and hides the button that opens it, and the other way
    // round on closing.
    add(_search_panel, 0, wxEXPAND | wxALL)->Hide();

    messages_label = new wxStaticText(cp, wxID_ANY, W(t("messages")));
    add(messages_label);
    messages_list = new ui::RowList(cp, true, t("messages"));
    // With a character height of 16 pixels, three rows come to 3 * (16 + 8) + 4 = 76 pixels. That
    // is the least height; the proportion of 1 below lets the list grow beyond it.
    messages_list->SetMinSize(wxSize(360, rows_height(*messages_list, 3)));
    // A selected image's thumbnail stands beside the messages, not below them: the window's height
    // stays with the list.
    auto* list_row = new wxBoxSizer(wxHORIZONTAL);
    list_row->Add(messages_list, 1, wxEXPAND);
    conv_sizer_->Add(list_row, 1, wxEXPAND | wxALL, 5);

    _links_panel = new wxPanel(cp);
    _links_label = new wxStaticText(_links_panel, wxID_ANY, W(t("links_section_label")));
    add(_links_panel, 0, wxEXPAND | wxALL)->Hide();
    _mentions_panel = new wxPanel(cp);
    _mentions_label = new wxStaticText(_mentions_panel, wxID_ANY, W(t("mentions_section_label")));
    add(_mentions_panel, 0, wxEXPAND | wxALL)->Hide();
    _media_bitmap = new wxStaticBitmap(cp, wxID_ANY, wxNullBitmap);
    list_row->Add(_media_bitmap, 0, wxLEFT, 5);
    _media_bitmap->Hide();
    // The file's buttons and the card's share a line.
    auto* media_row = new wxBoxSizer(wxHORIZONTAL);
    _action_open_btn = new wxButton(cp, wxID_ANY, W(t("open")));
    _action_save_as_btn = new wxButton(cp, wxID_ANY, W(t("save_as")));
    _action_download_btn = new wxButton(cp, wxID_ANY, W(t("download")));
    _buttons_container = new wxPanel(cp);
    // A wrap sizer moves children that do not fit the width onto a further line, so many buttons
    // do not force the window wider.
    _buttons_container->SetSizer(new wxWrapSizer(wxHORIZONTAL));
    _contact_converse_btn = new wxButton(cp, wxID_ANY, W(t("converse")));
    // All start hidden, and the row takes no height beyond its border until one of them is shown.
    for (wxWindow* w : std::initializer_list<wxWindow*>{_action_open_btn, _action_save_as_btn, _action_download_btn,
                                                        _contact_converse_btn}) {
        media_row->Add(w, 0, wxRIGHT, 10);
        w->Hide();
    }
    conv_sizer_->Add(media_row, 0, wxLEFT | wxRIGHT, 5);
    add(_buttons_container, 0, wxEXPAND | wxALL)->Hide();
    // The player's controls share a line, which leaves the height to the messages.
    auto* audio_row = new wxBoxSizer(wxHORIZONTAL);
    // Left without a text because the player does not exist yet. refresh_labels also leaves this
    // button to the player's show_speed.
    audio_speed_btn = new wxButton(cp, wxID_ANY, wxString());
    audio_row->Add(audio_speed_btn, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 10);
    audio_progress_label = new wxStaticText(cp, wxID_ANY, W(t("audio_progress_label")));
    audio_row->Add(audio_progress_label, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
    audio_slider = new wxSlider(cp, wxID_ANY, 0, 0, 1000);
    audio_row->Add(audio_slider, 1, wxALIGN_CENTER_VERTICAL);
    for (wxWindow* w : std::initializer_list<wxWindow*>{audio_speed_btn, audio_progress_label, audio_slider}) w->Hide();
    conv_sizer_->Add(audio_row, 0, wxEXPAND | wxALL, 5);

    // Not to be confused with _mentions_panel above, which has its place under the messages. This
    // one holds the suggestions for the message being typed, and close_conversation tests whether
    // it is shown.
    _mention_panel = new wxPanel(cp);
    auto* mention_sizer = new wxBoxSizer(wxVERTICAL);
    _mention_list_label = new wxStaticText(_mention_panel, wxID_ANY, W(t("mention_suggestions_label")));
    _mention_list = new wxListBox(_mention_panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    ui::name_control(_mention_list, t("mention_suggestions_label"));
    mention_sizer->Add(_mention_list_label, 0, wxALL, 2);
    mention_sizer->Add(_mention_list, 1, wxEXPAND | wxALL, 2);
    _mention_panel->SetSizer(mention_sizer);
    add(_mention_panel, 0, wxEXPAND | wxALL)->Hide();

    message_label = new wxStaticText(cp, wxID_ANY, W(t("type_message")));
    add(message_label);
    // No wxTE_PROCESS_ENTER: wxGTK would raise its enter event (a send) with any modifier held.
    message_field = new wxTextCtrl(cp, wxID_ANY, "", wxDefaultPosition, wxSize(-1, 60),
                                   wxTE_MULTILINE | wxTE_DONTWRAP);
    add(message_field, 0, wxEXPAND | wxALL);
    _cancel_edit_btn = new wxButton(cp, wxID_ANY, W(t("cancel_edit")));
    add(_cancel_edit_btn)->Hide();
    _remove_quote_btn = new wxButton(cp, wxID_ANY, W(t("remove_quote")));
    add(_remove_quote_btn)->Hide();
    _pending_mentions_panel = new wxPanel(cp);
    add(_pending_mentions_panel, 0, wxEXPAND | wxALL)->Hide();
    // The message field starts empty, so the send button starts hidden and the record button
    // visible. on_change_message_field swaps the two as text comes and goes.
    send_message_btn = new wxButton(cp, wxID_ANY, W(t("send_message")));
    add(send_message_btn)->Hide();
    record_voice_message_btn = new wxButton(cp, wxID_ANY, W(t("record_voice_message")));
    add(record_voice_message_btn);

    _attachment_panel = new wxPanel(cp);
    auto* att = new wxBoxSizer(wxVERTICAL);
    _attachments_list_panel = new wxPanel(_attachment_panel);
    _add_more_btn = new wxButton(_attachment_panel, wxID_ANY, W(t("add_more_files")));
    _caption_label = new wxStaticText(_attachment_panel, wxID_ANY, W(t("attachment_caption_hint")));
    _caption_field = new wxTextCtrl(_attachment_panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                    wxTE_PROCESS_ENTER);
    _caption_field->SetHint(W(t("attachment_caption_hint")));
    _send_attachment_btn = new wxButton(_attachment_panel, wxID_ANY, W(t("send_attachment")));
    for (wxWindow* w : std::initializer_list<wxWindow*>{_attachments_list_panel, _add_more_btn, _caption_label,
                                                        _caption_field, _send_attachment_btn})
        att->Add(w, 0, wxEXPAND | wxALL, 2);
    _attachment_panel->SetSizer(att);
    add(_attachment_panel, 0, wxEXPAND | wxALL)->Hide();

    _voice_panel = new wxPanel(cp);
    auto* voice = new wxBoxSizer(wxHORIZONTAL);
    _discard_voice_btn = new wxButton(_voice_panel, wxID_ANY, W(t("discard_voice_message")));
    // The label follows the state of the recording, so refresh_labels picks between pausing and
    // resuming when it writes it again.
    _pause_resume_btn = new wxButton(_voice_panel, wxID_ANY, W(t("pause_recording")));
    _send_voice_btn = new wxButton(_voice_panel, wxID_ANY, W(t("send_voice_message")));
    for (wxWindow* w : std::initializer_list<wxWindow*>{_discard_voice_btn, _pause_resume_btn, _send_voice_btn})
        voice->Add(w, 0, wxALL, 2);
    _voice_panel->SetSizer(voice);
    add(_voice_panel, 0, wxEXPAND | wxALL)->Hide();
    // Set once the children are in place; from here the panel owns the sizer and the rows nested
    // in it.
    cp->SetSizer(conv_sizer_);

    ui::AccessibleConversationDataButton().attach(_conv_data_btn);
    name_data_button();
    ui::AccessibleAddAttachmentButton().attach(_add_attachment_btn);
    ui::AccessibleSearchInConversation().attach(_search_open_btn);
    ui::AccessibleSearchPrevResult().attach(_search_prev_btn);
    ui::AccessibleSearchNextResult().attach(_search_next_btn);
    ui::AccessibleSaveAs().attach(_action_save_as_btn);
    ui::AccessibleRecordVoiceMessage("Ctrl+R").attach(record_voice_message_btn);
    ui::AccessibleDiscardVoiceMessage().attach(_discard_voice_btn);
    ui::AccessiblePauseResumeRecording().attach(_pause_resume_btn);
    ui::AccessibleSendVoiceMessage().attach(_send_voice_btn);

    // The handlers bound here use helper objects that the constructor makes only after init_UI.
    // The field's text must not be changed before then, as the text event would reach mentions_
    // too early.
    message_field->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { on_change_message_field(); });
    message_field->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        // Enter sends; with Shift or Ctrl it makes a new line.
        const int key = event.GetKeyCode();
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.ShiftDown() && !event.ControlDown() &&
            !event.AltDown()) {
            on_send_message();
            return;
        }
        event.Skip();
    });
    send_message_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_send_message(); });
    messages_list->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
        // The skip lets the control finish taking the focus, and the post tells the list of it
        // after that, when the focus has settled.
        event.Skip();
        post([this] { list_->on_list_focused(); });
    });
}

std::string ConversationsPanel::conversation_display_name(const ChatRecord& chat) const {
    return services.names.conversation_display_name(chat);
}

void ConversationsPanel::on_conversation_selected_by_index(int index) {
    // An exception from opening the chat ends here instead of leaving through the list's event
    // handler.
    try {
        // The row is used directly as an index into the shown chats, so the list's rows and the
        // host's chats must have the same order. A row beyond the end is ignored.
        const auto& chats = chats_list();
        if (index < 0 || static_cast<std::size_t>(index) >= chats.size()) return;
        navigate_to_conversation(chats[static_cast<std::size_t>(index)].chat);
    } catch (...) {
    }
}

// Brings the lower part of the panel back to the plain message field, whatever was open there. It
// does no layout of its own: navigate_to_conversation and close_open_chat both go on to
// show_conversation_panel, which does.
void ConversationsPanel::hide_media_controls() {
    selection_->_hide_all_media_controls();
    attachments_->_hide_attachment_panel();
    for (wxWindow* w : std::initializer_list<wxWindow*>{audio_speed_btn, audio_progress_label, audio_slider,
                                                        _attachment_panel})
        w->Hide();
    message_field->Show();
}

// Writes the texts that depend on the open chat from the state, so the state must be up to date
// before the call. For a group named Family the message label becomes the group wording, a space
// and "Family"; a channel gets the read-only text without a name. With no chat open the data
// button is left alone.
void ConversationsPanel::relabel_open_chat() {
    if (!state.conversation) {
        message_label->SetLabel(W(t("type_message")));
        return;
    }
    const std::string jid = state.open_jid();
    const bool group = jid::is_group(jid);
    _conv_data_btn->SetMainLabel(W(t(group ? "group_data" : "conversation_data")));
    // The accessible name is a copy of the button's text, so it has to be written again after each
    // change of the label or the note.
    name_data_button();
    if (jid::is_newsletter(jid)) {
        message_label->SetLabel(W(t("channel_read_only")));
    } else {
        message_label->SetLabel(W(t(group ? "type_message_group" : "type_message") + " " + state.conversation_name));
    }
}

// Changes only what is visible. The callers set or reset state.conversation before they come here.
void ConversationsPanel::show_conversation_panel(bool show) {
    // With a chat open the chat list keeps its least height and the messages take the rest.
    if (wxSizerItem* item = sizer_->GetItem(conversations_list)) item->SetProportion(show ? 0 : 1);
    conversation_panel->Show(show);
    // The whole panel is laid out, not just the conversation, because the chat list's share of the
    // height has changed as well.
    Layout();
}

void ConversationsPanel::name_data_button() {
    // The button shows its label and its note on two lines; its name reads them as one.
    platform::set_accessible_name(_conv_data_btn->GetHandle(), trim(one_line(_conv_data_btn->GetLabel().utf8_string())));
}

// The work goes in a fixed order: the old chat's activities are ended, the state is switched, the
// labels and controls follow from the state, and the messages are filled in last. A null chat
// changes nothing.
void ConversationsPanel::navigate_to_conversation(const ChatPtr& conversation) {
    if (!conversation) return;
    std::string jid;
    {
        auto lock = services.store.lock();
        jid = conversation->remote_jid();
    }
    // Same chat: only the focus moves.
    if (state.conversation && state.open_jid() == jid) {
        // The pointer is renewed although the JID is the same, since the caller may bring another
        // record object for this chat, such as the store's where a stub was open. What is typed,
        // quoted or searched for stays as it is.
        state.conversation = conversation;
        focus_later(message_field);
        return;
    }
    // Called while the state still names the old chat, which is the one the player has to finish
    // with.
    if (state.conversation) player_->on_conversation_switch();
    hide_media_controls();
    state.quoted_message.reset();
    state.pending_mentions.clear();
    state.pending_mention_display_names.clear();
    state.group_participants_cache.clear();
    state.administers_open_group = false;
    // Empties the message field only if a message was being edited.
    leave_edit_mode();
    search_->reset();

    // From here on open_jid() and the helper objects see the new chat, so the steps that depend on
    // the old one have to stay above this line.
    state.conversation = conversation;
    // Kept apart from the open chat because it must outlast closing:
    // _restore_conversation_selection uses it to find the row again.
    state.last_open_jid = jid;
    state.conversation_name = conversation_display_name(*conversation);

    const bool group = jid::is_group(jid);
    _conv_data_btn->SetMainLabel(W(t(group ? "group_data" : "conversation_data")));
    // The note starts as the name alone, and _refresh_presence_note can replace it with one that
    // takes in the presence.
    show_header_note(state.conversation_name);
    const bool channel = jid::is_newsletter(jid);
    // In a channel nothing can be written, so these stay visible but disabled. The call is needed
    // for other chats too, as the chat open before may have been a channel and left them disabled.
    for (wxWindow* w : std::initializer_list<wxWindow*>{message_field, send_message_btn, record_voice_message_btn,
                                                        _add_attachment_btn})
        w->Enable(!channel);
    relabel_open_chat();
    recording_->on_conversation_shown();
    _remove_quote_btn->Hide();
    show_conversation_panel(true);

    std::int64_t unread = 0;
    {
        auto lock = services.store.lock();
        // A negative count is taken as 0, so -1 gives 0 while 5 stays 5. The number is copied out,
        // and the lock is free again before the list and the host are called.
        unread = std::max<std::int64_t>(0, conversation->integer("unreadCount", 0));
    }
    // The list needs the unread count before populate_messages below builds the rows.
    list_->reset_for_open(unread);
    host.start_conversation_background_work(conversation);
    mentions_->on_conversation_opened();

    // SetValue raises the text event, so the chat list is filled again without the search text. A
    // field holding only blanks is left as it is and causes no refill.
    if (!trim(search_field->GetValue().utf8_string()).empty()) search_field->SetValue("");

    list_->populate_messages();
    // Without an unread separator the cursor goes to the newest message, so 40 rows give row 39.
    // When there is a separator, the cursor stays where populate_messages left it.
    if (state.unread_sep_idx < 0 && messages_list->count() > 0) {
        const int last = static_cast<int>(messages_list->count()) - 1;
        messages_list->set_focused_row(last);
        messages_list->select_row(last);
        messages_list->ensure_visible(last);
    }
    // Any setting other than "unread_or_last", a missing one included, puts the focus in the
    // message field. The cast is there because the two branches need a common pointer type.
    const std::string focus_on_open = services.settings.get("user_interface", "focus_on_open", "message_field");
    focus_later(focus_on_open == "unread_or_last" ? static_cast<wxWindow*>(messages_list) : message_field);
}

// While mention suggestions are shown, the first call closes only them and returns to the message
// field; it takes a second call to close the chat.
void ConversationsPanel::close_conversation() {
    if (_mention_panel->IsShown()) {
        mentions_->hide_mention_suggestions();
        message_field->SetFocus();
        return;
    }
    close_open_chat();
}

// Does nothing when another chat or none is open. It passes by the suggestion step of
// close_conversation, so a single call is enough to close the chat.
void ConversationsPanel::close_conversation_of(const std::string& jid) {
    if (state.conversation && state.open_jid() == jid) close_open_chat();
}

// Ends the recording, the edit, the reply and the search while the state still names the chat, and
// only then lets go of it. A second call finds no open chat and returns.
void ConversationsPanel::close_open_chat() {
    if (!state.conversation) return;
    mentions_->hide_mention_suggestions();
    recording_->on_conversation_closed();
    hide_media_controls();
    leave_edit_mode();
    // Cancelling the reply writes the chat's labels again, which needs the chat still to be set in
    // the state.
    if (state.quoted_message) _on_cancel_reply();
    search_->reset();
    state.conversation.reset();
    show_conversation_panel(false);
    // Closed from another view (the archived one): the focus stays there.
    post([this] {
        // Asked when the post runs and not when the chat is closed, so a change of view in between
        // is taken into account.
        if (IsShown()) _restore_conversation_selection();
    });
}

// Goes through close_conversation, so open mention suggestions are closed before the chat is.
void ConversationsPanel::on_context_menu_close() {
    if (conversation_panel->IsShown()) close_conversation();
}

void ConversationsPanel::_restore_conversation_selection() {
    const auto& chats = chats_list();
    // Row 0 is the fallback for a chat that is no longer among the shown ones, for example because
    // the list's filter leaves it out.
    int target = 0;
    for (std::size_t i = 0; i < chats.size(); ++i)
        if (chats[i].jid == state.last_open_jid) {
            target = static_cast<int>(i);
            break;
        }
    if (conversations_list->count() > 0) {
        conversations_list->set_focused_row(target);
        conversations_list->select_row(target);
        conversations_list->ensure_visible(target);
    }
    // Comes after the cursor is set, so the row announced is the right one. An empty list takes
    // the focus too, which keeps it off the conversation panel that was just hidden.
    conversations_list->set_keyboard_focus();
}

void ConversationsPanel::on_ctrl_f() { search_field->SetFocus(); }

// Opens a chat only if it is among those shown. A search text is removed first because it could
// leave the chat out, but the filter chosen in the radio box stays; a JID not found then opens
// nothing.
void ConversationsPanel::navigate_to_jid(const std::string& jid) {
    if (!search_field->GetValue().IsEmpty()) {
        // ChangeValue raises no event, so the refill is asked for here. It has to come before
        // chats_list() is read, or the loop would go through the narrowed list.
        search_field->ChangeValue("");
        host.add_chats_to_ui();
    }
    const auto& chats = chats_list();
    for (std::size_t i = 0; i < chats.size(); ++i) {
        if (chats[i].jid != jid) continue;
        const int row = static_cast<int>(i);
        conversations_list->set_focused_row(row);
        conversations_list->select_row(row);
        conversations_list->ensure_visible(row);
        // The list's cursor and selection are set before the chat opens, since opening it moves
        // the focus away from the list.
        navigate_to_conversation(chats[i].chat);
        return;
    }
}

void ConversationsPanel::populate_messages() { list_->populate_messages(); }

std::string ConversationsPanel::message_content(const Json& record) { return rows_->get_message_content(record); }

// The chat's JID goes along because the message need not belong to the open chat. Nothing is
// compared here; that is left to the message list.
void ConversationsPanel::on_incoming_message(const std::string& chat_jid, const Json& record) {
    list_->on_incoming_message(chat_jid, record);
}

void ConversationsPanel::refresh_message_status(const std::string& msg_id, const std::string& status) {
    list_->refresh_message_status(msg_id, status);
}

// A sent message is known by its local id until this call brings the server's one. A failed
// message has no server id, so _mark_message_failed works with the local id alone.
void ConversationsPanel::_mark_message_sent(const std::string& local_id, const std::string& server_id) {
    list_->mark_message_sent(local_id, server_id);
}

void ConversationsPanel::_mark_message_failed(const std::string& local_id) { list_->mark_message_failed(local_id); }

void ConversationsPanel::update_message_download_progress(const std::string& msg_id, double fraction) {
    rows_->update_message_download_progress(*messages_list, msg_id, fraction);
}

void ConversationsPanel::refresh_active_conversation_messages() {
    rows_->refresh_active_conversation_messages(*messages_list);
}

// The note belongs to the open chat, so without one there is nothing to write. An exception from
// making the note stops here, which lets navigate_to_conversation carry on with opening the chat.
void ConversationsPanel::show_header_note(const std::string& note) {
    if (!state.conversation) return;
    try {
        const NoteTexts texts = [this](const std::string& key) { return t(key); };
        _conv_data_btn->SetNote(W(shown_header_note(state.open_jid(), note, texts)));
        // The new note is part of the text a screen reader gets, so the accessible name is renewed
        // with it.
        name_data_button();
        conversation_panel->Layout();
    } catch (...) {
    }
}

// The note is built from the open chat's name and the presence of chat_jid, so the caller must
// pass the open chat's own JID.
void ConversationsPanel::_refresh_presence_note(const std::string& chat_jid) {
    if (!state.conversation) return;
    try {
        const NoteTexts texts = [this](const std::string& key) { return t(key); };
        show_header_note(live_presence_note(state.conversation_name, host.presence_of(chat_jid), texts));
    } catch (...) {
    }
}

std::string ConversationsPanel::_get_participant_name(const std::string& jid, const Json* record) {
    return rows_->get_participant_name(jid, record);
}

// Does nothing unless an edit is under way, so a new message being typed is not wiped by calling
// it.
void ConversationsPanel::leave_edit_mode() {
    if (state.editing_message_id) _on_cancel_edit();
}

void ConversationsPanel::_on_cancel_edit() {
    // The edit is ended in the state before Clear, because Clear raises a text event and what it
    // sets off should find no edit any more.
    state.editing_message_id.reset();
    state.editing_message_index = -1;
    message_field->Clear();
    _cancel_edit_btn->Hide();
    conversation_panel->Layout();
    message_field->SetFocus();
}

void ConversationsPanel::_on_cancel_reply() {
    // Worked out before the quote is dropped, as it asks whether there was one. The pills are
    // rebuilt only if a quote was removed while mentions were pending; with neither or just one of
    // the two they stay as they are.
    const bool noted = state.quoted_message && !state.pending_mentions.empty();
    state.quoted_message.reset();
    // The message label and the data button are written again from the state, so a wording set for
    // the reply gives way to the chat's usual one.
    relabel_open_chat();
    _remove_quote_btn->Hide();
    if (noted) mentions_->rebuild_mention_pills();
    conversation_panel->Layout();
    message_field->SetFocus();
}

void ConversationsPanel::on_change_message_field() {
    // During a recording or with the attachment panel open, the send and record buttons are not to
    // follow the text, and no mention suggestions are looked for.
    if (_is_recording || _attachment_panel->IsShown()) return;
    const bool has_text = !trim(message_field->GetValue().utf8_string()).empty();
    // The buttons are swapped only when the field turns from blank to not blank or back. Typing
    // "h" into an empty field shows the send button and lays out once; the "i" after it changes
    // nothing. Blanks alone count as empty.
    if (send_message_btn->IsShown() != has_text) {
        send_message_btn->Show(has_text);
        record_voice_message_btn->Show(!has_text);
        conversation_panel->Layout();
    }
    mentions_->on_message_field_changed();
}

void ConversationsPanel::on_send_message() {
    const std::string text = message_field->GetValue().utf8_string();
    // Blanks alone are no message: not sent, and the reader is told why.
    if (state.conversation && !text.empty() && trim(text).empty()) {
        services.feedback.speak(t("message_only_blanks"), true);
        return;
    }
    // The text is passed on untrimmed, so blanks and line breaks around it are kept. An empty text
    // comes this far as well and is left to the list.
    list_->send_text(text);
}

void ConversationsPanel::_on_accel_jump_last() {
    const int n = static_cast<int>(messages_list->count());
    if (n == 0) return;
    // The cursor is placed before the focus arrives, so that the row read out is the last one and
    // not the one the cursor stood on before.
    place_message_cursor(n - 1);
    messages_list->set_keyboard_focus();
}

void ConversationsPanel::_on_accel_jump_unread() {
    // A negative index means that there is no separator. The upper bound is tested too, as the
    // index comes from the state and the rows from the control.
    const int sep = state.unread_sep_idx;
    if (sep < 0 || sep >= static_cast<int>(messages_list->count())) {
        services.feedback.speak(t("no_unread_in_conv"), true);
        return;
    }
    // A focus or cursor that moves makes the screen reader read the row; said only when neither does.
    const bool reader_reads = !messages_list->has_keyboard_focus() || messages_list->focused_row() != sep;
    // reader_reads had to be worked out before this call, which moves the very cursor it looks at.
    const int at = place_message_cursor(sep);
    messages_list->set_keyboard_focus();
    // The row is read by the returned number and not by sep, because placing the cursor may have
    // shifted the rows.
    if (!reader_reads) services.feedback.speak(messages_list->item(static_cast<std::size_t>(at)), true);
}

// Writes the translated texts onto the controls that already exist, with no rebuilding. A control
// that gets a text in init_UI or build_conversation_panel needs its line here too, or it keeps the
// old text.
void ConversationsPanel::refresh_labels() {
    search_label->SetLabel(W(t("search_conversations")));
    _new_conv_btn->SetLabel(W(t("new_conversation")));
    _filter_radio->SetLabel(W(t("conv_filter_label")));
    // In the order of the radio box's choices, since each key is put at the index it has here.
    const char* filters[] = {"conv_filter_all", "conv_filter_unread", "conv_filter_groups", "conv_filter_individual"};
    for (unsigned i = 0; i < 4; ++i) _filter_radio->SetString(i, W(t(filters[i])));
    conversations_label->SetLabel(W(t("conversations")));
    conversations_list->set_accessible_name(t("conversations"));
    // The general wording is put here first; relabel_open_chat at the end changes it if the open
    // chat is a group.
    _conv_data_btn->SetMainLabel(W(t("conversation_data")));
    name_data_button();
    _add_attachment_btn->SetLabel(W(t("add_attachment")));
    _search_open_btn->SetLabel(W(t("search_in_conv")));
    _search_close_btn->SetLabel(W(t("search_close")));
    _search_field_label->SetLabel(W(t("search_in_conv")));
    _search_prev_btn->SetLabel(W(t("search_prev_result")));
    _search_next_btn->SetLabel(W(t("search_next_result")));
    messages_label->SetLabel(W(t("messages")));
    messages_list->set_accessible_name(t("messages"));
    _links_label->SetLabel(W(t("links_section_label")));
    _mentions_label->SetLabel(W(t("mentions_section_label")));
    _action_open_btn->SetLabel(W(t("open")));
    _action_save_as_btn->SetLabel(W(t("save_as")));
    _action_download_btn->SetLabel(W(t("download")));
    _contact_converse_btn->SetLabel(W(t("converse")));
    player_->show_speed();
    audio_progress_label->SetLabel(W(t("audio_progress_label")));
    _mention_list_label->SetLabel(W(t("mention_suggestions_label")));
    ui::name_control(_mention_list, t("mention_suggestions_label"));
    _cancel_edit_btn->SetLabel(W(t("cancel_edit")));
    _remove_quote_btn->SetLabel(W(t("remove_quote")));
    send_message_btn->SetLabel(W(t("send_message")));
    record_voice_message_btn->SetLabel(W(t("record_voice_message")));
    _add_more_btn->SetLabel(W(t("add_more_files")));
    _caption_label->SetLabel(W(t("attachment_caption_hint")));
    _caption_field->SetHint(W(t("attachment_caption_hint")));
    _send_attachment_btn->SetLabel(W(t("send_attachment")));
    _discard_voice_btn->SetLabel(W(t("discard_voice_message")));
    // Depends on the recording's state, so a paused recording keeps its offer to resume.
    _pause_resume_btn->SetLabel(W(t(_recording_paused ? "resume_recording" : "pause_recording")));
    _send_voice_btn->SetLabel(W(t("send_voice_message")));
    // Has to come after the data button's label above, which it may replace. It also writes the
    // message label, which no other line here does.
    relabel_open_chat();
    // The new texts can be longer or shorter than the old ones, so the controls are given their
    // sizes again.
    Layout();
}

}  // namespace lumorel
