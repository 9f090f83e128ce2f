/*
 * Turns a chat command from a menu or key into a change on one chat. run first resolves the target
 * to a jid, and where known a chat, then picks the operation, which calls the chat services and in
 * most cases speaks the result. Blocking, clearing, deleting and leaving ask first, and a chat
 * about to be archived, deleted or left is closed before the change. Slow calls go to a worker,
 * whose outcome returns to the UI thread tied to this object's lifetime token.
 */
#include "ui/panels/chat_commands.hpp"

#include <algorithm>
#include <optional>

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
#include "ui/panels/conversation_data.hpp"
#include "ui/panels/conversation_search.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/people_dialogs.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace {


// The clipboard takes ownership of the data object, so it is not deleted here. Flush asks for the
// text to stay available after the program ends, and Close has to follow each successful Open.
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

// `on` owns the jid for the whole call, so the operations can take it by reference even when they
// close the chat it came from.
void ChatCommands::run(ChatCommand command, const ChatCommandArgs& args) {
    const std::optional<Target> on = target_of(command, args);
    if (!on) return;
    ChatActions& actions = panel_.services.actions;
    const std::string& jid = on->jid;
    switch (command.action) {
        case ChatAction::Data: panel_.conversation_data()._show_conversation_data(chat_of(*on)); break;
        case ChatAction::ToggleRead:
            // With 3 unread messages the chat is marked read, with 0 it is marked unread. A chat
            // that is not found counts as 0.
            if (unread_of(chat_of(*on)) == 0) {
                _on_menu_mark_unread(jid);
            } else if (command.target == ChatTarget::Open) {
                // The open chat is marked at once, on this thread.
                actions.mark_conversation_as_read(jid);
                say("chat_marked_read");
            } else {
                _on_menu_mark_read(jid);
            }
            break;
        case ChatAction::MarkRead: _on_menu_mark_read(jid); break;
        case ChatAction::MarkUnread: _on_menu_mark_unread(jid); break;
        case ChatAction::ToggleMute:
            // The state is asked for at the moment of the key, so the same key undoes its own
            // mute.
            if (actions.is_chat_muted(jid)) _on_menu_unmute(jid);
            else _on_menu_mute(jid, kKeyMuteSeconds);
            break;
        case ChatAction::Mute: _on_menu_mute(jid, args.mute_seconds); break;
        case ChatAction::Unmute: _on_menu_unmute(jid); break;
        case ChatAction::Block:
            // The check stands here and not in _on_menu_block, which tests only for an empty jid;
            // another caller has to ask blockable itself.
            if (blockable(jid)) _on_menu_block(chat_of(*on), jid);
            break;
        case ChatAction::CopyNumber:
            // The keys say the number; the menu does not.
            if (command.target == ChatTarget::MenuRow) _on_menu_copy_number(jid);
            else _copy_and_speak_jid(jid);
            break;
        case ChatAction::ToggleArchive:
            if (actions.is_chat_archived(jid)) _on_menu_unarchive(jid);
            else _on_menu_archive(jid);
            break;
        case ChatAction::Archive: _on_menu_archive(jid); break;
        case ChatAction::Unarchive: _on_menu_unarchive(jid); break;
        case ChatAction::TogglePin: _on_menu_pin(jid, !actions.is_chat_pinned(jid)); break;
        case ChatAction::Pin: _on_menu_pin(jid, true); break;
        case ChatAction::Unpin: _on_menu_pin(jid, false); break;
        case ChatAction::Clear: _on_menu_clear_chat(jid); break;
        case ChatAction::Delete: _on_menu_delete_chat(jid); break;
        case ChatAction::LeaveGroup:
            if (jid::is_group(jid)) _on_menu_leave_group(jid);
            break;
        case ChatAction::AddMember: panel_.people()._on_menu_add_member(jid); break;
    }
}

