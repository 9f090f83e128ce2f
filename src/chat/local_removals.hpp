// What the user removed on this computer, as the settings keep it: `cleared_chats` (a chat's
// identifier to the Unix second of its last clearing or deletion here) and `deleted_chats`.
// Stored and fetched records follow them, whichever file was written last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/chat_store.hpp"

namespace lumorel {

class SettingsStore;

// When the chat was last cleared or deleted here, if ever.
std::optional<std::int64_t> chat_cleared_at(const SettingsStore& settings, const std::string& jid);
// Whether `record` went with the clearing or deletion of its chat at `cleared_at`: its time is
// not later than that second (a record without a time counts as older).
bool removed_with_chat(const Json& record, std::optional<std::int64_t> cleared_at);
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
