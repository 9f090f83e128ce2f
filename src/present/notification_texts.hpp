// The texts a new message is announced with: a one-line body describing any message, a
// title naming the sender (and the group) with a prefix when the message replies to or
// mentions the user, and the sender label spoken for the open conversation. Read-only over
// the record, the store and the names; UI thread.
#pragma once

#include <string>
#include <string_view>

#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store/store_types.hpp"

namespace lumorel {

struct NotificationTextsEnv {
    ChatStore& store;
    const ChatIdentity& identity;
    const NameResolver& names;
    const Texts& texts;
};

std::string format_notification_body(const Json& msg, const NotificationTextsEnv& env);
std::string format_notification_title(const Json& msg, const NotificationTextsEnv& env);
std::string format_foreground_sender(const Json& msg, const NotificationTextsEnv& env);

// "M:SS", or "H:MM:SS" with hours; missing gives "0:00", and so does a value that is not a number.
std::string notif_duration(const Json& seconds);
// "N B", "N.N KB" or "N.NN MB" with the given decimal separator; missing counts as 0 bytes,
// a value that is not a number gives "".
std::string notif_filesize(const Json& bytes, std::string_view decimal_separator);
// The reply and mention context: the record's own (pending records), else that of its first
// content part that has one; null when none.
const Json* extract_context_info(const Json& record);
// `message.conversation`, else `message.extendedTextMessage.text`, else "".
std::string extract_msg_text(const Json& record);
// "Replied to you", "mentioned everybody" or "mentioned you" text, or "".
std::string build_notif_prefix(const Json& msg, const NotificationTextsEnv& env);
// The best name for a person: a saved name of any form of the identifier, the push name, a
// learned name, the readable number; "" when none.
std::string resolve_participant_name(const std::string& jid, const std::string& push_name,
                                     const NotificationTextsEnv& env);

}  // namespace lumorel
