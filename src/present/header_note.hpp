// The open chat's header note: who the chat is and whether the person is reachable (online,
// last seen) or, for a group, its name and size; and the one formatter of last-seen times.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "chat/presence_tracker.hpp"
#include "store/store_types.hpp"

namespace lumorel {

using NoteTexts = std::function<std::string(const std::string& key)>;

// The last-seen text of `ts` (Unix seconds, a whole number or a text of digits) in local
// time: `last_seen_today` or `last_seen_yesterday` with {time}, else `last_seen_date` with
// {date} (in the pattern of `date_fmt`) and {time}. Empty for 0, an empty value or an error.
std::string fmt_last_seen(const Json& ts, const NoteTexts& t, std::time_t now = std::time(nullptr));

// The note as the button shows it: a person's phone-like note behind `phone_label`.
std::string shown_header_note(const std::string& chat_jid, const std::string& note, const NoteTexts& t);

// The note a presence event gives the open chat: `online_status` while the person is available,
// typing or recording; the last-seen text once unavailable with a time; else the name.
std::string live_presence_note(const std::string& name, const std::optional<PresenceEntry>& entry,
                               const NoteTexts& t, std::time_t now = std::time(nullptr));

// What the refinement of the note asks of the server and of the shared maps; blocking, called
// on a worker thread.
class HeaderNoteSource {
public:
    virtual ~HeaderNoteSource() = default;
    virtual void subscribe_presence(const std::string& chat_jid) = 0;
    // The server's group information; empty on failure.
    virtual Json group_info(const std::string& group_jid) = 0;
    // Asks for the contact's profile, which may teach the alias's phone.
    virtual void contact_profile(const std::string& jid) = 0;
    virtual std::optional<std::string> mapped_phone(const std::string& lid) const = 0;
    virtual std::optional<PresenceEntry> presence(const std::string& person) const = 0;
};

// The note once refined at opening: a group's name and size, or a person's online state or
// last-seen text; the name when nothing better is known.
std::string refine_header_note(const std::string& chat_jid, const std::string& name, HeaderNoteSource& source,
                               const NoteTexts& t, std::time_t now = std::time(nullptr));

}  // namespace lumorel