// Gives the jid and, where it is at hand, the chat. Null chats are turned away for the list and
// the open chat, but not for the menu's row.
std::optional<ChatCommands::Target> ChatCommands::target_of(ChatCommand command, const ChatCommandArgs& args) const {
    const ConversationState& st = panel_.state;
    switch (command.target) {
        case ChatTarget::Listed: {
            if (command.action == ChatAction::CopyNumber) {
                // The selection only, not the cursor; else the open chat.
                const auto selected = panel_.conversations_list->selected_rows();
                const auto& chats = panel_.chats_list();
                // With rows 4 and 2 selected, row 2 is taken. A row outside the shown chats falls
                // through to the open chat, as an empty selection does.
                if (!selected.empty()) {
                    const int row = *std::min_element(selected.begin(), selected.end());
                    if (row >= 0 && static_cast<std::size_t>(row) < chats.size()) {
                        const ChatRow& first = chats[static_cast<std::size_t>(row)];
                        return Target{first.jid, first.chat};
                    }
                }
                if (!st.conversation) return std::nullopt;
                return Target{st.open_jid(), st.conversation};
            }
            // A chat without an identifier counts as none.
            ChatRow listed = _selected_chat_from_list();
            if (!listed.chat || listed.jid.empty()) return std::nullopt;
            return Target{std::move(listed.jid), std::move(listed.chat)};
        }
        case ChatTarget::Open:
            if (!st.conversation) return std::nullopt;
            return Target{st.open_jid(), st.conversation};
        // The jid is passed on unchecked and the chat left null; chat_of looks it up for the few
        // actions that need it.
        case ChatTarget::MenuRow: return Target{args.jid, nullptr};
    }
    return std::nullopt;
}

// An empty jid gives null instead of a stub, so the callers have to cope with a null chat.
ChatPtr ChatCommands::chat_of(const Target& on) const {
    if (on.chat || on.jid.empty()) return on.chat;
    return panel_.chat_or_stub(on.jid, "");
}

// Rows 5 and 2 selected give row 2; with none selected and the cursor on 7, row 7.
ChatRow ChatCommands::_selected_chat_from_list() const {
    const auto selected = panel_.conversations_list->selected_rows();
    const int row = selected.empty() ? panel_.conversations_list->focused_row()
                                     : *std::min_element(selected.begin(), selected.end());
    const auto& chats = panel_.chats_list();
    // Covers an empty list and a row number the chats no longer reach. The empty ChatRow has a
    // null chat, which target_of reads as no target.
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
    // The jid is copied, since the caller's string may be gone when the worker runs. The words
    // below do not wait for the worker.
    panel_.host.run_worker("chat_command", [&actions, jid] { actions.mark_conversation_as_read(jid, true); });
    say("chat_marked_read");
}

void ChatCommands::keep_chat(const std::string& jid) {
    if (jid.empty()) return;
    ChatStore& store = panel_.services.store;
    {
        // One lock spans the lookup and the insertion, so that no other holder of the lock can
        // store a record in between and have it replaced.
        auto lock = store.lock();
        if (const ChatPtr* stored = store.chats().find(jid); stored && *stored) return;
        // The open chat may be one only opened (a private reply): its record is the one kept.
        const ChatPtr& open = panel_.state.conversation;
        // Only the open chat can supply a missing record; for another jid the store is left as it
        // is.
        if (!open || open->remote_jid() != jid) return;
        store.put_chat(jid, open);
    }
}

void ChatCommands::_on_menu_mark_unread(const std::string& jid) {
    // Comes before the marking, so that there is a stored record for it to change.
    keep_chat(jid);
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
    // Only pinning stores the chat first; an unpin adds no record.
    if (pin) {
        keep_chat(jid);
        actions.pin_chat(jid);
    } else {
        actions.unpin_chat(jid);
    }
    say(pin ? "chat_pinned" : "chat_unpinned");
}

// The question and both outcomes are put into words here, on the UI thread, so the worker carries
// finished strings and does not touch the panel.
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
        // An exception from the call counts as a refusal: `done` stays false and the refusal is
        // spoken.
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
    ConversationState& st = panel_.state;
    // Has to run before the close and the archiving, while the chat still has its place among the
    // shown chats.
    if (st.conversation && st.open_jid() == jid) {
        // The open chat closes and leaves the list: the cursor comes back on the chat beside it.
        const auto& chats = panel_.chats_list();
        for (std::size_t i = 0; i < chats.size(); ++i) {
            if (chats[i].jid != jid) continue;
            // With A, B and C listed, archiving an open B leaves the cursor for C, and an open C,
            // being last, leaves it for B. A chat alone in the list leaves last_open_jid as it
            // was.
            if (i + 1 < chats.size()) st.last_open_jid = chats[i + 1].jid;
            else if (i > 0) st.last_open_jid = chats[i - 1].jid;
            break;
        }
    }
    // Called for any jid, open or not; the condition above concerns only the cursor.
    panel_.close_conversation_of(jid);
    panel_.services.actions.archive_chat(jid);
    say("chat_archived");
}

