// The store a program keeps in its data folder as its next start would read it (messages.dat and
// the journal's entries on top), read without touching the files.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "store/store_journal.hpp"
#include "store/store_json_reader.hpp"
#include "store/store_json_writer.hpp"
#include "store/token_file.hpp"

namespace lumorel::test {

// The store's document; throws when messages.dat cannot be read.
inline nlohmann::json stored_document(const std::filesystem::path& data_dir) {
    const std::string key = retrieve_key(data_dir / "secret.key");
    bool empty = false;
    const std::string text = read_token_file(data_dir / "messages.dat", key, empty);
    StoreContent content = empty ? StoreContent{} : parse_store(text);
    replay_journal(data_dir / "messages.journal", store_stamp(data_dir / "messages.dat"),
                   std::filesystem::file_size(data_dir / "messages.dat"), key, content);
    return nlohmann::json::parse(serialize_store(content.chats, content.contacts, &content.lid_to_phone,
                                                 &content.unresolvable_lids, &content.unresolvable_names,
                                                 &content.status_updates));
}

}  // namespace lumorel::test
