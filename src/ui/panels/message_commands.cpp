/*
 * Runs a command on the selected message of the open chat: the choice is checked against the
 * record and the chat, then a handler changes the reply or edit state, moves the cursor, or sends
 * or deletes. Records are read under the store lock, mostly into local copies, and the lock is
 * released before dialogs, speech or list changes. Reply and edit only set the panel's
 * conversation state and leave sending to others. A deletion removes the local copies at once,
 * while the server is asked on a worker that reports back to the UI thread. A message deleted
 * during its send is remembered by local id until the send's outcome arrives and finishes the job.
 */
#include "ui/panels/message_commands.hpp"

#include <ctime>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "media/voice_note.hpp"
#include "present/message_command_model.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/dialogs/delete_message_dialog.hpp"
#include "ui/dialogs/forward_dialog.hpp"
#include "ui/message_box.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/mentions.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace {


// A missing flag, or one that is not a real boolean (1 or "true"), counts as somebody else's
// message. Callers hold the store lock while it reads the record.
bool own_message(const Json& record) {
    const Json& from_me = json_field(json_field(record, "key"), "fromMe");
    return from_me.is_boolean() && from_me.get<bool>();
}

}  // namespace

// The panel's two cancel buttons must exist before this object is made, since they are bound here.
// Both clicks go to the panel, which ends reply or edit mode itself.
MessageCommands::MessageCommands(ConversationsPanel& panel) : panel_(panel) {
    panel_._remove_quote_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { panel_._on_cancel_reply(); });
    panel_._cancel_edit_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { panel_._on_cancel_edit(); });
}

MessageCommands::~MessageCommands() = default;

std::string MessageCommands::t(const std::string& key) const { return panel_.host.t(key); }

// A command without a usable target ends silently; only a refused edit is spoken here. Each case
// takes the store lock for its checks alone, and the handler takes it again for what it reads.
void MessageCommands::run(MessageCommand command) {
    const int row = panel_.selected_message_row();
    const RecordPtr record = panel_.record_at(row);
    if (row < 0 || !record) return;
    ChatStore& store = panel_.services.store;
    switch (command) {
        case MessageCommand::Reply: _on_menu_reply(record); break;
        case MessageCommand::ReplyPrivately:
        case MessageCommand::ConversePrivately: {
            // Both private commands need an open group, a message from someone else and a known
            // sender. The sender is copied out so that it outlasts the lock.
            std::string participant;
            {
                auto lock = store.lock();
                if (!panel_.state.conversation || !jid::is_group(panel_.state.conversation->remote_jid())) return;
                if (own_message(*record)) return;
                participant = message_participant(*record);
            }
            if (participant.empty()) return;
            if (command == MessageCommand::ReplyPrivately) {
                _on_menu_reply_private(record, participant);
            } else {
                // Only this branch looks up the name, because the private reply handler finds it
                // for itself.
                std::string name;
                {
                    auto lock = store.lock();
                    name = panel_._get_participant_name(participant, record.get());
                }
                _on_menu_converse_private(participant, name);
            }
            break;
        }
        case MessageCommand::GoToQuoted: {
            // The context found is a pointer to data that is read under the lock, so it is copied
            // before the lock goes. A message that quotes nothing, or has an empty context, ends
            // the command here.
            Json context;
            {
                auto lock = store.lock();
                const Json* ctx = panel_.rows().get_context_info(*record);
                if (!ctx || !ctx->is_object() || ctx->empty()) return;
                context = *ctx;
            }
            _on_menu_goto_quoted(context);
            break;
        }
        case MessageCommand::Forward: _on_menu_forward(record); break;
        case MessageCommand::Delete: _on_menu_delete_message(row); break;
        case MessageCommand::Edit: {
            // The refusal is a translation key, and an empty one means that editing is allowed.
            // The present time in seconds is passed in, so the same message can be editable now
            // and refused later.
            std::string refusal;
            {
                auto lock = store.lock();
                refusal = edit_refusal(*record, static_cast<std::int64_t>(std::time(nullptr)));
            }
            if (!refusal.empty()) {
                panel_.services.feedback.speak(t(refusal), false);
                return;
            }
            _on_menu_edit_message(row, record);
            break;
        }
    }
}

