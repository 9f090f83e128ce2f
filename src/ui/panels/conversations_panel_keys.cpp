// The conversations view's keys and commands: where the focus is, the command a key reaches,
// the view's own commands, the letters that go to the composer, and the chat list's menu.
#include <map>
#include <optional>

#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "present/key_tables.hpp"
#include "present/message_list.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/accessible.hpp"
#include "ui/panels/attachments.hpp"
#include "ui/panels/chat_commands.hpp"
#include "ui/panels/conversation_data.hpp"
#include "ui/panels/conversation_search.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/media_actions.hpp"
#include "ui/panels/message_commands.hpp"
#include "ui/panels/message_player.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/panels/people_dialogs.hpp"
#include "ui/panels/reactions.hpp"
#include "ui/panels/voice_recording.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {

// Walks up the parent chain, starting at the window itself, so a window counts as its own
// descendant. A null window ends the loop at once and gives false.
bool is_descendant(const wxWindow* w, const wxWindow* ancestor) {
    for (; w; w = w->GetParent())
        if (w == ancestor) return true;
    return false;
}

// A key press as the keyboard tables see it; nothing for keys no table uses.
std::optional<KeyChord> chord_of(const wxKeyEvent& event) {
    // Ctrl, Alt and Shift are stored apart from the key, so the same key under different modifiers
    // gives different chords. Meta is not part of a chord.
    KeyChord c;
    c.ctrl = event.ControlDown();
    c.alt = event.AltDown();
    c.shift = event.ShiftDown();
    const int code = event.GetKeyCode();
    // Numpad keys share a constant with their main-block twins, so the key tables need one entry
    // for both; numpad Enter, for example, resolves just as Return does.
    switch (code) {
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER: c.key = kKeyEnter; break;
        case WXK_ESCAPE: c.key = kKeyEscape; break;
        case WXK_DELETE:
        case WXK_NUMPAD_DELETE: c.key = kKeyDelete; break;
        case WXK_BACK: c.key = kKeyBack; break;
        case WXK_INSERT:
        case WXK_NUMPAD_INSERT: c.key = kKeyInsert; break;
        case WXK_HOME:
        case WXK_NUMPAD_HOME: c.key = kKeyHome; break;
        case WXK_END:
        case WXK_NUMPAD_END: c.key = kKeyEnd; break;
        case WXK_LEFT:
        case WXK_NUMPAD_LEFT: c.key = kKeyLeft; break;
        case WXK_RIGHT:
        case WXK_NUMPAD_RIGHT: c.key = kKeyRight; break;
        case WXK_UP:
        case WXK_NUMPAD_UP: c.key = kKeyUp; break;
        case WXK_DOWN:
        case WXK_NUMPAD_DOWN: c.key = kKeyDown; break;
        case WXK_F1: c.key = kKeyF1; break;
        case WXK_SPACE: c.key = kKeySpace; break;
        default:
            // Letters fold to upper case, so a table entry matches either form: 'b' is 98, and 98
            // - 97 + 65 gives 66, 'B'. Shift is still told apart through its own flag.
            if (code >= 'a' && code <= 'z') c.key = code - 'a' + 'A';
            else if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9') || code == ',' || code == '.')
                c.key = code;
            else if (code == '<') c.key = ',';  // Shift+comma on some layouts
            else if (code == '>') c.key = '.';
            else return std::nullopt;
    }
    return c;
}

}  // namespace

// The open chat is tested before the panel as a whole, because the first match decides the zone.
// Focus in a hidden conversation panel does not count as the open chat. With focus null or outside
// this panel, the zone keeps its default.
KeyContext ConversationsPanel::key_context(wxWindow* focus) const {
    KeyContext ctx;
    if (focus && conversation_panel->IsShown() && is_descendant(focus, conversation_panel))
        ctx.zone = FocusZone::OpenChat;
    else if (focus && is_descendant(focus, this))
        ctx.zone = FocusZone::ChatsPanel;
    // The cast gives null for a null focus as well as for other control types, so both text flags
    // then keep their defaults.
    if (auto* text = dynamic_cast<wxTextCtrl*>(focus)) {
        ctx.text_field = true;
        ctx.multiline = text->IsMultiLine();
    }
    // Set independently of the zone: the key tables get both the zone and whether focus is inside
    // the visible search bar.
    ctx.chat_search = focus && _search_panel->IsShown() && is_descendant(focus, _search_panel);
    return ctx;
}

