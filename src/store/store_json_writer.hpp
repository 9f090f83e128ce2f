// The store file's JSON text: a fast ASCII writer for the store's records.
#pragma once

#include <string>
#include <vector>

#include "store/store_types.hpp"

namespace lumorel {

// JSON text of a value: ", " and ": " separators, every non-ASCII character as a \u escape.
void append_store_json(std::string& out, const Json& v);
void append_chat_json(std::string& out, const ChatRecord& chat);

// The file's object. Without the identity parts (all null) only `chats` and `contacts`
// are written.
std::string serialize_store(const ChatMap& chats, const ContactMap& contacts, const JidMap* lid_to_phone = nullptr,
                            const JidSet* unresolvable_lids = nullptr, const JidSet* unresolvable_names = nullptr,
                            const StatusMap* status_updates = nullptr, std::size_t size_hint = 0);

// The same text in pieces to be written one after the other: the chats are serialised by
// `workers` threads, one piece each; 0 takes several for large stores, as the cores allow.
std::vector<std::string> serialize_store_pieces(const ChatMap& chats, const ContactMap& contacts,
                                                const JidMap* lid_to_phone, const JidSet* unresolvable_lids,
                                                const JidSet* unresolvable_names, const StatusMap* status_updates,
                                                std::size_t size_hint = 0, unsigned workers = 0);

}  // namespace lumorel
