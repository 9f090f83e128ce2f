// What the commands on one message need as data: the chat a participant's identifier names,
// the author of a group message, the text a forward sends, whether and with what text an own
// message is edited.
#pragma once

#include <cstdint>
#include <string>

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

// An own text message (conversation or extendedTextMessage) less than three hours old at `now`.
bool can_edit_message(const Json& record, std::int64_t now);

// The text edit mode starts with: a quote's first line ("> " and up to the first line break)
// dropped, when a second line follows.
std::string edit_start_text(const std::string& content);

}  // namespace lumorel