// The command's variant type picks the handler. Only a chat command reads `on`; the other two
// branches ignore it, so callers without a menu can leave it at its default. A new alternative in
// the variant needs a branch here or this does not compile.
void ConversationsPanel::run_command(const ViewCommand& command, const ChatCommandArgs& on) {
    std::visit(overloaded{
                   [this](PanelCommand c) { run_panel_command(c); },
                   [this, &on](ChatCommand c) { chat_commands_->run(c, on); },
                   [this](MessageCommand c) { commands_->run(c); },
               },
               command);
}

// Preconditions are checked here as the command runs. When one fails the command quietly does
// nothing, yet on_window_key still reports the key as taken.
void ConversationsPanel::run_panel_command(PanelCommand command) {
    switch (command) {
        case PanelCommand::FocusChatSearch: on_ctrl_f(); break;
        case PanelCommand::NewConversation: people_->_on_new_conversation(); break;
        case PanelCommand::CloseOpenChatIfShown: on_context_menu_close(); break;

        case PanelCommand::JumpToLastMessage: _on_accel_jump_last(); break;
        case PanelCommand::JumpToUnread: _on_accel_jump_unread(); break;
        case PanelCommand::CloseConversation: close_conversation(); break;
        case PanelCommand::StarMessage: break;  // takes the key and does nothing

        case PanelCommand::OpenSearchInChat:
            if (state.conversation) search_->_on_open_search();
            break;
        case PanelCommand::CloseSearchInChat: search_->_on_close_search(); break;
        case PanelCommand::ShowMessageText:
            // Row 0 is a valid message, so the test is >= 0; selected_message_row gives -1 for no
            // selection and for the separator. The other row commands below use the same guard.
            if (const int row = selected_message_row(); row >= 0) search_->_show_message_text_popup(row);
            break;

        case PanelCommand::RecordVoiceMessage:
            if (state.conversation) recording_->on_record_voice_message();
            break;
        case PanelCommand::PauseResumeRecording:
            if (recording_->recording()) recording_->_toggle_pause_recording();
            break;
        case PanelCommand::DiscardRecordingOrChatData:
            // One command with two meanings, and recording wins: while a voice message is being
            // recorded in an open chat, it discards the recording and does not open the chat's
            // data.
            if (recording_->recording())
                recording_->_discard_voice_message();
            else if (state.conversation)
                conversation_data_->_show_conversation_data();
            break;
        case PanelCommand::MessageData:
            if (const int row = selected_message_row(); row >= 0) selection_->_on_menu_message_data(row);
            break;
        case PanelCommand::CopyMessage:
            if (const int row = selected_message_row(); row >= 0) selection_->_on_accel_copy_message(row);
            break;
        case PanelCommand::SaveFileAs: media_actions_->_on_action_save_as(); break;
        case PanelCommand::SlowerPlayback: player_->_on_audio_speed_decrease(); break;
        case PanelCommand::FasterPlayback: player_->_on_audio_speed_increase(); break;
        case PanelCommand::AddAttachment:
            if (state.conversation) attachments_->_on_add_attachment();
            break;
        case PanelCommand::ReactToMessage:
            if (const int row = selected_message_row(); row >= 0) reactions_->_on_menu_react(row);
            break;
    }
}