void ChatCommands::_on_menu_unarchive(const std::string& jid) {
    if (jid.empty()) return;
    panel_.services.actions.unarchive_chat(jid);
    say("chat_unarchived");
}

void ChatCommands::_on_menu_clear_chat(const std::string& jid) {
    // An empty jid ends the command before the question is shown.
    if (jid.empty() || !confirm(t("clear_confirm_msg"), "clear_chat")) return;
    panel_.services.actions.clear_chat_messages_local(jid);
    // Looked up after the question, as the open chat can change while the box is up. The chat
    // stays open with no rows, and the search is reset along with them.
    if (panel_.state.conversation && panel_.state.open_jid() == jid) {
        panel_.message_list().clear_rows();
        panel_.search().reset();
    }
}

// The chat is closed before its record is deleted, so the view does not go on showing a deleted
// chat. Nothing is spoken here.
void ChatCommands::_on_menu_delete_chat(const std::string& jid) {
    if (jid.empty() || !confirm(t("delete_confirm_msg"), "delete_chat")) return;
    panel_.close_conversation_of(jid);
    panel_.services.actions.delete_chat_local(jid);
}

void ChatCommands::_on_menu_leave_group(const std::string& jid) {
    if (jid.empty() || !confirm(t("leave_group_confirm_msg"), "leave_group")) return;
    // Happens right after the Yes, before the worker knows the outcome; a refusal shows its box
    // and does not open the chat again.
    panel_.close_conversation_of(jid);
    ChatActions& actions = panel_.services.actions;
    run_or_tell("_on_menu_leave_group", [&actions, jid] { return actions.leave_group(jid); }, t("leave_group_failed"));
}

void ChatCommands::say(const char* key) { panel_.services.feedback.speak(t(key), false); }

// -1 stands for a mute without end and is tested before the conversion to hours. One hour and 24
// hours have texts of their own; another length, such as 8 hours, fills {count}.
std::string ChatCommands::muted_text(long long duration_secs) const {
    if (duration_secs == -1) return t("chat_muted_always");
    const long long hours = ChatActions::mute_hours(duration_secs);
    if (hours == 1) return t("chat_muted_1h");
    if (hours == 24) return t("chat_muted_1d");
    return format(t("chat_muted_hours"), {{"count", std::to_string(hours)}});
}

bool ChatCommands::confirm(const std::string& text, const std::string& title_key) {
    // The title reuses a menu text, so its shortcut marks are taken off: "&Block\tCtrl+B" becomes
    // "Block".
    const wxString title = wxMenuItem::GetLabelText(W(t(title_key)));
    return ui::message_box(&panel_, W(text), title, wxYES_NO | wxICON_QUESTION) == wxID_YES;
}

bool ChatCommands::blockable(const std::string& jid) const {
    return !jid.empty() && !jid::is_group(jid) && !panel_.services.identity.is_self_jid(jid);
}

// The contact's name comes first, then one found through the messages, then the formatted number.
// A name that is found but empty is passed over, and a null chat goes straight to the number.
std::string ChatCommands::block_name(const ChatPtr& chat, const std::string& jid) const {
    if (chat) {
        const NameResolver& names = panel_.services.names;
        if (auto name = names.resolve_contact_name(*chat); name && !name->empty()) return *name;
        if (auto name = names.find_name_through_messages(*chat); name && !name->empty()) return *name;
    }
    return format_number(jid);
}

// The lock is held while the count is read. A stored -1 gives 0, so callers can test for 0 alone.
std::int64_t ChatCommands::unread_of(const ChatPtr& chat) const {
    if (!chat) return 0;
    auto lock = panel_.services.store.lock();
    return std::max<std::int64_t>(0, chat->integer("unreadCount", 0));
}

// `work` runs on the worker and must not touch the view. `this` is used only in the call posted
// back, which is dropped when the owner is gone; the token is therefore taken here, before the
// worker starts. A std::exception from `work` counts as false, and success is silent.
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
