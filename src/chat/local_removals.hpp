// What the user removed on this computer, as the settings keep it: `cleared_chats` (a chat's
// identifier to what its last clearing or deletion here took: {"time": the server's time of the
// newest message then held, "ids": the messages of that second then held}; older versions wrote
// the computer's second of the clearing) and `deleted_chats`. Stored and fetched records follow
// them, whichever file was written last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/chat_store.hpp"

namespace lumorel {

class SettingsStore;

// What a clearing or deletion took: the records before `time`, and those of `time` named in `ids`
// (all of that second when `whole_second`, as older versions kept it).
struct ChatClearing {
    std::int64_t time = 0;
    std::vector<std::string> ids;
    bool whole_second = false;
};

// The chat's last clearing or deletion here, if ever.
std::optional<ChatClearing> chat_cleared_at(const SettingsStore& settings, const std::string& jid);
// Whether `record` went with that clearing (a record without a time counts as older).
bool removed_with_chat(const Json& record, const std::optional<ChatClearing>& cleared);
// Notes in `cleared_chats` (saved with the next settings save) that the chat is cleared or
// deleted now, up to the newest of its records the server timed (`chat` null: it holds none). A
// chat holding none keeps what an earlier clearing took. Call under the store lock.
void note_chat_cleared(SettingsStore& settings, const std::string& jid, const ChatRecord* chat);
bool chat_deleted_here(const SettingsStore& settings, const std::string& jid);
// A new message brings a chat deleted here back: it leaves `deleted_chats`, saved at once.
// False when it was not there.
bool bring_back_deleted_chat(SettingsStore& settings, const std::string& jid);

// At load, on the chats just read: the records a clearing or deletion removed are dropped (the
// settings may have been written before the store when the last run ended), a deleted chat left
// with none is dropped too, and one still holding later messages comes back. True when the
// chats changed. Takes the store lock.
bool apply_local_removals(ChatStore& store, SettingsStore& settings);

}  // namespace lumorel
