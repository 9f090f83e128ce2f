// Small tests and helpers on message records shared by the message rows and the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/store_types.hpp"

namespace lumorel {

inline constexpr const char* kUnreadSeparator = "unread_separator";

// {"_type": "unread_separator", "count": count}; never stored or sent.
RecordPtr make_separator(std::int64_t count);
bool is_separator(const Json& value);
bool is_separator(const RecordPtr& value);

// `messageTimestamp` as whole seconds; nothing when missing or not convertible.
std::optional<std::int64_t> extract_timestamp(const Json& record);

// Whether a stored or fetched record may become a row of the message list.
bool is_displayable_message(const Json& record);

// A protocolMessage type that means a deleted message (3, "REVOKE", "revoke").
bool is_revoke_type(const Json& type);

// `key.id` of a record ("" when missing).
std::string message_id(const Json& record);

}  // namespace lumorel
