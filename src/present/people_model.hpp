// Starting conversations and making groups, as data: the number rules of the new-conversation,
// new-contact and new-group dialogs, the search of the first and the rows the dialogs list.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_actions.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ChatStore;
class NameResolver;
class Texts;

// The fewest digits a typed phone number has.
inline constexpr std::size_t kMinPhoneDigits = 7;

// The digits of `text` (of any script, as ASCII digits), every other character dropped.
std::string phone_digits(std::string_view text);

// Whether `text` holds a letter (of any script; digits of any script are none): such a text is
// no phone number, whatever digits it has.
bool has_letters(std::string_view text);

// The phone identifier a typed number names: its digits and "@s.whatsapp.net" when there are
// at least kMinPhoneDigits and no letters, else empty. No country code is added.
std::string typed_phone_jid(std::string_view text);

// A new contact's full name: the name, a space and the surname, trimmed.
std::string contact_full_name(std::string_view name, std::string_view surname);

// A person or chat a dialog lists: its display name, its identifier and its stored chat (null
// for a contact or a typed number).
struct PersonEntry {
    std::string name, jid;
    ChatPtr chat;
};

// The new-conversation search's rows for `query` (trimmed; none when empty): the chats whose
// lower-cased name or formatted number holds the lower-cased query, in their order, each
// identifier once; then such contacts whose identifier is not listed yet; last the identifier
// of the typed number (listed under its formatted form) unless it is listed already.
std::vector<PersonEntry> search_people(std::string_view query, const std::vector<PersonEntry>& chats,
                                       const std::vector<PersonEntry>& contacts);

// Snapshots taken under the store lock, in the store's order.
// Every chat under its key, named by its contact's name, a push name of its messages, its own
// push name, a number from its message keys, else its formatted identifier.
std::vector<PersonEntry> chat_entries(ChatStore& store, const NameResolver& names);
// Every contact under its key, named by its name, else its push name, else its formatted key.
std::vector<PersonEntry> contact_entries(ChatStore& store);
// The contacts a contact card can be sent of, each person once, as (key, copy of the record): a
// linked-device alias ("@lid") stands under the phone it is mapped to, and is left out when that
// phone is listed already or is not known (its digits are no phone number).
std::vector<std::pair<std::string, Json>> card_contacts(ChatStore& store);
// The people a group can be made with: the chats that are neither groups nor broadcasts,
// named by their contact's name, else their push name, else the name the resolver knows (a
// contact kept under the other form of the identifier), else the identifier.
std::vector<PersonEntry> group_candidates(ChatStore& store, const NameResolver& names);
// The contacts that can be added to a group: those under a non-empty key that is not a group's,
// but the group's `members` (identifiers as the server gives them; a phone and the alias mapped
// to it name the same person).
std::vector<PersonEntry> member_candidates(ChatStore& store, const std::vector<std::string>& members = {});
// The identifiers of a group's members in its group-info answer (`participants`, each `id` a text
// or an object with `_serialized`); nullopt when the answer lists none.
std::optional<std::vector<std::string>> group_member_ids(const Json& group_info);
// The user's groups not in `deleted`, named by their contact's name, a push name of their
// messages, their push name, else the identifier's part before "@".
std::vector<PersonEntry> group_entries(ChatStore& store, const NameResolver& names, const JidSet& deleted);

// The numbers a new group is made with, and the chosen people left out of them.
struct GroupNumbers {
    std::vector<std::string> numbers;   // digit texts, each once, at its first place
    std::vector<std::string> left_out;  // chosen identifiers that name no phone number
    std::vector<std::string> refused;   // typed pieces with letters, trimmed
};
// For each chosen identifier: a phone identifier's digits; an alias ("@lid") as the digits of
// the phone it is mapped to, left out when it is not mapped. Then each piece of `extra` (split at
// commas and line breaks) reduced to its digits, kept when it has at least kMinPhoneDigits; a
// piece with letters is refused instead.
GroupNumbers group_numbers(const std::vector<std::string>& chosen, std::string_view extra,
                           const JidMap& lid_to_phone);

// What an addition to a group tells the user: a line naming those added (`member_added`), then
// one naming the others, each with its reason (`member_not_added`). `name_of` names a member.
std::string member_additions_text(const std::vector<MemberAddition>& additions,
                                  const std::function<std::string(const std::string&)>& name_of, const Texts& texts);
// Every request of the addition failed: nobody's outcome is known.
bool member_additions_all_failed(const std::vector<MemberAddition>& additions);
// Some request failed: trying again may add more.
bool member_additions_any_failed(const std::vector<MemberAddition>& additions);

}  // namespace lumorel
