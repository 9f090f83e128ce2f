#include "ui/panels/chat_commands.hpp"

#include <algorithm>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/menuitem.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "present/message_list.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/message_box.hpp"
#include "ui/panels/conversation_search.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace {


bool put_on_clipboard(const std::string& text) {
    if (!wxTheClipboard->Open()) return false;
    const bool copied = wxTheClipboard->SetData(new wxTextDataObject(W(text)));
    wxTheClipboard->Flush();
    wxTheClipboard->Close();
    return copied;
}

}  // namespace

ChatCommands::ChatCommands(ConversationsPanel& panel) : panel_(panel) {}

ChatCommands::~ChatCommands() = default;

std::string ChatCommands::t(const std::string& key) const { return panel_.host.t(key); }

void ChatCommands::run(Command command, const ChatCommandArgs& on) {
    ChatActions& actions = panel_.services.actions;
    ConversationState& st = panel_.state;
    const std::string open = st.open_jid();
    // The chat selected in the list, for its keys; a chat without an identifier counts as none.
    ChatRow selected = _selected_chat_from_list();
    const ChatRow* listed = selected.chat && !selected.jid.empty() ? &selected : nullptr;
    switch (command) {
        // The menu's entries, on the chat it opened on.
        case Command::MarkChatRead: _on_menu_mark_read(on.jid); break;
        case Command::MarkChatUnread: _on_menu_mark_unread(on.jid); break;
        case Command::MuteChat: _on_menu_mute(on.jid, on.mute_seconds); break;
        case Command::UnmuteChat: _on_menu_unmute(on.jid); break;
        case Command::ArchiveChat: _on_menu_archive(on.jid); break;
        case Command::UnarchiveChat: actions.unarchive_chat(on.jid); break;
        case Command::PinChat: _on_menu_pin(on.jid, true); break;
        case Command::UnpinChat: _on_menu_pin(on.jid, false); break;
        case Command::BlockChat:
            if (blockable(on.jid)) _on_menu_block(panel_.chat_or_stub(on.jid, ""), on.jid);
            break;
        case Command::CopyChatNumber: _on_menu_copy_number(on.jid); break;
        case Command::ClearChat: _on_menu_clear_chat(on.jid); break;
        case Command::DeleteChat: _on_menu_delete_chat(on.jid); break;
        case Command::LeaveGroup:
            if (jid::is_group(on.jid)) _on_menu_leave_group(on.jid);
            break;

        // The chat list's keys, on the chat selected there.
        case Command::DeleteListedChat:
            if (listed) _on_menu_delete_chat(listed->jid);
            break;
        case Command::ToggleListedChatRead:
            if (!listed) break;
            if (unread_of(listed->chat) > 0) _on_menu_mark_read(listed->jid);
            else _on_menu_mark_unread(listed->jid);
            break;
        case Command::ToggleListedChatMute:
            if (!listed) break;
            if (actions.is_chat_muted(listed->jid)) _on_menu_unmute(listed->jid);
            else _on_menu_mute(listed->jid, kKeyMuteSeconds);
            break;
        case Command::BlockListedChat:
            if (listed && blockable(listed->jid)) _on_menu_block(listed->chat, listed->jid);
            break;
        case Command::ClearListedChat:
            if (listed) _on_menu_clear_chat(listed->jid);
            break;
        case Command::ToggleListedChatArchive:
            if (!listed) break;
            if (actions.is_chat_archived(listed->jid)) actions.unarchive_chat(listed->jid);
            else _on_menu_archive(listed->jid);
            break;
        case Command::ToggleListedChatPin:
            if (!listed) break;
            _on_menu_pin(listed->jid, !actions.is_chat_pinned(listed->jid));
            break;
        case Command::CopyListedChatNumber: {
            // The selection only, not the cursor; else the open chat.
            const auto selected = panel_.conversations_list->selected_rows();
            const auto& chats = panel_.chats_list();
            if (!selected.empty()) {
                const int row = *std::min_element(selected.begin(), selected.end());
                if (row >= 0 && static_cast<std::size_t>(row) < chats.size()) {
                    _copy_and_speak_jid(chats[static_cast<std::size_t>(row)].jid);
                    break;
                }
            }
            if (st.conversation) _copy_and_speak_jid(open);
            break;
        }

        // The open chat's keys.
        case Command::BlockOpenChat:
            if (st.conversation && blockable(open)) _on_menu_block(st.conversation, open);
            break;
        case Command::ToggleOpenChatRead:
            if (!st.conversation) break;
            if (unread_of(st.conversation) > 0) {
                actions.mark_conversation_as_read(open);
                say("chat_marked_read");
            } else {
                _on_menu_mark_unread(open);
            }
            break;
        case Command::ClearOpenChat:
            if (st.conversation) _on_menu_clear_chat(open);
            break;
        case Command::CopyOpenChatNumber:
            if (st.conversation) _copy_and_speak_jid(open);
            break;
        case Command::ToggleOpenChatMute:
            if (!st.conversation) break;
            if (actions.is_chat_muted(open)) _on_menu_unmute(open);
            else _on_menu_mute(open, kKeyMuteSeconds);
            break;
        case Command::ToggleOpenChatArchive:
            if (!st.conversation) break;
            if (actions.is_chat_archived(open)) actions.unarchive_chat(open);
            else _on_menu_archive(open);
            break;
        case Command::ToggleOpenChatPin:
            if (!st.conversation) break;
            _on_menu_pin(open, !actions.is_chat_pinned(open));
            break;
        // Not commands on whole chats.
        case Command::ShowConversations:
        case Command::ShowArchived:
        case Command::ShowStatus:
        case Command::FrameJumpToLastMessage:
        case Command::FrameJumpToUnread:
        case Command::OpenSettings:
        case Command::ShowShortcuts:
        case Command::MarkAllRead:
        case Command::Disconnect:
        case Command::ExitProgram:
        case Command::CheckForUpdates:
        case Command::About:
        case Command::FocusChatSearch:
        case Command::NewConversation:
        case Command::ListedChatData:
        case Command::CloseOpenChatIfShown:
        case Command::RecordVoiceMessage:
        case Command::JumpToLastMessage:
        case Command::CloseConversation:
        case Command::DiscardRecordingOrChatData:
        case Command::AddAttachment:
        case Command::ReplyToMessage:
        case Command::MessageData:
        case Command::ForwardMessage:
        case Command::PauseResumeRecording:
        case Command::ReactToMessage:
        case Command::DeleteMessage:
        case Command::CopyMessage:
        case Command::ShowMessageText:
        case Command::EditMessage:
        case Command::SaveFileAs:
        case Command::OpenSearchInChat:
        case Command::JumpToUnread:
        case Command::ReplyPrivately:
        case Command::ConversePrivately:
        case Command::GoToQuotedMessage:
        case Command::StarMessage:
        case Command::SlowerPlayback:
        case Command::FasterPlayback:
        case Command::ChatData:
        case Command::AddGroupMember:
            break;
    }
}

