// The parse of a store document into its records.
#pragma once

#include <string_view>

#include "store/store_types.hpp"

namespace lumorel {

// Everything the store file holds.
struct StoreContent {
    ChatMap chats;
    ContactMap contacts;
    JidMap lid_to_phone;
    JidSet unresolvable_lids;
    JidSet unresolvable_names;
    StatusMap status_updates;
};

// Parses a store document. Missing keys give empty parts. Throws std::runtime_error when
// the text is not a JSON object, or `chats`, `contacts` or one of their entries is not an
// object; wrong kinds in the identity parts and status updates are skipped.
StoreContent parse_store(std::string_view text);

}  // namespace lumorel
