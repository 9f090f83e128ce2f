// The parse of a store document into its records.
#pragma once

#include <cstddef>
#include <functional>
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
    // Records of chats left out for not being objects.
    std::size_t dropped_records = 0;
};

// Parses a store document. Missing keys give empty parts. Throws std::runtime_error when
// the text is not a JSON object, or a part is not of the kind the writer makes: `chats`,
// `contacts`, one of their entries, `lid_to_phone` or `status_updates` not an object,
// `unresolvable_lids` or `unresolvable_names` not a list, a chat's message container or page
// not an object, or its `records` not a list. Single entries of the wrong kind inside the
// identity parts, the records and the status updates are skipped (the chats' records counted).
// `consumed`, when given, is told now and then how many bytes at the front of `text` have
// been read for good (the parse keeps no reference into them). The chats are read on
// `workers` threads; 0 takes as many as the store's size gains by.
// The records of a page held as text: those a read of the whole file would have given.
std::vector<RecordPtr> read_records(const EncodedRecords& encoded);
// Each of them, read one at a time, until `fn` returns true; so does the scan.
bool scan_records(const EncodedRecords& encoded, const std::function<bool(const Json&)>& fn);
// The same, each record a value of its own that `fn` may keep (moved out).
bool read_each(const EncodedRecords& encoded, const std::function<bool(Json&)>& fn);
// The text parse_store leaves in a chat's "records" (a binary value), moved out.
EncodedPtr take_encoded_records(Json& kept);

// One JSON text read by the rules of the store's file: a lone surrogate escape reads as U+FFFD
// and bytes that are not UTF-8 are kept as they are. Throws std::runtime_error when it is not JSON.
Json read_store_json(std::string_view text);

StoreContent parse_store(std::string_view text, const std::function<void(std::size_t)>& consumed = {},
                         unsigned workers = 0);

}  // namespace lumorel