ChatRow ChatCommands::_selected_chat_from_list() const {
    const auto selected = panel_.conversations_list->selected_rows();
    const int row = selected.empty() ? panel_.conversations_list->focused_row()
                                     : *std::min_element(selected.begin(), selected.end());
    const auto& chats = panel_.chats_list();
    if (row < 0 || static_cast<std::size_t>(row) >= chats.size()) return {};
    return chats[static_cast<std::size_t>(row)];
}

void ChatCommands::_copy_and_speak_jid(const std::string& jid) {
    if (jid.empty() || jid::is_group(jid)) return;
    const std::string number = format_number(jid);
    if (number.empty()) return;
    put_on_clipboard(number);
    panel_.services.feedback.speak(number, false);
}

void ChatCommands::_on_menu_mark_read(const std::string& jid) {
    ChatActions& actions = panel_.services.actions;
    panel_.host.run_worker("chat_command", [&actions, jid] { actions.mark_conversation_as_read(jid, true); });
    say("chat_marked_read");
}

void ChatCommands::_on_menu_mark_unread(const std::string& jid) {
    panel_.services.actions.mark_conversation_as_unread(jid);
    say("chat_marked_unread");
}

void ChatCommands::_on_menu_mute(const std::string& jid, long long duration_secs) {
    panel_.services.actions.mute_chat(jid, duration_secs);
    panel_.services.feedback.speak(muted_text(duration_secs), false);
}

void ChatCommands::_on_menu_unmute(const std::string& jid) {
    panel_.services.actions.unmute_chat(jid);
    say("chat_unmuted");
}

void ChatCommands::_on_menu_pin(const std::string& jid, bool pin) {
    ChatActions& actions = panel_.services.actions;
    if (pin) actions.pin_chat(jid);
    else actions.unpin_chat(jid);
    say(pin ? "chat_pinned" : "chat_unpinned");
}

