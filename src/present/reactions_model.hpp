// Reactions of the user to a message of the open chat, as data: the picker's emojis and the
// local update once the server took a reaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "present/conversation_state.hpp"
#include "store/chat_store.hpp"
#include "store/store_types.hpp"

namespace lumorel {

// An emoji of the picker and the translation key of its name.
struct PickerReaction {
    std::string emoji;
    const char* name_key;
};

// The picker's emojis, in its order.
const std::vector<PickerReaction>& reaction_picker_choices();
const std::vector<std::string>& reaction_picker_emojis();

// The id of the own-reaction record kept for the message `target_id`.
std::string own_reaction_id(const std::string& target_id);

// The user's reaction `emoji` to the message of `target_key` was taken by the server. The counts
// of `counts` and, when `chat` is given, its own-reaction record follow: the server keeps one
// reaction per person, so an earlier own reaction to the message (its record's emoji) loses its
// count and the record takes the new emoji; an empty emoji only takes the earlier one back.
// False when the key has no id. `changed`, when given, is set to the own-reaction record when
// it was changed in place (a new one is added to the chat's list). Under the store lock.
bool apply_own_reaction(OrderedMap<ReactionCounts>& counts, ChatRecord* chat, const std::string& chat_jid,
                        const Json& target_key, const std::string& emoji, std::int64_t now,
                        const Json** changed = nullptr);

// apply_own_reaction on the stored chat `chat_jid` (none when it is not stored), noted for the
// store's next save. True when the chat is stored. Under the store lock.
bool store_own_reaction(ChatStore& store, OrderedMap<ReactionCounts>& counts, const std::string& chat_jid,
                        const Json& target_key, const std::string& emoji, std::int64_t now);

}  // namespace lumorel