bool ConversationsPanel::on_window_key(const wxKeyEvent& event, wxWindow* focus,
                                       const std::function<void(const Command&)>& run) {
    // The context is taken before anything runs, since a command may move the focus. The zone test
    // further down relies on this same snapshot.
    const KeyContext context = key_context(focus);
    if (const auto chord = chord_of(event)) {
        // A key with a command is consumed, whether or not the command does something.
        if (auto command = resolve_key(*chord, context)) {
            run(command->command);
            return true;
        }
    }
    // Typing is redirected only from inside the open chat. In the chat list, letters stay with the
    // focused control.
    if (context.zone != FocusZone::OpenChat) return false;
    const bool modifier = event.ControlDown() || event.AltDown() || event.MetaDown();
    // The key's letter comes upper-case; Shift or Caps Lock (not both) keep it so.
    int ch = static_cast<int>(event.GetUnicodeKey());
    // Equal states mean lower case. With neither Shift nor Caps Lock, false == false turns 'A'
    // (65) into 'a' (97); with both, true == true does the same. With just one of them the test
    // fails and 'A' stays.
    if (ch >= 'A' && ch <= 'Z' && event.ShiftDown() == wxGetKeyState(WXK_CAPITAL)) ch = ch - 'A' + 'a';
    // Keys that produce no character stop here and go on to the focused control.
    return ch != WXK_NONE && _on_conversation_char_hook(ch, modifier, focus);
}

bool ConversationsPanel::_on_conversation_char_hook(int unicode_char, bool command_modifier, wxWindow* focus) {
    // Characters typed in the mention suggestions edit the query there.
    if (focus == _mention_list) return false;
    // This method only gathers the state; should_redirect_char_to_message makes the decision from
    // it.
    CharRedirectInput in;
    in.conversation_open = state.conversation != nullptr;
    in.conversation_panel_shown = conversation_panel->IsShown();
    in.message_field_shown = message_field->IsShown();
    in.message_field_enabled = message_field->IsEnabled();
    in.recording = _is_recording;
    // The caller has already merged the modifiers into one flag, so all three fields get the same
    // value.
    in.ctrl = in.alt = in.meta = command_modifier;
    in.key_char = static_cast<char32_t>(unicode_char);
    in.focus_on_message_field = focus == message_field;
    // The composer is itself a text control, so it is excluded here and reported through its own
    // flag above.
    in.focus_on_other_text_field = focus != message_field && dynamic_cast<wxTextCtrl*>(focus) != nullptr;
    if (!should_redirect_char_to_message(in)) return false;
    // Focus moves first, so the keys that follow are typed straight into the composer. This first
    // character is written by hand at the insertion point, and returning true keeps the key from
    // reaching the old control too.
    message_field->SetFocus();
    wxString ch(static_cast<wxUniChar>(unicode_char));
    message_field->WriteText(ch);
    return true;
}