void ChatCommands::_on_menu_block(const ChatPtr& chat, const std::string& jid) {
    if (jid.empty()) return;
    const std::string name = block_name(chat, jid);
    if (!confirm(format(t("block_confirm_msg"), {{"name", name}}), "block_contact")) return;
    ChatActions& actions = panel_.services.actions;
    Feedback& feedback = panel_.services.feedback;
    const std::string blocked = format(t("contact_blocked"), {{"name", name}});
    const std::string refused = format(t("block_failed"), {{"name", name}});
    panel_.host.run_worker("_on_menu_block", [&actions, &feedback, owner = life_.token(), jid, blocked, refused] {
        bool done = false;
        try {
            done = actions.block_contact(jid, "block");
        } catch (const std::exception&) {
        }
        // Said like the services' refusals: the error sound and the words, no box.
        WxUiThread().post_for(owner, [&feedback, done, blocked, refused] {
            if (!done) feedback.play(SoundCue::error);
            feedback.speak(done ? blocked : refused, false);
        });
    });
}

void ChatCommands::_on_menu_copy_number(const std::string& jid) {
    if (jid.empty() || jid::is_group(jid)) return;
    const std::string number = format_number(jid);
    if (!number.empty()) put_on_clipboard(number);
}

void ChatCommands::_on_menu_archive(const std::string& jid) {
    if (jid.empty()) return;
    panel_.close_conversation_of(jid);
    panel_.services.actions.archive_chat(jid);
}

void ChatCommands::_on_menu_clear_chat(const std::string& jid) {
    if (jid.empty() || !confirm(t("clear_confirm_msg"), "clear_chat")) return;
    panel_.services.actions.clear_chat_messages_local(jid);
    if (panel_.state.conversation && panel_.state.open_jid() == jid) {
        panel_.message_list().clear_rows();
        panel_.search().reset();
    }
}

void ChatCommands::_on_menu_delete_chat(const std::string& jid) {
    if (jid.empty() || !confirm(t("delete_confirm_msg"), "delete_chat")) return;
    panel_.close_conversation_of(jid);
    panel_.services.actions.delete_chat_local(jid);
}

void ChatCommands::_on_menu_leave_group(const std::string& jid) {
    if (jid.empty() || !confirm(t("leave_group_confirm_msg"), "leave_group")) return;
    panel_.close_conversation_of(jid);
    ChatActions& actions = panel_.services.actions;
    run_or_tell("_on_menu_leave_group", [&actions, jid] { return actions.leave_group(jid); }, t("leave_group_failed"));
}

void ChatCommands::say(const char* key) { panel_.services.feedback.speak(t(key), false); }

std::string ChatCommands::muted_text(long long duration_secs) const {
    if (duration_secs == -1) return t("chat_muted_always");
    const long long hours = ChatActions::mute_hours(duration_secs);
    if (hours == 1) return t("chat_muted_1h");
    if (hours == 24) return t("chat_muted_1d");
    return format(t("chat_muted_hours"), {{"count", std::to_string(hours)}});
}

bool ChatCommands::confirm(const std::string& text, const std::string& title_key) {
    const wxString title = wxMenuItem::GetLabelText(W(t(title_key)));
    return ui::message_box(&panel_, W(text), title, wxYES_NO | wxICON_QUESTION) == wxID_YES;
}

bool ChatCommands::blockable(const std::string& jid) const {
    return !jid.empty() && !jid::is_group(jid) && !panel_.services.identity.is_self_jid(jid);
}

std::string ChatCommands::block_name(const ChatPtr& chat, const std::string& jid) const {
    if (chat) {
        const NameResolver& names = panel_.services.names;
        if (auto name = names.resolve_contact_name(*chat); name && !name->empty()) return *name;
        if (auto name = names.find_name_through_messages(*chat); name && !name->empty()) return *name;
    }
    return format_number(jid);
}

std::int64_t ChatCommands::unread_of(const ChatPtr& chat) const {
    if (!chat) return 0;
    auto lock = panel_.services.store.lock();
    return std::max<std::int64_t>(0, chat->integer("unreadCount", 0));
}

void ChatCommands::run_or_tell(const char* name, std::function<bool()> work, std::string refusal) {
    panel_.host.run_worker(name, [this, owner = life_.token(), work = std::move(work), refusal = std::move(refusal)] {
        bool done = false;
        try {
            done = work();
        } catch (const std::exception&) {
        }
        if (done) return;
        WxUiThread().post_for(owner, [this, refusal] { panel_.host.show_error_box(refusal); });
    });
}

}  // namespace lumorel
