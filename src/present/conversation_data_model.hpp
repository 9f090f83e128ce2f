// What the conversation data dialog shows: a person's lines, a group's overview and participant
// rows, whether the user administers the group, and the group's locally held media.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_types.hpp"

namespace lumorel {

class Texts;

// An alias's phone identifier when one is mapped.
using PhoneOfAlias = std::function<std::optional<std::string>(const std::string& lid)>;

// The person's lines: the name (the profile's `name`, else `display_name`), the number (not for
// an unmapped alias), the about text trimmed, and `presence` (each only when not empty).
// `reply`: the server's profile reply (its `response`, else itself); `jid`: the chat's
// identifier with a mapped alias already replaced by its phone.
std::vector<std::string> person_lines(const Json& reply, const std::string& display_name, const std::string& jid,
                                      const std::string& presence, const Texts& texts);

// The presence line of a person: `online_status` while available, composing or recording; the
// last-seen text of `last_seen` while unavailable; else empty.
std::string presence_line(const std::string& last_known_presence, const Json& last_seen, const Texts& texts,
                          const std::function<std::string(const Json&)>& format_last_seen);

// An ISO 8601 time ("2024-01-02T03:04:05.000Z"; a zone offset, or none for universal time) as
// Unix seconds; nothing for any other text.
std::optional<std::int64_t> parse_iso_time(std::string_view text);

// A time the server gives as ISO text, in the local time with `pattern` (strftime style); empty
// for null or a text that is no such time.
std::string format_creation_time(const Json& iso, const std::string& pattern);

// The group's overview from the server's group-info answer: its subject (else its name, else
// `display_name`), `description`, `createdAt`, and the number of its participants.
std::vector<std::string> group_overview_lines(const Json& group, const std::string& display_name, const Texts& texts);

struct ParticipantRow {
    std::string name;
    std::string phone;
    bool admin = false;
    // The identifier a conversation with the participant opens under: a mapped alias as its
    // phone, else as the server gave it.
    std::string jid;
};

// One row per participant object, in the server's order.
std::vector<ParticipantRow> participant_rows(const Json& group, const PhoneOfAlias& phone_of,
                                             const std::function<std::string(const std::string&)>& resolve_name);

// The aliases among the participants that have no phone yet.
std::vector<std::string> unmapped_participant_aliases(const Json& group, const PhoneOfAlias& phone_of);

// The group's info lists the user as an admin (`isAdmin`; by identifier, its user part, or an
// alias whose phone is the user's); false while the user's identifier is not known.
bool user_is_admin(const Json& group, const std::string& my_jid, const PhoneOfAlias& phone_of);

// Add member is offered: the user is an admin, or the user's identifier is not known yet.
bool can_add_members(const Json& group, const std::string& my_jid, const PhoneOfAlias& phone_of);

// The participant identifier a row's activation opens; nothing for a group, an unmapped alias
// or an empty one.
std::optional<std::string> participant_chat_to_open(const std::string& jid);

// Stored photos, videos, stickers and documents whose file is in the media cache.
std::size_t held_media_count(const std::vector<RecordPtr>& records,
                             const std::function<bool(const Json& record)>& file_held);

// The new contact's first name and surname: the name cut at its first run of white space.
std::pair<std::string, std::string> split_contact_name(const std::string& name);

// The new contact's number: the phone of a person's chat or of its mapped alias; empty for an
// unmapped alias (its digits are no phone number) and for a group.
std::string contact_phone_prefill(const std::string& jid, const PhoneOfAlias& phone_of);

}  // namespace lumorel
