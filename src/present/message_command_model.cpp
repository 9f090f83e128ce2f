/*
 * Answers what may be done with a single message and carries out its removal. The queries read
 * only the record and the arguments given, so the caller supplies the current time and the
 * administrator status. The two removal functions change a chat through a ChatEdit of the store
 * and can mark the identifier as deleted, which outlasts the record itself.
 */
#include "present/message_command_model.hpp"

#include "present/message_kinds.hpp"
#include "present/message_selection_model.hpp"
#include "store/jid.hpp"

namespace lumorel {

std::string canonical_chat_jid(const std::string& jid, const JidMap& lid_to_phone) {
    // The device part goes first, so that the alias test and the map lookup see the bare
    // identifier. An alias without a phone in the map stays as it is.
    const std::string bare = jid::normalize(jid::strip_device(jid));
    if (jid::is_lid(bare)) {
        auto it = lid_to_phone.find(bare);
        if (it != lid_to_phone.end() && !it->second.empty()) return jid::normalize(it->second);
    }
    return bare;
}

std::string message_participant(const Json& record) {
    std::string participant = json_str(json_field(record, "key"), "participant");
    if (participant.empty()) participant = json_str(record, "participant");
    return participant;
}

bool offers_delete_for_everyone(const Json& record, const std::string& chat_jid, bool administers_group) {
    // Only a real boolean true counts as the user's own message; a number or a string in `fromMe`
    // does not.
    const Json& from_me = json_field(json_field(record, "key"), "fromMe");
    if (from_me.is_boolean() && from_me.get<bool>()) return true;
    return administers_group && jid::is_group(chat_jid);
}

std::string forward_text(const Json& record) {
    const std::string type = message_type_of(record);
    if (type == "conversation" || type == "extendedTextMessage") return stored_message_text(record);
    const Json& message = json_field(record, "message");
    // The first part that is an object decides, even if its caption is empty; later parts are then
    // not tried.
    for (const char* part : {"imageMessage", "videoMessage", "documentMessage", "audioMessage"}) {
        const Json& p = json_field(message, part);
        if (p.is_object()) return json_str(p, "caption");
    }
    return {};
}

std::string edit_refusal(const Json& record, std::int64_t now) {
    const Json& from_me = json_field(json_field(record, "key"), "fromMe");
    if (!from_me.is_boolean() || !from_me.get<bool>()) return "edit_not_own";
    const std::string type = message_type_of(record);
    if (type != "conversation" && type != "extendedTextMessage") return "edit_not_text";
    // 10800 seconds are three hours: an age of 10799 passes and 10800 is refused. A message
    // without a readable timestamp counts as sent at 0, which is too old for any present-day
    // `now`.
    if (now - extract_timestamp(record).value_or(0) >= 10800) return "edit_too_old";
    return {};
}

bool can_edit_message(const Json& record, std::int64_t now) { return edit_refusal(record, now).empty(); }

std::string edit_start_text(const std::string& content) {
    if (content.rfind("> ", 0) == 0) {
        // "> quoted\nreply" starts as "reply"; "> quoted" alone stays whole, since dropping it
        // would leave nothing to edit.
        if (auto nl = content.find('\n'); nl != std::string::npos) return content.substr(nl + 1);
    }
    return content;
}

bool remove_message(ChatStore& store, ChatRecord& chat, const RecordPtr& record, const std::string& id,
                    bool keep_deleted) {
    // The identifier also catches another copy of the same message, which a comparison of pointers
    // alone would leave in the list.
    auto is_it = [&](const RecordPtr& r) { return r == record || (r && message_id(*r) == id); };
    bool changed = false;
    {
        ChatEdit stored = store.edit_holding(chat);
        if (!stored) {
            // Not a stored chat: nothing of it is saved.
            if (chat.messages) changed = std::erase_if(chat.messages->records(), is_it) > 0;
            if (keep_deleted) chat.forget_message(id);
            // A new deletion mark is a change in itself, even when no record was found.
            return changed || keep_deleted;
        }
        changed = stored.erase_if(is_it) > 0;
        // No later page or event brings it back.
        if (keep_deleted) {
            stored.forget_message(id);
            changed = true;
        }
    }
    // Kept at once, as a clearing or deletion of the chat is.
    if (keep_deleted) store.save_now();
    return changed;
}

void forget_stored_message(ChatStore& store, const std::string& chat_jid, const std::string& id) {
    ChatEdit chat = store.edit(chat_jid);
    if (!chat) return;
    chat.forget_message(id);
    // Runs after the mark is set and may remove nothing; the mark stays either way.
    chat.erase_if([&](const RecordPtr& r) { return r && message_id(*r) == id; });
}

}  // namespace lumorel
