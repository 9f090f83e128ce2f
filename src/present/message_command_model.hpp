// What the commands on one message need as data: the chat a participant's identifier names,
// the author of a group message, the text a forward sends, whether and with what text an own
// message is edited; and what a delete changes in the store.
#pragma once

#include <cstdint>
#include <string>

#include "store/chat_store.hpp"
#include "store/store_types.hpp"

namespace lumorel {

// The store's key of the chat with `jid`: without a device part, "@c.us" as "@s.whatsapp.net",
// an alias ("@lid") as the phone it is mapped to.
std::string canonical_chat_jid(const std::string& jid, const JidMap& lid_to_phone);

// The author a message of others in a group names: `key.participant`, else the top-level
// `participant`; empty when neither is there.
std::string message_participant(const Json& record);

// The text a forward sends: the stored text of a text message, else the caption of the first
// present part among image, video, document and audio; empty for anything else.
std::string forward_text(const Json& record);

// "Delete for everyone" is offered where the library does it: on the user's own message, and in
// a group the user administers on any (elsewhere it deletes for the user alone, and says it
// deleted).
bool offers_delete_for_everyone(const Json& record, const std::string& chat_jid, bool administers_group);

// Why Alt+E does not edit a message: the translation key of the reason, or "" when it may be edited
// (an own text message, conversation or extendedTextMessage, less than three hours old at `now`).
std::string edit_refusal(const Json& record, std::int64_t now);
bool can_edit_message(const Json& record, std::int64_t now);

// The text edit mode starts with: a quote's first line ("> " and up to the first line break)
// dropped, when a second line follows.
std::string edit_start_text(const std::string& content);

// The message `record`, and any record of the id `id`, out of the list of `chat` (the open chat),
// and `id` kept deleted in it when `keep_deleted`; noted for the store's next save. True when the
// chat changed. Under the store lock.
bool remove_message(ChatStore& store, ChatRecord& chat, const RecordPtr& record, const std::string& id,
                    bool keep_deleted);

// The message `id` out of the stored chat `chat_jid`, kept deleted in it; noted for the store's
// next save. Under the store lock.
void forget_stored_message(ChatStore& store, const std::string& chat_jid, const std::string& id);

}  // namespace lumorel