void ConversationsPanel::on_conversations_context_menu() {
    const auto selected = conversations_list->selected_rows();
    if (selected.empty()) return;
    const auto& chats = chats_list();
    const int row = selected.front();
    // Row i of the list is entry i of chats_list(), so a row outside that range has no chat and no
    // menu opens.
    if (row < 0 || static_cast<std::size_t>(row) >= chats.size()) return;
    // Every entry acts on this chat, also when the list is rebuilt while the menu is open.
    const ChatPtr chat = chats[static_cast<std::size_t>(row)].chat;
    const std::string jid = chats[static_cast<std::size_t>(row)].jid;
    const bool group = jid::is_group(jid);
    ChatActions& actions = services.actions;
    const ChatCommandArgs on{jid};
    std::int64_t unread = 0;
    {
        // The lock covers only this read and is released at the end of the block. PopupMenu runs
        // until the menu closes, and holding the store that long would block its other users.
        auto lock = services.store.lock();
        unread = chat->integer("unreadCount", 0);
    }
    wxMenu menu;
    // Maps each entry's id to its action. The event handler below refers to this local map, so it
    // must live until PopupMenu returns.
    std::map<int, std::function<void()>> run;
    // Each entry shows the chat list's key of its command (a mute length, none: its menu does).
    auto item = [&](wxMenu& m, const std::string& key, const ViewCommand& command, const ChatCommandArgs& args,
                    bool keyed = true) {
        wxString label = W(t(key));
        // Chat commands look up their shortcut by action, other commands by searching the panel's
        // key table. An empty result leaves the label without a tab and shortcut.
        const std::string shortcut =
            !keyed ? std::string()
                   : std::visit(overloaded{[](const ChatCommand& c) { return chat_menu_shortcut(c.action); },
                                           [](const auto& c) { return shortcut_text(panel_key_table(), Command{c}); }},
                                command);
        if (!shortcut.empty()) label += "\t" + W(shortcut);
        const int id = wxWindow::NewControlId();
        m.Append(id, label);
        // Command and arguments are captured by value: the mute entries pass a temporary that is
        // gone once item() returns, long before the entry is chosen.
        run[id] = [this, command, args] { run_command(command, args); };
    };
    item(menu, group ? "menu_group_data" : "menu_conversation_data", on_menu_chat(ChatAction::Data), on);
    menu.AppendSeparator();
    if (unread > 0)
        item(menu, "mark_as_read", on_menu_chat(ChatAction::MarkRead), on);
    else
        item(menu, "mark_as_unread", on_menu_chat(ChatAction::MarkUnread), on);
    menu.AppendSeparator();
    if (actions.is_chat_muted(jid)) {
        item(menu, "unmute_chat", on_menu_chat(ChatAction::Unmute), on);
    } else {
        // The parent menu takes ownership in AppendSubMenu, so the submenu is not deleted here.
        auto* sub = new wxMenu();
        const std::pair<const char*, long long> durations[] = {
            {"mute_1h", 3600}, {"mute_3h", 10800}, {"mute_8h", 28800}, {"mute_1d", 86400}, {"mute_always", -1}};
        // Lengths are in seconds, so three hours is 3 * 3600 = 10800. Each entry carries its own
        // length in place of `on`, and the shared shortcut is shown once, on the submenu's label.
        for (const auto& [key, secs] : durations) item(*sub, key, on_menu_chat(ChatAction::Mute), {jid, secs}, false);
        menu.AppendSubMenu(sub, W(t("mute_chat")) + "\t" + W(chat_menu_shortcut(ChatAction::Mute)));
    }
    if (!group) {
        menu.AppendSeparator();
        // The user's own chat gets no block entry but keeps the copy entry, so the separator above
        // never stands without an entry below it.
        if (!services.identity.is_self_jid(jid))
            item(menu, "block_contact", on_menu_chat(ChatAction::Block), on);
        item(menu, "copy_number", on_menu_chat(ChatAction::CopyNumber), on);
    }
    menu.AppendSeparator();
    // Archived and pinned states are read once while the menu is built, and each picks one entry
    // of a pair. A change made while the menu is open does not alter the entries shown.
    if (actions.is_chat_archived(jid))
        item(menu, "unarchive_chat", on_menu_chat(ChatAction::Unarchive), on);
    else
        item(menu, "archive_chat", on_menu_chat(ChatAction::Archive), on);
    if (actions.is_chat_pinned(jid))
        item(menu, "unpin_chat", on_menu_chat(ChatAction::Unpin), on);
    else
        item(menu, "pin_chat", on_menu_chat(ChatAction::Pin), on);
    menu.AppendSeparator();
    item(menu, "clear_chat", on_menu_chat(ChatAction::Clear), on);
    item(menu, "delete_chat", on_menu_chat(ChatAction::Delete), on);
    if (group) {
        item(menu, "leave_group", on_menu_chat(ChatAction::LeaveGroup), on);
        item(menu, "add_member", on_menu_chat(ChatAction::AddMember), on);
    }
    menu.AppendSeparator();
    item(menu, "close_conversation", PanelCommand::CloseOpenChatIfShown, on);
    // One handler serves all entries by id; an id missing from the map is ignored.
    menu.Bind(wxEVT_MENU, [&run](wxCommandEvent& event) {
        auto it = run.find(event.GetId());
        if (it != run.end()) it->second();
    });
    // The name is set before PopupMenu, which does not return until the menu has closed.
    ui::name_context_menu(&menu, t("chat_menu_name"));
    PopupMenu(&menu);
}

}  // namespace lumorel
