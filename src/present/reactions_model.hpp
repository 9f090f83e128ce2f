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
// of `counts` and the stored chat `chat_jid`'s own-reaction record follow: the server keeps one
// reaction per person, so an earlier own reaction to the message (its record's emoji) loses its
// count and the record takes the new emoji; an empty emoji only takes the earlier one back. A chat
// that is not stored changes only the counts. True when the chat is stored.
bool store_own_reaction(ChatStore& store, OrderedMap<ReactionCounts>& counts, const std::string& chat_jid,
                        const Json& target_key, const std::string& emoji, std::int64_t now);

}  // namespace lumorel
