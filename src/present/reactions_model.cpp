/*
 * Applies the user's reaction to a message in two places: the per-message emoji counts the caller
 * passes in, and a record in the stored chat that remembers which emoji the user last chose.
 * store_own_reaction opens the chat for editing and hands both to apply_own_reaction. That record
 * is how a later call knows which count to lower, so its id has to stay derivable from the
 * message's id. The picker's two lists are built once and handed out by reference.
 */
#include "present/reactions_model.hpp"

namespace lumorel {

const std::vector<PickerReaction>& reaction_picker_choices() {
    static const std::vector<PickerReaction> choices = {
        {"\u2764\uFE0F", "reaction_red_heart"},      {"\U0001F44D", "reaction_thumbs_up"},
        {"\U0001F44E", "reaction_thumbs_down"},      {"\U0001F602", "reaction_tears_of_joy"},
        {"\U0001F62E", "reaction_open_mouth"},       {"\U0001F622", "reaction_crying"},
        {"\U0001F64F", "reaction_folded_hands"},     {"\U0001F525", "reaction_fire"},
        {"\U0001F389", "reaction_party_popper"},     {"\U0001F4AF", "reaction_hundred_points"},
        {"\U0001F60E", "reaction_sunglasses"},       {"\U0001F970", "reaction_smiling_with_hearts"}};
    return choices;
}

// Built from reaction_picker_choices in the same order, so a position in one list names the same
// emoji in the other.
const std::vector<std::string>& reaction_picker_emojis() {
    static const std::vector<std::string> emojis = [] {
        std::vector<std::string> out;
        for (const PickerReaction& c : reaction_picker_choices()) out.push_back(c.emoji);
        return out;
    }();
    return emojis;
}

// For a message "ABC" this is "_rxn_ABC". apply_own_reaction searches and writes under this id, so
// a changed prefix would leave records stored earlier unfound and their counts never lowered.
std::string own_reaction_id(const std::string& target_id) { return "_rxn_" + target_id; }

namespace {

// False when the key has no id.
bool apply_own_reaction(OrderedMap<ReactionCounts>& counts, ChatEdit* chat, const std::string& chat_jid,
                        const Json& target_key, const std::string& emoji, std::int64_t now) {
    const std::string target = json_str(target_key, "id");
    if (target.empty()) return false;
    RecordPtr own;
    if (chat && chat->chat().messages) {
        const std::string id = own_reaction_id(target);
        for (const RecordPtr& r : chat->records())
            if (r && json_str(json_field(*r, "key"), "id") == id) {
                own = r;
                break;
            }
    }
    // A message without reactions has no entry yet; an empty one is made so that the steps below
    // can count into it.
    ReactionCounts* target_counts = counts.find(target);
    if (!target_counts) target_counts = &counts.set(target, ReactionCounts{});
    if (own) {
        // Read before the record is rewritten below, as this is the only place that tells which
        // emoji the user had.
        const std::string earlier = json_str(json_field(json_field(*own, "message"), "reactionMessage"), "text");
        if (earlier == emoji) return true;  // the same reaction again changes nothing
        // With a thumbs-up counted 2 and a heart 1, changing the own thumbs-up to a heart leaves 1
        // and 2. An emoji whose count reaches zero is erased, so that none is kept at 0. An empty
        // earlier text means the reaction was taken back before and has no count to lower.
        if (std::int64_t* n = earlier.empty() ? nullptr : target_counts->find(earlier)) {
            if (--*n <= 0) target_counts->erase(earlier);
        }
    }
    if (!emoji.empty()) {
        if (std::int64_t* n = target_counts->find(emoji)) ++*n;
        else target_counts->set(emoji, 1);
    }
    if (!chat) return true;
    // The record is changed in place and keeps its key, so there is one per message. Taking a
    // reaction back keeps the record with an empty text.
    if (own) {
        Json& changed = chat->change(*own);
        changed["message"]["reactionMessage"]["text"] = emoji;
        changed["messageTimestamp"] = now;
        chat->touch_keys();
        return true;
    }
    Json record = {{"key", {{"remoteJid", chat_jid}, {"fromMe", true}, {"id", own_reaction_id(target)}}},
                   {"messageType", "reactionMessage"},
                   {"message", {{"reactionMessage", {{"key", target_key}, {"text", emoji}}}}},
                   {"messageTimestamp", now}};
    chat->append(make_record(std::move(record)));
    return true;
}

}  // namespace

// The result tells only whether the chat is stored; it does not report whether the counts changed.
bool store_own_reaction(ChatStore& store, OrderedMap<ReactionCounts>& counts, const std::string& chat_jid,
                        const Json& target_key, const std::string& emoji, std::int64_t now) {
    ChatEdit chat = store.edit(chat_jid);
    apply_own_reaction(counts, chat ? &chat : nullptr, chat_jid, target_key, emoji, now);
    return static_cast<bool>(chat);
}

}  // namespace lumorel