// Replying to another message while already in reply mode simply replaces the quote. The label
// names the group as well only for another person's message in a group; an own message there gets
// the short form.
void MessageCommands::_on_menu_reply(const RecordPtr& record) {
    if (!record) return;
    ConversationState& st = panel_.state;
    std::string label;
    {
        auto lock = panel_.services.store.lock();
        const std::string sender = panel_.rows().sender_label(*record);
        if (st.is_group() && !own_message(*record))
            label = format(t("reply_to_group"), {{"name", sender}, {"group", st.conversation_name}});
        else
            label = format(t("reply_to"), {{"name", sender}});
    }
    // Read before the new quote is stored, as it decides whether the dropped-quote note is spoken.
    // With mentions pending, the first reply speaks it, and switching from one quoted message to
    // another does not.
    const bool had_quote = st.quoted_message != nullptr;
    st.quoted_message = record;
    panel_.message_label->SetLabel(W(label));
    panel_._remove_quote_btn->Show();
    if (!st.pending_mentions.empty()) {
        // The pills depend on whether a reply is under way, so they are rebuilt after the quote
        // has been set.
        panel_.mentions().rebuild_mention_pills();
        if (!had_quote) panel_.mentions().say_quote_dropped();
    }
    panel_.conversation_panel->Layout();
    panel_.message_field->SetFocus();
}

void MessageCommands::_on_menu_reply_private(const RecordPtr& record, const std::string& participant) {
    std::string name;
    {
        auto lock = panel_.services.store.lock();
        name = panel_._get_participant_name(participant, record.get());
    }
    // The chat is opened before reply mode starts: the label and the quote are written to the
    // state of the open conversation, which must be the private one by then. The shared record
    // pointer keeps the message alive across the switch.
    panel_.navigate_to_conversation(panel_.chat_or_stub(participant, name));
    _on_menu_reply(record);
}

void MessageCommands::_on_menu_converse_private(const std::string& participant, const std::string& name) {
    panel_.navigate_to_conversation(panel_.chat_or_stub(participant, name));
}

void MessageCommands::_on_menu_goto_quoted(const Json& context) {
    const std::string quoted_id = json_str(context, "stanzaId");
    if (quoted_id.empty()) {
        _show_quoted_not_found_error();
        return;
    }
    // The index in the sorted messages doubles as the row number in the list, with separators
    // counted but never matched. If the message sits at 45 and the list holds 40 rows, it is
    // treated as not found, because there is no row to move to.
    int found = -1;
    {
        auto lock = panel_.services.store.lock();
        const auto& rows = panel_.state.sorted_messages;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i] || is_separator(rows[i]) || message_id(*rows[i]) != quoted_id) continue;
            found = static_cast<int>(i);
            break;
        }
    }
    if (found < 0 || found >= static_cast<int>(panel_.messages_list->count())) {
        _show_quoted_not_found_error();
        return;
    }
    panel_.place_message_cursor(found);
    panel_.messages_list->set_keyboard_focus();
}

void MessageCommands::_show_quoted_not_found_error() {
    ui::message_box(&panel_, W(t("goto_quoted_error")), W(t("app_name")), wxOK | wxICON_INFORMATION);
}

void MessageCommands::_on_menu_forward(const RecordPtr& record) {
    if (!record) return;
    std::string text;
    {
        auto lock = panel_.services.store.lock();
        text = forward_text(*record);
    }
    // Only a text or a caption is forwarded: said before a chat is chosen.
    if (text.empty()) {
        panel_.services.feedback.speak(t("forward_no_text"), false);
        return;
    }
    // The chats as they are now: the list may be rebuilt while the dialog is open.
    std::vector<ChatRow> chats = panel_.host.all_chats();
    // The panel's own list stands in when the host has no chats to give; if that is empty too, no
    // dialog opens.
    if (chats.empty()) chats = panel_.chats_list();
    if (chats.empty()) return;
    // The names keep the order of the chats, so the dialog's chosen number is also the index into
    // the copied chats. Sorting or filtering one without the other would send the text to the
    // wrong chat.
    std::vector<wxString> names;
    names.reserve(chats.size());
    for (const ChatRow& chat : chats) names.push_back(W(chat.name));
    ui::ForwardDialog dialog(&panel_,
                             {W(t("forward_message")), W(t("forward_search_label")), W(t("search_conversations")),
                              W(t("forward_message")), W(t("cancel"))},
                             std::move(names));
    if (dialog.ShowModal() != wxID_OK) return;
    const int chosen = dialog.chosen();
    // Checked in both directions: with 3 chats, only 0 to 2 are accepted, and -1 or 3 ends the
    // command without sending.
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= chats.size()) return;
    const std::string chat_jid = chats[static_cast<std::size_t>(chosen)].jid;
    const std::string chat_name = chats[static_cast<std::size_t>(chosen)].name;
    if (chat_jid.empty()) return;
    panel_.message_list().send_reply_text(chat_jid, text);
    panel_.services.feedback.speak(format(t("message_forwarded"), {{"name", chat_name}}), false);
}

