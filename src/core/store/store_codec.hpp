// The store file's text and its encryption: a fast ASCII JSON writer for the store's
// records, the parse of a store document, and whole-file Fernet reads and writes that
// keep one copy of the data in memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store_types.hpp"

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

// JSON text of a value: ", " and ": " separators, every non-ASCII character as a \u escape.
void append_store_json(std::string& out, const Json& v);
void append_chat_json(std::string& out, const ChatRecord& chat);

// The file's object. Without the identity parts (all null) only `chats` and `contacts`
// are written.
std::string serialize_store(const ChatMap& chats, const ContactMap& contacts, const JidMap* lid_to_phone = nullptr,
                            const JidSet* unresolvable_lids = nullptr, const JidSet* unresolvable_names = nullptr,
                            const StatusMap* status_updates = nullptr, std::size_t size_hint = 0);

// The same text in pieces to be written one after the other (large stores are serialised
// by several threads).
std::vector<std::string> serialize_store_pieces(const ChatMap& chats, const ContactMap& contacts,
                                                const JidMap* lid_to_phone, const JidSet* unresolvable_lids,
                                                const JidSet* unresolvable_names, const StatusMap* status_updates,
                                                std::size_t size_hint = 0);

// Parses a store document. Missing keys give empty parts. Throws std::runtime_error when
// the text is not a JSON object, or `chats`, `contacts` or one of their entries is not an
// object; wrong kinds in the identity parts and status updates are skipped.
StoreContent parse_store(std::string_view text);

// Writes the Fernet token of `plaintext` (consumed: it is encrypted in place) to `path`:
// a temporary file in the same folder, flushed to disk and renamed over the target, mode 0600.
// Returns the token's length. Throws on failure; the old file then stays as it was.
std::size_t write_token_file(const std::filesystem::path& path, std::string plaintext, std::string_view key);
std::size_t write_token_file(const std::filesystem::path& path, std::vector<std::string> pieces, std::string_view key);

// The plaintext of the token in `path`. `empty` is set when the file has zero bytes (the
// result is then ""). Throws CryptoError for a damaged token or another key, and
// std::runtime_error when the file cannot be read.
std::string read_token_file(const std::filesystem::path& path, std::string_view key, bool& empty);

}  // namespace lumorel
