#include "chat/local_removals.hpp"

#include <algorithm>
#include <vector>

#include "core/settings.hpp"

namespace lumorel {

std::optional<std::int64_t> chat_cleared_at(const SettingsStore& settings, const std::string& jid) {
    const Json cleared = settings.get_top<Json>("cleared_chats", Json::object());
    return json_integer(json_field(cleared, jid));
}

bool removed_with_chat(const Json& record, std::optional<std::int64_t> cleared_at) {
    if (!cleared_at) return false;
    const std::optional<std::int64_t> when = timestamp_of(json_field(record, "messageTimestamp"));
    return when && *when <= *cleared_at;
}

bool chat_deleted_here(const SettingsStore& settings, const std::string& jid) {
    const Json deleted = settings.get_top<Json>("deleted_chats", Json::array());
    return deleted.is_array() && std::find(deleted.begin(), deleted.end(), Json(jid)) != deleted.end();
}

bool bring_back_deleted_chat(SettingsStore& settings, const std::string& jid) {
    if (!chat_deleted_here(settings, jid)) return false;
    settings.update([&](Json& doc) {
        Json& list = doc["deleted_chats"];
        if (list.is_array()) list.erase(std::remove(list.begin(), list.end(), Json(jid)), list.end());
    });
    settings.save_settings();
    return true;
}

bool apply_local_removals(ChatStore& store, SettingsStore& settings) {
    const Json cleared = settings.get_top<Json>("cleared_chats", Json::object());
    if (!cleared.is_object() || cleared.empty()) return false;
    bool changed = false;
    std::vector<std::string> back;
    {
        auto lk = store.lock();
        std::vector<std::string> dropped;
        for (auto it = cleared.begin(); it != cleared.end(); ++it) {
            const std::optional<std::int64_t> at = json_integer(it.value());
            ChatPtr* chat = store.chats.find(it.key());
            if (!at || !chat || !*chat) continue;
            const bool deleted = chat_deleted_here(settings, it.key());
            if ((*chat)->messages && ((*chat)->messages->encoded() == nullptr ||
                                      (*chat)->messages->scan([&](const Json& r) { return removed_with_chat(r, at); }))) {
                auto& records = (*chat)->messages->records();
                const std::size_t before = records.size();
                std::erase_if(records, [&](const RecordPtr& r) { return r && removed_with_chat(*r, at); });
                if (records.size() != before) {
                    changed = true;
                    if ((*chat)->messages->total) (*chat)->messages->total = static_cast<std::int64_t>(records.size());
                }
            }
            if (!deleted) continue;
            if ((*chat)->record_count() == 0)
                dropped.push_back(it.key());
            else
                back.push_back(it.key());
        }
        for (const auto& key : dropped) changed |= store.chats.erase(key);
    }
    for (const auto& key : back) bring_back_deleted_chat(settings, key);
    return changed;
}

}  // namespace lumorel