void MessageCommands::_on_menu_delete_message(int row) {
    const RecordPtr record = panel_.record_at(row);
    if (!record) return;
    // Decided before the dialog opens, from the record, the open chat and whether the user
    // administers the group. Separator rows are turned away under the same lock.
    bool offer_for_everyone = false;
    {
        auto lock = panel_.services.store.lock();
        if (is_separator(record)) return;
        offer_for_everyone =
            offers_delete_for_everyone(*record, panel_.state.open_jid(), panel_.state.administers_open_group);
    }
    ui::DeleteMessageDialog dialog(&panel_,
                                   {W(t("delete_message")), W(t("delete_for_me")), W(t("delete_for_everyone")),
                                    W(t("delete_message")), W(t("cancel"))},
                                   offer_for_everyone);
    if (dialog.ShowModal() != wxID_OK) return;
    // The record is passed on instead of the row, since the row number may have changed while the
    // dialog was open.
    delete_message(record, dialog.for_everyone());
}

// The order matters: the facts are copied first, then the queued send is cancelled, the server is
// asked, and only then do the row and the stored copies go. The local part does not wait for the
// server's answer.
void MessageCommands::delete_message(const RecordPtr& record, bool for_everyone) {
    ConversationState& st = panel_.state;
    ChatStore& store = panel_.services.store;
    std::string id, chat_jid, local_id, participant;
    // A record without a local id counts as being on the server. One with a local id does so only
    // when neither its pending nor its failed flag is true: a waiting "a1" gives false, and the
    // same record with both flags cleared gives true.
    bool from_me = false, on_server = true, voice = false;
    {
        auto lock = store.lock();
        id = message_id(*record);
        voice = json_str(*record, "messageType") == "audioMessage";
        chat_jid = json_str(json_field(*record, "key"), "remoteJid");
        local_id = json_str(*record, "_local_id");
        from_me = own_message(*record);
        participant = message_participant(*record);
        // A message of this client that never reached the server has nothing to delete there.
        on_server = local_id.empty() || !(json_field(*record, "_local_pending") == true ||
                                          json_field(*record, "_send_failed") == true);
    }
    // A record that names no chat is taken to belong to the open one.
    if (chat_jid.empty()) chat_jid = st.open_jid();
    // A send still waiting in the queue is dropped with its row; one under way is dealt with
    // once its outcome is known.
    if (!local_id.empty() && panel_.host.cancel_queued_message(local_id) == CancelResult::Sending && !on_server)
        withdrawn_[local_id] = for_everyone;
    // The server is asked only about a message it can know and that has an id. What the worker
    // needs is copied into it, and the panel is touched only in the closure posted back with the
    // lifetime token.
    if (for_everyone && on_server && !id.empty()) {
        ConversationsHost& host = panel_.host;
        std::weak_ptr<const void> owner = life_.token();
        host.run_worker("delete_message_for_everyone", [this, &host, owner, chat_jid, id, from_me, participant] {
            SendResult result;
            try {
                result = host.delete_message_for_everyone(chat_jid, id, from_me, participant);
            } catch (const std::exception& e) {
                // An exception is turned into an ordinary failed result, so it cannot leave the
                // worker and is reported like a refusal.
                result = Json{{"ok", false}, {"error", e.what()}};
            }
            // The answer is either a bare boolean or an object with "ok". Thus true and {"ok":
            // true} succeed, while an object without "ok" counts as a failure.
            const bool ok = result.is_boolean() ? result.get<bool>() : json_field(result, "ok") == true;
            if (ok) return;
            WxUiThread().post_for(owner, [this] { panel_.services.feedback.speak(t("delete_for_everyone_failed"), true); });
        });
    }
    // The message being edited is gone: so is edit mode.
    if (st.editing_message_id && *st.editing_message_id == id) panel_._on_cancel_edit();
    // The row is found by pointer, not by id, so exactly this record goes even if another carries
    // the same id. The loop stops at once because the removal changes the list it walks.
    for (std::size_t i = 0; i < st.sorted_messages.size(); ++i)
        if (st.sorted_messages[i] == record) {
            panel_.message_list().remove_row(i);
            break;
        }
    {
        auto lock = store.lock();
        // Kept deleted here. An id of this client's own making was never the server's.
        if (st.conversation) remove_message(store, *st.conversation, record, id, on_server && id != local_id);
        // This second list is cleaned separately from the shown rows; otherwise the record would
        // stay in it.
        std::erase_if(st.all_sorted_messages, [&](const RecordPtr& r) { return r == record; });
    }
    // Nothing of a deleted note stays on this computer.
    if (voice) remove_voice_copies(store, {id, local_id});
    panel_.host.set_chats();
}

