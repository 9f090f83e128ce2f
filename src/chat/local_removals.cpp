/*
 * Keeps cleared and deleted messages from returning by recording, per chat, how far its last
 * removal reached and testing records against that mark. note_chat_cleared writes the mark to the
 * settings, clearing_of reads it back and removed_with_chat compares a record with it.
 * apply_local_removals runs that test over the stored chats at load, then drops the deleted ones
 * left empty and brings back those with later messages. It visits the chats listed in
 * `cleared_chats`, so a deletion needs its mark there as well as its place in `deleted_chats`.
 */
#include "chat/local_removals.hpp"

#include <algorithm>
#include <vector>

#include "core/settings.hpp"

namespace lumorel {

namespace {

// A bare integer is the older form and takes its whole second. An object without an integer `time`
// reads as no clearing at all, and members of `ids` that are not texts are skipped.
std::optional<ChatClearing> clearing_of(const Json& value) {
    if (const std::optional<std::int64_t> second = json_integer(value))
        return ChatClearing{*second, {}, true};
    const std::optional<std::int64_t> time = json_integer(json_field(value, "time"));
    if (!time) return std::nullopt;
    ChatClearing c{*time, {}, false};
    const Json& ids = json_field(value, "ids");
    if (ids.is_array())
        for (const Json& id : ids)
            if (id.is_string()) c.ids.push_back(id.get<std::string>());
    return c;
}

}  // namespace

std::optional<ChatClearing> chat_cleared_at(const SettingsStore& settings, const std::string& jid) {
    const Json cleared = settings.get_top<Json>("cleared_chats", Json::object());
    return clearing_of(json_field(cleared, jid));
}

// With time 100 and ids {A}, a record of 99 is gone and one of 101 stays. At 100, A is gone but B
// stays, since it was not held when the chat was cleared. A record of that second without an id
// stays too, as nothing can match it.
bool removed_with_chat(const Json& record, const std::optional<ChatClearing>& cleared) {
    if (!cleared) return false;
    const std::optional<std::int64_t> when = timestamp_of(json_field(record, "messageTimestamp"));
    if (!when || *when < cleared->time) return true;
    if (*when > cleared->time) return false;
    if (cleared->whole_second) return true;
    const std::string id = json_str(key_of(record), "id");
    return !id.empty() && std::find(cleared->ids.begin(), cleared->ids.end(), id) != cleared->ids.end();
}

void note_chat_cleared(SettingsStore& settings, const std::string& jid, const ChatRecord* chat) {
    // The newest message the server timed: a pending one carries the computer's time.
    std::optional<std::int64_t> newest;
    std::vector<std::string> ids;
    if (chat)
        chat->scan_records([&](const Json& r) {
            if (json_truthy(json_field(r, "_local_pending"))) return false;
            const std::optional<std::int64_t> when = timestamp_of(json_field(r, "messageTimestamp"));
            // Works in whatever order the records come: for A at 10, B at 12, C at 12 and D at 11
            // it ends with newest 12 and ids {B, C}. Only a strictly later time empties `ids`; an
            // equal one adds to it.
            if (!when || (newest && *when < *newest)) return false;
            if (!newest || *when > *newest) ids.clear();
            newest = when;
            if (std::string id = json_str(key_of(r), "id"); !id.empty()) ids.push_back(std::move(id));
            return false;
        });
    settings.update([&](Json& doc) {
        Json& cleared = doc["cleared_chats"];
        if (!cleared.is_object()) cleared = Json::object();
        const std::optional<ChatClearing> before = clearing_of(json_field(cleared, jid));
        // With no timed record to go by, writing would replace the earlier mark with time 0 and no
        // ids, and the messages it covers would count as present again.
        if (!newest && before) return;
        cleared[jid] = Json{{"time", newest.value_or(0)}, {"ids", ids}};
    });
}

bool chat_deleted_here(const SettingsStore& settings, const std::string& jid) {
    const Json deleted = settings.get_top<Json>("deleted_chats", Json::array());
    return deleted.is_array() && std::find(deleted.begin(), deleted.end(), Json(jid)) != deleted.end();
}

bool bring_back_deleted_chat(SettingsStore& settings, const std::string& jid) {
    if (!chat_deleted_here(settings, jid)) return false;
    settings.update([&](Json& doc) {
        Json& list = doc["deleted_chats"];
        // Takes out every copy of the identifier, should the list hold it more than once.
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
            const std::optional<ChatClearing> at = clearing_of(it.value());
            ChatEdit chat = store.edit(it.key());
            if (!at || !chat) continue;
            const bool deleted = chat_deleted_here(settings, it.key());
            const MessagePage* page = chat.chat().messages.get();
            // A page with an encoded form is scanned first, so that a chat with nothing to remove
            // is not edited. One without goes straight to erase_if, whose count tells whether
            // anything went.
            if (page && (page->encoded() == nullptr || page->scan([&](const Json& r) { return removed_with_chat(r, at); }))) {
                if (chat.erase_if([&](const RecordPtr& r) { return r && removed_with_chat(*r, at); }) > 0) {
                    changed = true;
                    // A page that carries a total gets the number of records left, or it would
                    // still count the erased ones.
                    if (chat.chat().messages->total)
                        chat.page().total = static_cast<std::int64_t>(chat.records().size());
                }
            }
            if (!deleted) continue;
            if (chat.chat().record_count() == 0)
                dropped.push_back(it.key());
            else
                back.push_back(it.key());
        }
        // Removal waits until the loop has let go of its ChatEdit handles. `|=` calls remove_chat
        // even when `changed` is already true, which `||` would not.
        for (const auto& key : dropped) changed |= store.remove_chat(key);
    }
    // Done after the store lock is released, because each call saves the settings.
    for (const auto& key : back) bring_back_deleted_chat(settings, key);
    return changed;
}

}  // namespace lumorel
