#include "store/message_ids.hpp"

#include <vector>

#include "store/jid.hpp"
#include "store/message_record.hpp"

namespace lumorel {

std::string library_jid(const ChatStore& store, std::string_view id) {
    if (id.empty() || jid::is_lid(id)) return std::string(id);
    const std::string canonical = jid::normalize(id);
    {
        auto lk = store.lock();
        if (auto it = store.phone_to_lid.find(canonical); it != store.phone_to_lid.end() && !it->second.empty())
            return it->second;
    }
    return jid::to_c_us(canonical);
}

std::string serialized_message_id(const ChatStore& store, const Json& key, std::string_view chat,
                                  std::string_view own_jid) {
    if (!key.is_object()) return {};
    const std::string raw = json_str(key, "id");
    const std::string id = clean_msg_id(raw);
    if (id.empty()) return {};
    // A serialized id fills in what the key leaves out.
    const std::vector<std::string> parts = split_serialized_id(raw);
    const bool serialized = parts.size() >= 3;
    const Json& own = json_field(key, "fromMe");
    const bool from_me = own.is_boolean() ? own.get<bool>() : serialized && parts[0] == "true";
    std::string remote = json_str(key, "remoteJid");
    if (remote.empty()) remote = serialized ? parts[1] : std::string(chat);
    const std::string chat_part = library_jid(store, remote);
    std::string out = std::string(from_me ? "true" : "false") + "_" + chat_part + "_" + id;
    // A group message names its author; a status (status@broadcast) its poster.
    if (jid::is_group(chat_part) || jid::is_broadcast(chat_part)) {
        // The library's own id names the author as the library keys the message: kept as it is.
        if (parts.size() >= 4 && !parts[3].empty()) return out + "_" + parts[3];
        if (const std::string named = json_str(key, "libraryAuthor"); !named.empty()) return out + "_" + named;
        std::string author = json_str(key, "participant");
        if (author.empty() && from_me) author = std::string(own_jid);
        if (!author.empty()) out += "_" + library_jid(store, author);
    }
    return out;
}

}  // namespace lumorel