// The stored copy goes whichever chat is open; the shown rows are touched only when the open chat
// is the one sent to. The identifier is normalized first so that this comparison holds.
void MessageCommands::forget_sent(const std::string& jid, const std::string& id) {
    ConversationState& st = panel_.state;
    ChatStore& store = panel_.services.store;
    const std::string chat_jid = jid::normalize(jid);
    std::vector<std::size_t> shown;
    {
        auto lock = store.lock();
        forget_stored_message(store, chat_jid, id);
        // The server's echo of the send may have come first and be shown.
        if (st.open_jid() == chat_jid) {
            // Walked from the end so that the rows are collected highest first. With matches at 4
            // and 7, row 7 is removed first and 4 still points at the right message; the other way
            // round, the second would have moved to 6.
            for (std::size_t i = st.sorted_messages.size(); i-- > 0;)
                if (st.sorted_messages[i] && !is_separator(st.sorted_messages[i]) && message_id(*st.sorted_messages[i]) == id)
                    shown.push_back(i);
            std::erase_if(st.all_sorted_messages, [&](const RecordPtr& r) { return r && message_id(*r) == id; });
        }
    }
    // Done after the lock is released, on row numbers gathered while it was held.
    for (std::size_t i : shown) panel_.message_list().remove_row(i);
    panel_.host.set_chats();
}

void MessageCommands::send_withdrawn(const std::string& local_id, const std::string& jid, bool sent,
                                     const std::string& id) {
    // The outcome of a send that was not withdrawn finds no entry and changes nothing.
    const auto it = withdrawn_.find(local_id);
    if (it == withdrawn_.end()) return;
    // The choice is read before the entry is erased, as erasing invalidates the iterator. With the
    // entry gone, a repeated report for the same local id has no further effect.
    const bool for_everyone = it->second;
    withdrawn_.erase(it);
    // Not sent: nothing reached anyone, as the user wanted.
    if (!sent) return;
    Feedback& feedback = panel_.services.feedback;
    // The local copies go in both cases; the choice made at deletion only decides whether the
    // server is asked as well.
    if (!id.empty()) forget_sent(jid, id);
    if (!for_everyone) {
        feedback.speak(t("delete_sent_kept_for_others"), true);
        return;
    }
    // The message went out but no id came back, so there is nothing to name in a request to the
    // server. The user hears at once that it was not deleted for everyone.
    if (id.empty()) {
        feedback.play(SoundCue::error);
        feedback.speak(t("delete_sent_not_deleted_for_everyone"), true);
        return;
    }
    ConversationsHost& host = panel_.host;
    std::weak_ptr<const void> owner = life_.token();
    const std::string chat_jid = jid::normalize(jid);
    host.run_worker("delete_message_for_everyone", [this, &host, owner, chat_jid, id] {
        SendResult result;
        try {
            // A withdrawn message is this client's own, hence the fixed true and no participant.
            result = host.delete_message_for_everyone(chat_jid, id, true, "");
        } catch (const std::exception& e) {
            result = Json{{"ok", false}, {"error", e.what()}};
        }
        const bool ok = result.is_boolean() ? result.get<bool>() : json_field(result, "ok") == true;
        // Unlike an ordinary deletion, success is spoken too, because the user has been waiting
        // for the send to end. The result is captured by value, as the worker's locals are gone by
        // the time this runs.
        WxUiThread().post_for(owner, [this, ok] {
            Feedback& feedback = panel_.services.feedback;
            if (!ok) feedback.play(SoundCue::error);
            feedback.speak(t(ok ? "delete_sent_deleted_for_everyone" : "delete_sent_not_deleted_for_everyone"), true);
        });
    });
}

void MessageCommands::_on_menu_edit_message(int row, const RecordPtr& record) {
    if (!record) return;
    std::string text, id;
    {
        auto lock = panel_.services.store.lock();
        id = message_id(*record);
    }
    text = edit_start_text(panel_.message_content(*record));
    ConversationState& st = panel_.state;
    // Edit mode is set before the text is put in the field, because setting the value raises a
    // text event and its handlers should already find the edit under way. The id also lets a later
    // deletion of this message end the mode.
    st.editing_message_id = id;
    st.editing_message_index = row;
    panel_.message_field->SetValue(W(text));
    panel_.message_field->SetInsertionPointEnd();
    panel_.message_field->SetFocus();
    panel_._cancel_edit_btn->Show();
    panel_.conversation_panel->Layout();
}

}  // namespace lumorel
