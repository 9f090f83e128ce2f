// MessageRecord: the program's one shape for a message, and its conversion from
// the server's message objects.
//
// A record is a JSON object:
//   {"key": {"remoteJid", "fromMe", "id", "participant"?, "libraryAuthor"?}, "pushName", "message",
//    "messageTimestamp", "messageType", "MessageUpdate": [{"status"}]}
// `libraryAuthor`: in a group or a status, the author as the library's id of the message names
// it, when that is a phone ("...@c.us"); records written before it have none.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumorel {

// A server message that cannot be read as a record (a field of an unexpected kind).
// Only that one message is lost; the caller goes on with the next.
class MessageFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pieces of a serialized id ("true"/"false" _ chat _ message id [_ participant]) split at
// every "_"; no pieces for an empty id.
std::vector<std::string> split_serialized_id(std::string_view serialized_id);

// Message id kept by records: the third piece when there are at least three, else the
// last piece; an empty id stays empty.
std::string clean_msg_id(std::string_view serialized_id);

// Identifier in the program's form: "" for a missing or empty value; an object gives its
// `_serialized`, else its `id`; any other non-text its text form; "@c.us" becomes
// "@s.whatsapp.net". Never throws.
std::string clean_jid(const nlohmann::json& value);

// Delivery-status text that a converted message stores for the server's ack:
// 1..4 give "2".."5", any other number or a text its own text ("0", "-1", "read").
// Throws MessageFormatError when `ack` is neither a number nor a text.
std::string history_ack_status(const nlohmann::json& ack);

// Image data written out as text: a "data:" address, or a long base64 run (the server
// puts a photo's or video's thumbnail this way in `body`). Never a caption or a text.
bool is_inline_image_data(std::string_view text);
// A media message's caption that is image data: the above, or a text that starts as an
// image's base64 does (JPEG "/9j/", PNG "iVBORw0KGgo", WebP "UklGR"), however short.
bool is_media_caption_data(std::string_view text);

// Converts one server message into a new MessageRecord. `now_seconds` is the time used
// when the message carries none. Throws MessageFormatError for a malformed message and
// nothing else of its own.
nlohmann::json normalize_wpp_message(const nlohmann::json& wpp_msg, std::int64_t now_seconds);
nlohmann::json normalize_wpp_message(const nlohmann::json& wpp_msg);

}  // namespace lumorel
